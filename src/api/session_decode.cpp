/*
 * Tries the one-pass PlainJson reader first. If that reader refuses the text, or finds anything
 * but white space after the value, the whole text is decoded again by the general decoder, whose
 * result and error are returned.
 */
#include "api/session_decode.h"

#include "api/json_codec.h"
#include "api/plain_record.h"
#include "api/session_fields.h"

namespace kavel::api {

bool readPlainSession(PlainJson& r, Session& out) { return readPlainRecord(r, out); }

Status decodeSession(std::string_view text, Session& out) {
  // The plain reader fills only the keys present, and a failed attempt can leave fields partly
  // set, so out is reset first.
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
  // Drops the records the fast pass appended, including the partly read last one.
  out.clear();
  if (auto st = decodeFirstInto(text, out); !st) return fail(st.error());
  return out;
}

}  // namespace kavel::api
