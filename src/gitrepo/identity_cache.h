// Remembers the project identity of directories across calls, so a process that asks about
// the same project directories again and again (the daemon, every pass) starts `git` only
// when something the answer depends on has changed.
//
// The answer of `git config --get remote.origin.url` depends on the repository's config
// file. A cached identity is reused while the directory's existence, the config file that
// governs it (found by looking for ".git" in the directory and its parents, following
// ".git" files of linked work trees and submodules) and that file's modification time and
// size stay the same; a lookup costs a few stat calls. Changes to global or system git
// configuration are not noticed. Thread-safe.
//
// The entries can be kept in a file (load, save), so that a freshly started process reuses
// what an earlier one learnt: they are checked against the same stat before use, so a file
// from long ago costs a git run only for the repositories that changed since.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>

#include "gitrepo/gitrepo.h"
#include "platform/error.h"

namespace kavel::gitrepo {

// The config file of the repository that contains dir: DIR/.git/config of the nearest
// enclosing work tree, or the common config of the repository a ".git" file points to.
// "" when no ".git" is found up to the root.
std::string repoConfigFile(const std::string& dir);

class IdentityCache {
 public:
  using RemoteFn = std::function<std::optional<std::string>(const std::string& dir)>;

  // `remote` answers a lookup that misses the cache; RemoteURL (one `git` run) by default.
  explicit IdentityCache(RemoteFn remote = RemoteURL);

  // Identity(dir), from the cache while nothing it depends on has changed.
  ProjectIdentity lookup(const std::string& dir);

  // Forgets everything (for example when the set of project directories is rebuilt).
  void clear();

  // Adds the entries of a file written by save(). A missing, unreadable or damaged file
  // adds nothing: the cache only saves work, and every entry is checked before use.
  void load(const std::string& path);
  // Writes the entries looked up since the last save (or since the cache was made; those
  // of directories no longer asked about are dropped) through a temporary file and a
  // rename, mode 0600, creating the directory (0700). Writes nothing when no lookup ran git
  // and no entry was dropped since then.
  Status save(const std::string& path);

 private:
  struct Stamp {
    bool dirExists = false;
    std::string configFile;
    bool configExists = false;
    int64_t configMtimeNs = 0;
    uint64_t configSize = 0;

    bool operator==(const Stamp&) const = default;
  };
  struct Entry {
    Stamp stamp;
    ProjectIdentity identity;
    bool used = false;  // looked up since it was loaded or made
  };

  static Stamp stampOf(const std::string& dir);

  RemoteFn remote_;
  std::mutex mu_;
  std::unordered_map<std::string, Entry> entries_;
  bool changed_ = false;  // git ran since the last load or save
};

}  // namespace kavel::gitrepo
