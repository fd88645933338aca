// The compact encodings of Bundle and Session records written directly, walking the records'
// tables. They must give exactly the bytes of the general encoder (nlohmann's dump with the
// HTML-safe escapes of json_codec.cpp); a record holding text that is not valid UTF-8, which
// the general encoder repairs, is left to it.
#include <charconv>
#include <cstdint>
#include <type_traits>

#include "api/bundle_fields.h"
#include "api/json_codec.h"
#include "api/json_string.h"
#include "api/session_fields.h"
#include "platform/timefmt.h"

namespace kavel::api {

namespace {

void writeNumber(std::string& out, int64_t v) {
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, v).ptr;
  out.append(buf, size_t(end - buf));
}

template <class R>
bool writeRecord(std::string& out, const R& v);

template <class R>
bool writeList(std::string& out, const std::vector<R>& list) {
  out += '[';
  for (size_t i = 0; i < list.size(); ++i) {
    if (i > 0) out += ',';
    if (!writeRecord(out, list[i])) return false;
  }
  out += ']';
  return true;
}

// One member's value; false when it holds text that is not valid UTF-8.
template <class T>
bool writeValue(std::string& out, const T& v) {
  if constexpr (std::is_same_v<T, std::string>) {
    return appendJsonString(out, v);
  } else if constexpr (std::is_same_v<T, Time>) {
    // The formatter writes digits, letters and punctuation that need no escape.
    out += '"';
    out += formatRFC3339(v);
    out += '"';
    return true;
  } else if constexpr (kIsList<T>) {
    return writeList(out, v);
  } else {
    writeNumber(out, int64_t(v));
    return true;
  }
}

template <class R>
bool writeRecord(std::string& out, const R& v) {
  out += '{';
  bool first = true;
  for (const auto& f : Fields<R>::rows) {
    const bool ok = std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(v.*m)>;
          if constexpr (std::is_same_v<T, std::string>) {
            if (f.omitEmpty && (v.*m).empty()) return true;
          }
          out += first ? "\"" : ",\"";
          out += f.key;
          out += "\":";
          first = false;
          return writeValue(out, v.*m);
        },
        f.member);
    if (!ok) return false;
  }
  out += '}';
  return true;
}

// The direct encoding, or the general encoder's when a text is not valid UTF-8.
template <class R>
std::string encodeDirect(const R& v, size_t reserve) {
  std::string out;
  out.reserve(reserve);
  if (writeRecord(out, v)) return out;
  out = encodeCompact(toJson(v));
  out.pop_back();  // its line feed
  return out;
}

}  // namespace

std::string encodeCompactBundle(const Bundle& b) {
  size_t size = 160 + b.Scope.size() + b.Agent.size() + b.Project.size() + b.Name.size() +
                b.Host.size() + b.Author.size();
  for (const auto& f : b.Files) size += 120 + f.Path.size();
  for (const auto& s : b.Skills) size += 40 + s.Path.size() + s.Name.size() + s.Description.size();
  return encodeDirect(b, size);
}

std::string encodeCompactSession(const Session& s) {
  // Keys, quotes and times take under 250 bytes; texts grow only when they need escapes.
  return encodeDirect(s, 250 + s.ID.size() + s.Key.size() + s.Agent.size() + s.SessionID.size() +
                             s.Project.size() + s.ProjectID.size() + s.Repo.size() + s.Host.size() +
                             s.Title.size() + s.Base.size() + s.SHA256.size());
}

}  // namespace kavel::api
