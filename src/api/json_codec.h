// Conversion of the wire records (records.h) to and from JSON, and the two encodings the
// system writes: the compact body of an API reply and the two-space indented form of stored
// files. Both escape <, > and & as \u003c, \u003e and \u0026 (and U+2028, U+2029), so a
// reply can be embedded in a page unchanged, and replace invalid UTF-8 by U+FFFD. Stateless;
// any thread may call. No exception leaves these functions: failures are Error values of
// kind Invalid whose message is the decoder's reason.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "platform/error.h"

namespace kavel::api {

// Objects keep their keys in insertion order, which is the order of the record fields.
using Json = nlohmann::ordered_json;

// The JSON type word of a value as error messages name it ("string", "number", ...).
std::string jsonTypeName(const Json& j);

Json toJson(const Session& v);
Json toJson(const PushResult& v);
Json toJson(const TokenInfo& v);
Json toJson(const TokenCreated& v);
Json toJson(const Whoami& v);
Json toJson(const BundleFile& v);
Json toJson(const SkillMeta& v);
Json toJson(const Bundle& v);
Json toJson(const Error& v);
Json toJson(const TokenCreateRequest& v);
Json toJson(const BlobCheckRequest& v);
Json toJson(const BlobCheckReply& v);
Json toJson(const BlobPutReply& v);
Json toJson(const SessionChanges& v);
Json toJson(const std::string& v);

template <class T>
Json toJson(const std::vector<T>& list) {
  Json out = Json::array();  // "[]" when empty, never null
  for (const auto& v : list) out.push_back(toJson(v));
  return out;
}

// Fills `out` from an object. Keys present in j replace the field; missing keys, null values
// and unknown keys leave it as it is, so decoding twice into one record merges the two
// objects. A value of the wrong type fails ("json: cannot unmarshal string into field
// Session.files of type integer"); `out` may then be partly filled. A null document is
// accepted and changes nothing.
Status fromJson(const Json& j, Session& out);
Status fromJson(const Json& j, PushResult& out);
Status fromJson(const Json& j, TokenInfo& out);
Status fromJson(const Json& j, TokenCreated& out);
Status fromJson(const Json& j, Whoami& out);
Status fromJson(const Json& j, BundleFile& out);
Status fromJson(const Json& j, SkillMeta& out);
Status fromJson(const Json& j, Bundle& out);
Status fromJson(const Json& j, Error& out);
Status fromJson(const Json& j, TokenCreateRequest& out);
Status fromJson(const Json& j, BlobCheckRequest& out);
Status fromJson(const Json& j, BlobCheckReply& out);
Status fromJson(const Json& j, BlobPutReply& out);
Status fromJson(const Json& j, SessionChanges& out);
Status fromJson(const Json& j, std::string& out);

// A JSON array into a list; null gives an empty list.
template <class T>
Status fromJson(const Json& j, std::vector<T>& out) {
  if (j.is_null()) {
    out.clear();
    return {};
  }
  if (!j.is_array())
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into list", jsonTypeName(j));
  std::vector<T> items(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (auto st = fromJson(j[i], items[i]); !st) return st;
  }
  out = std::move(items);
  return {};
}

// Parses text that must hold exactly one JSON value (white space around it allowed).
Result<Json> parseJson(std::string_view text);
// Parses like parseJson into a document whose objects keep their members sorted by key
// instead of in insertion order. Inserting or finding a member of a Json object scans all
// members before it, so a document with an object of many thousands of members (a state
// file keyed by session) takes quadratic time there and n log n here.
Result<nlohmann::json> parseJsonSorted(std::string_view text);
// Parses the first JSON value of text and ignores whatever follows it, as a streaming decoder
// reading one value from a request body does. Empty or cut-short text fails.
Result<Json> parseFirstJson(std::string_view text);

// Compact form followed by one line feed: the body of a JSON reply.
std::string encodeCompact(const Json& j);
// Indented by two spaces, one key per line, no trailing line feed: stored JSON files.
std::string encodeIndented(const Json& j);

// The compact form of a bundle without the line feed: the bytes of encodeCompact(toJson(b))
// less its last, written straight from the record with no Json tree in between. The server
// keeps this text for every unit it lists, and makes ten thousand of them at start-up.
std::string encodeCompactBundle(const Bundle& b);
// The same for a session record: the server keeps this text for every stored session and
// makes it for each of them after a start.
std::string encodeCompactSession(const Session& s);

// The body of a JSON reply holding v ("{...}\n").
template <class T>
std::string replyBody(const T& v) {
  return encodeCompact(toJson(v));
}

// Decodes a record from text holding exactly one JSON value.
template <class T>
Result<T> decode(std::string_view text) {
  auto j = parseJson(text);
  if (!j) return std::unexpected(j.error());
  T v{};
  if (auto st = fromJson(*j, v); !st) return std::unexpected(st.error());
  return v;
}

// Decodes the first JSON value of text into `out`, merging as fromJson does; trailing text
// is not looked at.
template <class T>
Status decodeFirstInto(std::string_view text, T& out) {
  auto j = parseFirstJson(text);
  if (!j) return std::unexpected(j.error());
  return fromJson(*j, out);
}

}  // namespace kavel::api
