// The daemon's persistent memory, sync-state.json: which session was last pushed with which
// fingerprint, and which server sessions the reconcile step has restored here.
//
// The daemon, `kavel link` and `kavel pull --project-id` each load their own copy, change it
// on one thread and save it whole when their work is done; concurrent saves are not
// co-ordinated and the last atomic replacement wins. Entries are only ever added or
// overwritten, never removed.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "platform/error.h"

namespace kavel::sessionsync {

struct StateFile;

struct State {
  std::string path;  // where the state lives; not stored in the file
  // Session key (agent|host|project|id) -> fingerprint of the session when last pushed.
  std::unordered_map<std::string, std::string> Pushed;
  // Server session id -> true for every session the reconcile step restored.
  std::unordered_map<std::string, bool> Restored;

  // Writes the state to `path` through a temporary file and a rename, creating the
  // directory (0700) when missing; the file has mode 0600. A state unchanged since it was
  // loaded or last saved is written again as the text it was read from or last written,
  // without encoding every entry anew: on an idle pass over many sessions nothing changed.
  Status Save();
  // Whoever overwrites an entry calls this; an added entry is noticed on its own, as entries
  // are never removed.
  void markChanged() { text_.reset(); }

 private:
  friend Result<State> DecodeStateFile(StateFile file);
  // The text that LoadState read or Save last wrote, with the number of entries it holds.
  struct Text {
    std::string text;
    size_t pushed = 0;
    size_t restored = 0;
  };
  std::optional<Text> text_;
};

// $KAVEL_STATE when set and not empty (the file itself), else
// <user cache dir>/kavel/sync-state.json.
Result<std::string> statePath();

// Loads the state from statePath(). A missing file gives an empty state (and creates
// nothing); an unreadable or damaged file is an error and is left as it is.
Result<State> LoadState();

// LoadState in two steps, for a caller with other work to do while the maps are built:
// ReadStateFile reads the file and checks whether it is in the form Save writes, and
// DecodeStateFile builds the State. For a file in that form (plainEntries set) the second
// step cannot fail; for any other the errors are LoadState's.
struct StateFile {
  std::string path;
  std::optional<std::string> text;     // none when the file does not exist
  std::optional<size_t> plainEntries;  // entries of a file in Save's form, else none
};
Result<StateFile> ReadStateFile();
Result<State> DecodeStateFile(StateFile file);

// Parses the file form; absent or null maps become empty ones. Exposed for tests.
Result<State> decodeState(std::string_view text);
// The file form: {"pushed": {...}, "restored": {...}} with members sorted by key, two-space
// indentation, no line break at the end.
std::string encodeState(const State& st);

}  // namespace kavel::sessionsync
