#include "daemon/state.h"

#include <map>

#include "api/json_codec.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {

Result<std::string> statePath() {
  if (auto v = getEnv("KAVEL_STATE"); v && !v->empty()) return *v;
  // The cache directory comes from the environment alone: a relative XDG_CACHE_HOME would
  // make the file's place depend on the working directory, and without HOME there is no
  // place that a later run would find again.
  const std::string xdg = envOr("XDG_CACHE_HOME", "");
  if (!xdg.empty() && !paths::isAbs(xdg)) {
    return fail(ErrorKind::Invalid, "path in $XDG_CACHE_HOME is relative");
  }
  if (xdg.empty() && envOr("HOME", "").empty()) {
    return fail(ErrorKind::Invalid, "neither $XDG_CACHE_HOME nor $HOME are defined");
  }
  auto dir = userCacheDir();
  if (!dir) return fail(dir.error());
  return paths::join({*dir, "kavel", "sync-state.json"});
}

namespace {

// The state file holds one member per session ever pushed, so both directions work on
// sorted maps: members of the insertion-ordered api::Json objects are found and added by a
// linear scan, which makes a file of 10,000 sessions cost tens of millions of comparisons.
using SortedJson = nlohmann::json;

std::string typeName(const SortedJson& j) { return api::jsonTypeName(api::Json(j)); }

}  // namespace

Result<State> decodeState(std::string_view text) {
  State st;
  auto parsed = api::parseJsonSorted(text);
  if (!parsed) return fail(parsed.error());
  const SortedJson& doc = *parsed;
  if (doc.is_null()) return st;
  if (!doc.is_object()) {
    return fail(ErrorKind::Invalid, "cannot decode {} into the sync state", typeName(doc));
  }
  if (auto it = doc.find("pushed"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(ErrorKind::Invalid, "cannot decode {} into pushed: want an object",
                  typeName(*it));
    }
    st.Pushed.reserve(it->size());
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        st.Pushed[key] = "";
      } else if (value.is_string()) {
        st.Pushed[key] = value.get_ref<const std::string&>();
      } else {
        return fail(ErrorKind::Invalid, "cannot decode {} into pushed[{}]: want a string",
                    typeName(value), key);
      }
    }
  }
  if (auto it = doc.find("restored"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(ErrorKind::Invalid, "cannot decode {} into restored: want an object",
                  typeName(*it));
    }
    st.Restored.reserve(it->size());
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        st.Restored[key] = false;
      } else if (value.is_boolean()) {
        st.Restored[key] = value.get<bool>();
      } else {
        return fail(ErrorKind::Invalid, "cannot decode {} into restored[{}]: want a bool",
                    typeName(value), key);
      }
    }
  }
  return st;
}

namespace {

// An object with the members of a map, in the map's (byte) order. The range constructor
// takes the members as they come, without the per-member duplicate scan of operator[];
// the keys of a map are unique already.
template <class Map>
api::Json sortedObject(const Map& m) {
  return api::Json(api::Json::object_t(m.begin(), m.end()));
}

}  // namespace

std::string encodeState(const State& st) {
  // Members sorted by key in byte order, whatever the order of the hash maps.
  std::map<std::string, std::string> pushed(st.Pushed.begin(), st.Pushed.end());
  std::map<std::string, bool> restored(st.Restored.begin(), st.Restored.end());
  api::Json doc = api::Json::object();
  doc["pushed"] = sortedObject(pushed);
  doc["restored"] = sortedObject(restored);
  return api::encodeIndented(doc);
}

Result<State> LoadState() {
  auto path = statePath();
  if (!path) return fail(path.error());
  auto text = fs::readFile(*path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) {
      State st;
      st.path = *path;
      return st;
    }
    return fail(text.error());
  }
  auto st = decodeState(*text);
  if (!st) return wrapErr(st.error(), "decode {}", *path);
  st->path = *path;
  return st;
}

Status State::Save() const {
  if (auto st = fs::makeDirs(paths::dir(path), 0700); !st) return st;
  return fs::writeFileAtomic(path, encodeState(*this), 0600);
}

}  // namespace kavel::daemon
