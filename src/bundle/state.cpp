// Loading and saving the skill sync state.

#include "bundle/state.h"

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include "api/json_codec.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::bundle {
namespace {

// Holds an exclusive lock on the state's lock file for its lifetime.
class FileLock {
 public:
  // The lock only excludes other flock holders on the same lock file, which is created with mode
  // 0600 when missing.
  static Result<FileLock> acquire(const std::string& path) {
    // O_NOFOLLOW makes the open fail when the lock path is a symbolic link, and O_CLOEXEC keeps
    // the descriptor out of child processes.
    fs::File file(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600), path);
    if (!file.isOpen()) return fail(sysError("open", path, errno));
    // flock blocks until the lock is granted. A signal that interrupts the wait (EINTR) makes it
    // try again rather than fail the save.
    while (::flock(file.fd(), LOCK_EX) != 0) {
      if (errno == EINTR) continue;
      return fail(sysError("lock", path, errno));
    }
    return FileLock(std::move(file));
  }

 private:
  explicit FileLock(fs::File file) : file_(std::move(file)) {}
  fs::File file_;  // closing it releases the lock
};

// A missing file reads as an empty map, so the first sync on a machine starts from nothing. Any
// other read error or a decode failure is returned.
Result<std::map<std::string, Entry>> readBundles(const std::string& path) {
  auto text = fs::readFile(path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return std::map<std::string, Entry>{};
    return fail(text.error());
  }
  auto b = decodeState(*text);
  if (!b) return wrapErr(b.error(), "decode {}", path);
  return b;
}

Status writeBundles(const std::string& path, const std::map<std::string, Entry>& bundles) {
  // The parent directory is created with 0700 before the atomic write, which places its temporary
  // file in that directory.
  if (auto st = fs::makeDirs(paths::dir(path), 0700); !st) return st;
  return fs::writeFileAtomic(path, encodeState(bundles), 0600);
}

}  // namespace

std::string StateKey(std::string_view server, std::string_view scope, std::string_view agent,
                     std::string_view project, std::string_view name) {
  while (server.ends_with('/')) server.remove_suffix(1);
  return fmt::format("{}|{}|{}|{}|{}", server, scope, agent, project, name);
}

Result<std::string> StatePath() {
  std::string v = envOr("KAVEL_SKILLS_STATE", "");
  if (!v.empty()) return v;
  auto dir = userConfigDir();
  if (!dir) return fail(dir.error());
  return paths::join({*dir, "kavel", "state.json"});
}

std::string encodeState(const std::map<std::string, Entry>& bundles) {
  api::Json entries = api::Json::object();
  for (const auto& [key, e] : bundles) {
    api::Json manifest = api::Json::object();
    for (const auto& [p, sha] : e.Manifest) manifest[p] = sha;
    api::Json entry = api::Json::object();
    entry["manifest"] = std::move(manifest);
    entry["synced"] = formatRFC3339(e.Synced);
    entry["version"] = e.Version;
    entries[key] = std::move(entry);
  }
  api::Json doc = api::Json::object();
  doc["bundles"] = std::move(entries);
  return api::encodeIndented(doc);
}

Result<std::map<std::string, Entry>> decodeState(std::string_view text) {
  auto parsed = api::parseJsonSorted(text);
  if (!parsed) return fail(parsed.error());
  std::map<std::string, Entry> out;
  const auto& doc = *parsed;
  // A JSON null document, like a missing or null "bundles" member further down, yields an empty
  // state rather than an error.
  if (doc.is_null()) return out;
  auto bad = [](std::string_view what) {
    return fail(ErrorKind::Invalid, "skill state: {} has the wrong type", what);
  };
  if (!doc.is_object()) return bad("the document");
  auto it = doc.find("bundles");
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_object()) return bad("bundles");
  for (const auto& [key, value] : it->items()) {
    Entry e;
    // A null entry is kept as the zero Entry: version 0, an empty manifest and kZeroTime.
    if (value.is_null()) {
      out[key] = e;
      continue;
    }
    // Every field is optional and may be null. A present field of the wrong type fails the whole
    // decode, with the key path in the message, e.g. "KEY.manifest".
    if (!value.is_object()) return bad(key);
    if (auto v = value.find("version"); v != value.end() && !v->is_null()) {
      if (!v->is_number_integer()) return bad(key + ".version");
      e.Version = v->get<int64_t>();
    }
    if (auto m = value.find("manifest"); m != value.end() && !m->is_null()) {
      if (!m->is_object()) return bad(key + ".manifest");
      for (const auto& [p, sha] : m->items()) {
        if (!sha.is_string()) return bad(key + ".manifest");
        e.Manifest[p] = sha.get<std::string>();
      }
    }
    if (auto s = value.find("synced"); s != value.end() && !s->is_null()) {
      if (!s->is_string()) return bad(key + ".synced");
      // A "synced" string that parseRFC3339 rejects is also reported as having the wrong type.
      auto t = parseRFC3339(s->get<std::string>());
      if (!t) return bad(key + ".synced");
      e.Synced = *t;
    }
    out[key] = std::move(e);
  }
  return out;
}

