/*
 * Decodes a stored session record by trying a one-pass reader over its plain form and falling back
 * to api::decode when that reader gives up. kFields links each accepted key to its value kind and
 * to the one api::Session member it fills. readPlain looks each key up there, refuses repeats with
 * a bit mask indexed by table position, and parses the value by its kind. decodeSessionRecord
 * clears out first, so fields absent from the text keep their defaults; on fallback, out is
 * replaced whole.
 */
#include "server/store/session_record_decode.h"

#include <cstdint>
#include <cstring>

#include "api/json_codec.h"
#include "platform/timefmt.h"
#include "server/store/plain_json.h"

namespace kavel::server {

namespace {

enum class Kind { Text, Int, Time };

// Only the member pointer matching kind is set; the other two stay null.
struct Field {
  std::string_view key;
  Kind kind;
  std::string api::Session::*text = nullptr;
  int64_t api::Session::*integer = nullptr;
  Time api::Session::*time = nullptr;
};

using S = api::Session;
const Field kFields[] = {
    {"id", Kind::Text, &S::ID},
    {"key", Kind::Text, &S::Key},
    {"agent", Kind::Text, &S::Agent},
    {"session_id", Kind::Text, &S::SessionID},
    {"project", Kind::Text, &S::Project},
    {"project_id", Kind::Text, &S::ProjectID},
    {"repo", Kind::Text, &S::Repo},
    {"host", Kind::Text, &S::Host},
    {"title", Kind::Text, &S::Title},
    {"base", Kind::Text, &S::Base},
    {"files", Kind::Int, nullptr, &S::Files},
    {"size", Kind::Int, nullptr, &S::Size},
    {"sha256", Kind::Text, &S::SHA256},
    {"mod_time", Kind::Time, nullptr, nullptr, &S::ModTime},
    {"created_at", Kind::Time, nullptr, nullptr, &S::CreatedAt},
    {"updated_at", Kind::Time, nullptr, nullptr, &S::UpdatedAt},
};
static_assert(std::size(kFields) <= 32, "fields seen are kept in a 32-bit mask");

// Decodes the plain form of a record into out; false as soon as the text leaves it.
bool readPlain(std::string_view text, api::Session& out) {
  PlainJson r(text);
  uint32_t seen = 0;
  r.skipSpace();
  bool ok = r.object([&](std::string_view key) {
    const Field* f = nullptr;
    for (const Field& c : kFields) {
      if (c.key == key) f = &c;
    }
    if (!f) return false;
    // The bit is the key's index in kFields: "size" is index 11, so its bit is 1 << 11 = 2048.
    const uint32_t bit = uint32_t(1) << (f - kFields);
    // A repeated key leaves the plain form, so the general decoder judges the text.
    if (seen & bit) return false;
    seen |= bit;
    switch (f->kind) {
      case Kind::Text:
        return r.text(out.*f->text);
      case Kind::Int:
        return r.integer(out.*f->integer);
      case Kind::Time: {
        std::string_view raw;
        // Times arrive as strings and must parse as RFC 3339, or the plain pass gives up.
        if (!r.rawString(raw)) return false;
        auto t = parseRFC3339(raw);
        if (!t) return false;
        out.*f->time = *t;
        return true;
      }
    }
    return false;
  });
  r.skipSpace();
  // Text after the closing brace, other than spaces, also leaves the plain form.
  return ok && r.atEnd();
}

}  // namespace

Status decodeSessionRecord(std::string_view text, api::Session& out) {
  out = api::Session{};
  if (readPlain(text, out)) return {};
  auto s = api::decode<api::Session>(text);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

}  // namespace kavel::server
