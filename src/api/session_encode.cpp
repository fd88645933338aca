// The compact encoding of a Session written directly. It must give exactly the bytes of the
// general encoder (nlohmann's dump with the HTML-safe escapes of json_codec.cpp); a record
// holding text that is not valid UTF-8, which the general encoder repairs, is left to it.
#include <charconv>
#include <cstdint>

#include "api/json_codec.h"
#include "api/json_string.h"
#include "platform/timefmt.h"

namespace kavel::api {

namespace {

bool text(std::string& out, std::string_view key, std::string_view value) {
  out += key;
  return appendJsonString(out, value);
}

void number(std::string& out, std::string_view key, int64_t value) {
  out += key;
  char buf[24];
  auto end = std::to_chars(buf, buf + sizeof buf, value).ptr;
  out.append(buf, size_t(end - buf));
}

// Times are written by the formatter as digits, letters and punctuation that need no escape.
void time(std::string& out, std::string_view key, Time t) {
  out += key;
  out += '"';
  out += formatRFC3339(t);
  out += '"';
}

bool writeSession(const Session& s, std::string& out) {
  out += '{';
  if (!text(out, "\"id\":", s.ID) || !text(out, ",\"key\":", s.Key) ||
      !text(out, ",\"agent\":", s.Agent) || !text(out, ",\"session_id\":", s.SessionID)) {
    return false;
  }
  if (!s.Project.empty() && !text(out, ",\"project\":", s.Project)) return false;
  if (!s.ProjectID.empty() && !text(out, ",\"project_id\":", s.ProjectID)) return false;
  if (!s.Repo.empty() && !text(out, ",\"repo\":", s.Repo)) return false;
  if (!text(out, ",\"host\":", s.Host)) return false;
  if (!s.Title.empty() && !text(out, ",\"title\":", s.Title)) return false;
  if (!text(out, ",\"base\":", s.Base)) return false;
  number(out, ",\"files\":", s.Files);
  number(out, ",\"size\":", s.Size);
  if (!text(out, ",\"sha256\":", s.SHA256)) return false;
  time(out, ",\"mod_time\":", s.ModTime);
  time(out, ",\"created_at\":", s.CreatedAt);
  time(out, ",\"updated_at\":", s.UpdatedAt);
  out += '}';
  return true;
}

}  // namespace

std::string encodeCompactSession(const Session& s) {
  std::string out;
  // Keys, quotes and times take under 250 bytes; texts grow only when they need escapes.
  out.reserve(250 + s.ID.size() + s.Key.size() + s.Agent.size() + s.SessionID.size() +
              s.Project.size() + s.ProjectID.size() + s.Repo.size() + s.Host.size() +
              s.Title.size() + s.Base.size() + s.SHA256.size());
  if (writeSession(s, out)) return out;
  out = encodeCompact(toJson(s));
  out.pop_back();  // its line feed
  return out;
}

}  // namespace kavel::api
