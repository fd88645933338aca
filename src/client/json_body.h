// JSON request and reply bodies of the client's operations: compact request bodies and the
// decoding of a success reply into a record. Internal to the client module; stateless.
#pragma once

#include <string>
#include <vector>

#include "api/json_codec.h"
#include "api/session_decode.h"
#include "client/client.h"

namespace kavel::client {

// Compact JSON without the line feed that ends a reply body.
inline std::string compactBody(const api::Json& j) {
  std::string s = api::encodeCompact(j);
  if (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

// Reads a reply body to its end and decodes it as one JSON value into T.
template <class T>
Result<T> decodeReply(Body& body) {
  auto text = body.readAll();
  if (!text) return fail(text.error());
  T out{};
  if (auto st = api::decodeFirstInto(*text, out); !st) return fail(st.error().wrap("decode reply"));
  return out;
}

// A session list reply, read the fast way (a team's list may hold tens of thousands).
inline Result<std::vector<api::Session>> decodeSessionList(Body& body) {
  auto text = body.readAll();
  if (!text) return fail(text.error());
  auto list = api::decodeSessionList(*text);
  if (!list) return fail(list.error().wrap("decode reply"));
  return list;
}

// decodeReply of a request's outcome; a failed request gives its error.
template <class T>
Result<T> decodeReply(Result<Body> body) {
  if (!body) return fail(body.error());
  return decodeReply<T>(*body);
}

}  // namespace kavel::client
