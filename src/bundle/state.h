// The skill sync state (state.json): for every unit this machine pushed or pulled, per
// server, the version it last agreed with and the unit's manifest at that moment. It gives
// the parent of the next push, tells whether a local file may be overwritten (it still
// equals what was synced) and whether a unit changed since.
//
// A State is loaded once per command or daemon pass and used by one thread. Several
// processes share the file: Set and Forget take an exclusive lock on a lock file beside it,
// read the file afresh, apply their one change and replace the file through a uniquely named
// temporary file and a rename, so a command and the daemon writing at once keep each
// other's entries.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "bundle/bundle.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::bundle {

struct Entry {
  int64_t Version = 0;        // 0: never synced
  bundle::Manifest Manifest;  // the unit's files at that sync
  Time Synced = kZeroTime;    // when, stored in UTC

  bool operator==(const Entry&) const = default;
};

// server (trailing "/" removed) | scope | agent | project | name
std::string StateKey(std::string_view server, std::string_view scope, std::string_view agent,
                     std::string_view project, std::string_view name);

// $KAVEL_SKILLS_STATE when set and not empty, else kavel/state.json under the user
// configuration directory.
Result<std::string> StatePath();

class State {
 public:
  std::map<std::string, Entry> Bundles;  // state key -> entry
  std::string path;

  // The zero Entry when absent.
  Entry Get(std::string_view server, std::string_view scope, std::string_view agent,
            std::string_view project, std::string_view name) const;
  // Records version and manifest with Synced = now and saves.
  Status Set(std::string_view server, std::string_view scope, std::string_view agent,
             std::string_view project, std::string_view name, int64_t version,
             const bundle::Manifest& manifest);
  // Deletes the entry (absent is fine) and saves.
  Status Forget(std::string_view server, std::string_view scope, std::string_view agent,
                std::string_view project, std::string_view name);
  // Names of every unit with an entry under the four parts, in no particular order.
  std::vector<std::string> Names(std::string_view server, std::string_view scope,
                                 std::string_view agent, std::string_view project) const;
  // Writes the whole state.
  Status Save() const;

 private:
  // Applies one change to the file as it is on disk now (and to this copy), under the lock.
  Status update(const std::string& key, const Entry* entry);
};

Result<State> LoadState();
// Loads the state of an explicit file; a missing file is an empty state.
Result<State> LoadStateFrom(const std::string& path);

// The file form: {"bundles": {key: {"manifest", "synced", "version"}}}, keys sorted, two-space
// indentation, no final line break.
std::string encodeState(const std::map<std::string, Entry>& bundles);
Result<std::map<std::string, Entry>> decodeState(std::string_view text);

}  // namespace kavel::bundle