Result<State> LoadStateFrom(const std::string& path) {
  State st;
  st.path = path;
  auto b = readBundles(path);
  if (!b) return fail(b.error());
  st.Bundles = std::move(*b);
  return st;
}

Result<State> LoadState() {
  auto path = StatePath();
  if (!path) return fail(path.error());
  return LoadStateFrom(*path);
}

Entry State::Get(std::string_view server, std::string_view scope, std::string_view agent,
                 std::string_view project, std::string_view name) const {
  auto it = Bundles.find(StateKey(server, scope, agent, project, name));
  return it == Bundles.end() ? Entry{} : it->second;
}

Status State::Set(std::string_view server, std::string_view scope, std::string_view agent,
                  std::string_view project, std::string_view name, int64_t version,
                  const bundle::Manifest& manifest) {
  // Aggregate order is Version, Manifest, Synced, so the entry records the current time as its
  // sync time.
  Entry e{version, manifest, now()};
  return update(StateKey(server, scope, agent, project, name), &e);
}

Status State::Forget(std::string_view server, std::string_view scope, std::string_view agent,
                     std::string_view project, std::string_view name) {
  return update(StateKey(server, scope, agent, project, name), nullptr);
}

std::vector<std::string> State::Names(std::string_view server, std::string_view scope,
                                      std::string_view agent, std::string_view project) const {
  // With an empty name the key ends in the separator, e.g. "h|s|a|p|", so project "p" does not
  // pick up the keys of project "p2".
  const std::string prefix = StateKey(server, scope, agent, project, "");
  std::vector<std::string> out;
  // Keys sharing the prefix are contiguous in the ordered map, starting at lower_bound. The loop
  // stops at the first key without the prefix, so the names come out in ascending key order.
  for (auto it = Bundles.lower_bound(prefix); it != Bundles.end() && it->first.starts_with(prefix);
       ++it) {
    out.push_back(it->first.substr(prefix.size()));
  }
  return out;
}

// Unlike update, this writes the in-memory map without reading the file back, so it replaces any
// entries another process saved after this state was loaded.
Status State::Save() const {
  if (auto st = fs::makeDirs(paths::dir(path), 0700); !st) return st;
  auto lock = FileLock::acquire(path + ".lock");
  if (!lock) return fail(lock.error());
  return writeBundles(path, Bundles);
}

// This copy changes first, before the lock is taken, so if locking or writing fails the in-memory
// state already holds the change.
Status State::update(const std::string& key, const Entry* entry) {
  if (entry) {
    Bundles[key] = *entry;
  } else {
    Bundles.erase(key);
  }
  if (auto st = fs::makeDirs(paths::dir(path), 0700); !st) return st;
  // The lock is held until lock goes out of scope at return, which covers both the read and the
  // write below.
  auto lock = FileLock::acquire(path + ".lock");
  if (!lock) return fail(lock.error());
  // Another process may have written the file since this state was loaded: its entries
  // stay, only this one key changes. A file that cannot be read back is replaced by this
  // copy rather than blocking every later sync.
  auto onDisk = readBundles(path);
  std::map<std::string, Entry> merged = onDisk ? std::move(*onDisk) : Bundles;
  if (entry) {
    merged[key] = *entry;
  } else {
    merged.erase(key);
  }
  return writeBundles(path, merged);
}

}  // namespace kavel::bundle
