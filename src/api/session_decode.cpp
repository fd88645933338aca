#include "api/session_decode.h"

#include <cstdint>
#include <iterator>

#include "api/json_codec.h"
#include "platform/timefmt.h"

namespace kavel::api {

namespace {

enum class Kind { Text, Int, Time };

struct Field {
  std::string_view key;
  Kind kind;
  std::string Session::*text = nullptr;
  int64_t Session::*integer = nullptr;
  Time Session::*time = nullptr;
};

using S = Session;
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

}  // namespace

bool readPlainSession(PlainJson& r, Session& out) {
  uint32_t seen = 0;
  return r.object([&](std::string_view key) {
    const Field* f = nullptr;
    for (const Field& c : kFields) {
      if (c.key == key) f = &c;
    }
    if (!f) return false;
    const uint32_t bit = uint32_t(1) << (f - kFields);
    if (seen & bit) return false;
    seen |= bit;
    switch (f->kind) {
      case Kind::Text:
        return r.text(out.*f->text);
      case Kind::Int:
        return r.integer(out.*f->integer);
      case Kind::Time: {
        std::string_view raw;
        if (!r.rawString(raw)) return false;
        auto t = parseRFC3339(raw);
        if (!t) return false;
        out.*f->time = *t;
        return true;
      }
    }
    return false;
  });
}

Status decodeSession(std::string_view text, Session& out) {
  out = Session{};
  PlainJson r(text);
  r.skipSpace();
  if (readPlainSession(r, out)) {
    r.skipSpace();
    if (r.atEnd()) return {};
  }
  auto s = decode<Session>(text);
  if (!s) return fail(s.error());
  out = std::move(*s);
  return {};
}

Result<std::vector<Session>> decodeSessionList(std::string_view text) {
  std::vector<Session> out;
  PlainJson r(text);
  r.skipSpace();
  if (r.array([&] { return readPlainSession(r, out.emplace_back()); })) {
    r.skipSpace();
    if (r.atEnd()) return out;
  }
  out.clear();
  if (auto st = decodeFirstInto(text, out); !st) return fail(st.error());
  return out;
}

}  // namespace kavel::api
