#include "daemon/state.h"

#include <map>
#include <nlohmann/json.hpp>

#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {

namespace {

// The JSON encoders of the other kavel files escape <, > and & (and the two Unicode line
// separators) inside strings; the state file follows suit. None of these characters can
// appear outside a string in JSON text, so replacing them everywhere is exact.
std::string escapeLikeOtherFiles(const std::string& in) {
  std::string out;
  out.reserve(in.size());
  for (size_t i = 0; i < in.size(); ++i) {
    char c = in[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xe2' && i + 2 < in.size() && in[i + 1] == '\x80' &&
               (in[i + 2] == '\xa8' || in[i + 2] == '\xa9')) {
      out += in[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

const char* jsonTypeName(const nlohmann::json& v) {
  switch (v.type()) {
    case nlohmann::json::value_t::object:
      return "object";
    case nlohmann::json::value_t::array:
      return "array";
    case nlohmann::json::value_t::string:
      return "string";
    case nlohmann::json::value_t::boolean:
      return "bool";
    case nlohmann::json::value_t::null:
      return "null";
    default:
      return "number";
  }
}

}  // namespace

Result<std::string> statePath() {
  if (auto v = getEnv("KAVEL_STATE"); v && !v->empty()) return *v;
  auto dir = userCacheDir();
  if (!dir) return fail(dir.error());
  return paths::join({*dir, "kavel", "sync-state.json"});
}

Result<State> decodeState(std::string_view text) {
  State st;
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return fail(ErrorKind::Invalid, "invalid JSON: {}", e.what());
  }
  if (doc.is_null()) return st;
  if (!doc.is_object()) {
    return fail(ErrorKind::Invalid, "cannot decode {} into the sync state", jsonTypeName(doc));
  }
  if (auto it = doc.find("pushed"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(ErrorKind::Invalid, "cannot decode {} into pushed: want an object",
                  jsonTypeName(*it));
    }
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        st.Pushed[key] = "";
      } else if (value.is_string()) {
        st.Pushed[key] = value.get<std::string>();
      } else {
        return fail(ErrorKind::Invalid, "cannot decode {} into pushed[{}]: want a string",
                    jsonTypeName(value), key);
      }
    }
  }
  if (auto it = doc.find("restored"); it != doc.end() && !it->is_null()) {
    if (!it->is_object()) {
      return fail(ErrorKind::Invalid, "cannot decode {} into restored: want an object",
                  jsonTypeName(*it));
    }
    for (const auto& [key, value] : it->items()) {
      if (value.is_null()) {
        st.Restored[key] = false;
      } else if (value.is_boolean()) {
        st.Restored[key] = value.get<bool>();
      } else {
        return fail(ErrorKind::Invalid, "cannot decode {} into restored[{}]: want a bool",
                    jsonTypeName(value), key);
      }
    }
  }
  return st;
}

std::string encodeState(const State& st) {
  // nlohmann's default object is a std::map: members come out sorted in byte order.
  nlohmann::json pushed = nlohmann::json::object();
  for (const auto& [k, v] : st.Pushed) pushed[k] = v;
  nlohmann::json restored = nlohmann::json::object();
  for (const auto& [k, v] : st.Restored) restored[k] = v;
  nlohmann::json doc = nlohmann::json::object();
  doc["pushed"] = std::move(pushed);
  doc["restored"] = std::move(restored);
  return escapeLikeOtherFiles(doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace));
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
