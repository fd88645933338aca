#include "sessionsync/state.h"

#include <algorithm>
#include <map>
#include <vector>

#include "api/json_codec.h"
#include "api/json_string.h"
#include "api/plain_json.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::sessionsync {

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

namespace {

// The state as encodeState writes it, read in one pass: the two maps with plain keys, string
// fingerprints and boolean marks, each entry handed to `sink`. False as soon as the text
// leaves that form (null values, escaped or non-ASCII keys, other members, a map given
// twice); the general decoder then reads the whole text, so what is accepted and what it
// gives is the same either way.
template <class Sink>
bool readPlainState(std::string_view text, Sink& sink) {
  api::PlainJson r(text);
  bool seenPushed = false;
  bool seenRestored = false;
  std::string fingerprint;
  r.skipSpace();
  const bool ok = r.object([&](std::string_view key) {
    if (key == "pushed" && !seenPushed) {
      seenPushed = true;
      return r.object([&](std::string_view k) {
        if (!r.text(fingerprint)) return false;
        sink.pushed(k, fingerprint);
        return true;
      });
    }
    if (key == "restored" && !seenRestored) {
      seenRestored = true;
      return r.object([&](std::string_view k) {
        bool mark = false;
        if (!r.boolean(mark)) return false;
        sink.restored(k, mark);
        return true;
      });
    }
    return false;
  });
  r.skipSpace();
  return ok && r.atEnd();
}

// Fills the maps of a State.
struct StateSink {
  State& st;
  void pushed(std::string_view key, std::string& fingerprint) {
    st.Pushed.insert_or_assign(std::string(key), std::move(fingerprint));
  }
  void restored(std::string_view key, bool mark) {
    st.Restored.insert_or_assign(std::string(key), mark);
  }
};

// Counts the entries and keeps nothing.
struct CountingSink {
  size_t entries = 0;
  void pushed(std::string_view, std::string&) { ++entries; }
  void restored(std::string_view, bool) { ++entries; }
};

// Writes the members of a map sorted by key in byte order, as the general encoder indents
// them inside the top-level object; false when a text is not valid UTF-8.
template <class Map, class Value>
bool writeSortedMembers(std::string& out, const Map& m, Value&& writeValue) {
  std::vector<const typename Map::value_type*> sorted;
  sorted.reserve(m.size());
  for (const auto& e : m) sorted.push_back(&e);
  std::sort(sorted.begin(), sorted.end(), [](auto* a, auto* b) { return a->first < b->first; });
  if (sorted.empty()) {
    out += "{}";
    return true;
  }
  out += "{\n";
  for (size_t i = 0; i < sorted.size(); ++i) {
    out += i == 0 ? "    " : ",\n    ";
    if (!api::appendJsonString(out, sorted[i]->first)) return false;
    out += ": ";
    if (!writeValue(sorted[i]->second)) return false;
  }
  out += "\n  }";
  return true;
}

// encodeState written directly: the same bytes as the general encoder, without a JSON tree
// or sorted copies of the maps, which cost tens of milliseconds per pass at 10,000 sessions.
bool writePlainState(const State& st, std::string& out) {
  out.reserve(64 + st.Pushed.size() * 96 + st.Restored.size() * 32);
  out += "{\n  \"pushed\": ";
  if (!writeSortedMembers(out, st.Pushed,
                          [&](const std::string& v) { return api::appendJsonString(out, v); })) {
    return false;
  }
  out += ",\n  \"restored\": ";
  if (!writeSortedMembers(out, st.Restored, [&](bool v) {
        out += v ? "true" : "false";
        return true;
      })) {
    return false;
  }
  out += "\n}";
  return true;
}

}  // namespace

Result<State> decodeState(std::string_view text) {
  State st;
  // One entry takes over 100 bytes of the file: the map is sized once instead of at every
  // doubling.
  st.Pushed.reserve(text.size() / 100);
  StateSink sink{st};
  if (readPlainState(text, sink)) return st;
  st = State{};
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
  if (std::string out; writePlainState(st, out)) return out;
  // Text that is not valid UTF-8, which the general encoder repairs.
  // Members sorted by key in byte order, whatever the order of the hash maps.
  std::map<std::string, std::string> pushed(st.Pushed.begin(), st.Pushed.end());
  std::map<std::string, bool> restored(st.Restored.begin(), st.Restored.end());
  api::Json doc = api::Json::object();
  doc["pushed"] = sortedObject(pushed);
  doc["restored"] = sortedObject(restored);
  return api::encodeIndented(doc);
}

Result<StateFile> ReadStateFile() {
  auto path = statePath();
  if (!path) return fail(path.error());
  auto text = fs::readFile(*path);
  if (!text) {
    if (text.error().is(ErrorKind::NotFound)) return StateFile{*path, std::nullopt, std::nullopt};
    return fail(text.error());
  }
  CountingSink counted;
  if (!readPlainState(*text, counted)) return StateFile{*path, std::move(*text), std::nullopt};
  return StateFile{*path, std::move(*text), counted.entries};
}

Result<State> DecodeStateFile(StateFile file) {
  State st;
  if (file.text) {
    auto decoded = decodeState(*file.text);
    if (!decoded) return wrapErr(decoded.error(), "decode {}", file.path);
    st = std::move(*decoded);
    st.text_ = State::Text{std::move(*file.text), st.Pushed.size(), st.Restored.size()};
  }
  st.path = std::move(file.path);
  return st;
}

Result<State> LoadState() {
  auto file = ReadStateFile();
  if (!file) return fail(file.error());
  return DecodeStateFile(std::move(*file));
}

Status State::Save() {
  if (auto st = fs::makeDirs(paths::dir(path), 0700); !st) return st;
  if (!text_ || text_->pushed != Pushed.size() || text_->restored != Restored.size()) {
    text_ = Text{encodeState(*this), Pushed.size(), Restored.size()};
  }
  return fs::writeFileAtomic(path, text_->text, 0600);
}

}  // namespace kavel::sessionsync
