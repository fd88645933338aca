/*
 * Converts the API's records between nlohmann JSON values and their types, and parses and prints
 * JSON text. Records with a field table are encoded and decoded generically by walking that table;
 * the others are handled field by field. Decoding goes through FieldReader, which accepts null or
 * an object and skips absent or null keys, so their members keep their prior values. It keeps only
 * the first error, after which every later field is skipped. Printing runs nlohmann's dump with
 * invalid UTF-8 replaced, then escapes the characters that are sensitive in HTML.
 */
#include "api/json_codec.h"

#include <limits>
#include <optional>
#include <spanstream>

#include "api/bundle_fields.h"
#include "api/session_fields.h"

namespace kavel::api {

namespace {

// Reads the fields of one JSON object, stopping at the first value of the wrong type.
class FieldReader {
 public:
  // The reader keeps a reference to j, so j must outlive it; record names the type in error
  // messages.
  FieldReader(const Json& j, const char* record) : j_(j), record_(record) {}

  // False (with the error set) when j is neither an object nor null.
  bool begin() {
    // A null value reads as a record with every field absent, so out keeps what it held.
    if (j_.is_null() || j_.is_object()) return true;
    err_ = kavel::Error(ErrorKind::Invalid, fmt::format("json: cannot unmarshal {} into record {}",
                                                        jsonTypeName(j_), record_));
    return false;
  }

  void text(const char* key, std::string& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, *v, "string");
    out = v->get<std::string>();
  }

  void boolean(const char* key, bool& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_boolean()) return mismatch(key, *v, "bool");
    out = v->get<bool>();
  }

  void int64(const char* key, int64_t& out) {
    const Json* v = field(key);
    if (!v) return;
    // is_number_integer is also true for unsigned values, hence the extra test. Signed integers
    // pass as they are, while unsigned ones pass only up to INT64_MAX, so 9223372036854775808
    // fails as a mismatch, and floats such as 1.0 always fail.
    if (v->is_number_integer() && !v->is_number_unsigned()) {
      out = v->get<int64_t>();
    } else if (v->is_number_unsigned() &&
               v->get<uint64_t>() <= uint64_t(std::numeric_limits<int64_t>::max())) {
      out = int64_t(v->get<uint64_t>());
    } else {
      mismatch(key, *v, "int64");
    }
  }

  void uint32(const char* key, uint32_t& out) {
    const Json* v = field(key);
    if (!v) return;
    // Accepts 0 through 4294967295 whether the number was parsed as signed or unsigned; -1 and
    // 4294967296 fail.
    if (v->is_number_unsigned() && v->get<uint64_t>() <= std::numeric_limits<uint32_t>::max()) {
      out = uint32_t(v->get<uint64_t>());
    } else if (v->is_number_integer() && !v->is_number_unsigned() && v->get<int64_t>() >= 0 &&
               v->get<int64_t>() <= int64_t(std::numeric_limits<uint32_t>::max())) {
      out = uint32_t(v->get<int64_t>());
    } else {
      mismatch(key, *v, "uint32");
    }
  }

  void time(const char* key, Time& out) {
    const Json* v = field(key);
    if (!v) return;
    if (!v->is_string()) return mismatch(key, *v, "time");
    const auto& s = v->get_ref<const std::string&>();
    auto t = parseRFC3339(s);
    // A string that is not RFC 3339 sets an error naming the text and the field, rather than a
    // type mismatch.
    if (!t) {
      err_ = kavel::Error(ErrorKind::Invalid, fmt::format("parsing time \"{}\" in field {}.{}: {}",
                                                          s, record_, key, t.error().message()));
      return;
    }
    out = *t;
  }

  template <class T>
  void nested(const char* key, T& out) {
    const Json* v = field(key);
    if (!v) return;
    // Delegates to the fromJson overload for T and passes its error through unchanged.
    if (auto st = fromJson(*v, out); !st) err_ = st.error();
  }

  Status done() {
    if (err_) return std::unexpected(*err_);
    return {};
  }

 private:
  // The value under key, or null when absent, null, or an earlier field failed.
  const Json* field(const char* key) {
    // Once an error is set, every later field reads as absent, so only the first error is kept and
    // no further members change.
    if (err_ || !j_.is_object()) return nullptr;
    auto it = j_.find(key);
    if (it == j_.end() || it->is_null()) return nullptr;
    return &*it;
  }

  void mismatch(const char* key, const Json& v, const char* want) {
    std::string got = jsonTypeName(v);
    // Numbers are reported with their text, for example number -1 for a negative mode.
    if (v.is_number()) got = "number " + v.dump();
    err_ = kavel::Error(ErrorKind::Invalid,
                        fmt::format("json: cannot unmarshal {} into field {}.{} of type {}", got,
                                    record_, key, want));
  }

  const Json& j_;
  const char* record_;
  std::optional<kavel::Error> err_;
};

// The message of a nlohmann exception without its "[json.exception.kind.N] " tag.
std::string exceptionReason(const std::exception& e) {
  std::string_view w = e.what();
  if (w.starts_with("[json.exception.")) {
    if (auto p = w.find("] "); p != std::string_view::npos) w.remove_prefix(p + 2);
  }
  return std::string(w);
}

// Escapes the characters that a JSON text may carry raw but that are unsafe when the text
// lands inside HTML or JavaScript. They can only occur inside strings, so a plain pass over
// the whole text is exact.
std::string htmlSafe(std::string s) {
  // Counts the five extra bytes that each <, > and & needs, so out is sized once.
  size_t extra = 0;
  for (char c : s) {
    if (c == '<' || c == '>' || c == '&') extra += 5;
  }
  // With none of those and no E2 80 lead bytes, which begin U+2028 and U+2029, the text is
  // returned as it is.
  if (extra == 0 && s.find("\xE2\x80") == std::string::npos) return s;
  std::string out;
  out.reserve(s.size() + extra);
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '<') {
      out += "\\u003c";
    } else if (c == '>') {
      out += "\\u003e";
    } else if (c == '&') {
      out += "\\u0026";
    } else if (c == '\xE2' && i + 2 < s.size() && s[i + 1] == '\x80' &&
               (s[i + 2] == '\xA8' || s[i + 2] == '\xA9')) {
      // U+2028 and U+2029 are the three bytes E2 80 A8 and E2 80 A9; the escape replaces all
      // three, so i skips the two continuation bytes.
      out += s[i + 2] == '\xA8' ? "\\u2028" : "\\u2029";
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

std::string dumpSafe(const Json& j, int indent) {
  // ensure_ascii is off, so non-ASCII text stays raw UTF-8, and invalid UTF-8 becomes U+FFFD
  // instead of throwing.
  return htmlSafe(j.dump(indent, ' ', false, Json::error_handler_t::replace));
}

// A record with a table (record_fields.h), member by member in the table's order.
template <class R>
Json encodeRecord(const R& v) {
  Json o = Json::object();
  // Each row's member pointer is a variant, and visit picks the branch by the member's type.
  for (const auto& f : Fields<R>::rows) {
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(v.*m)>;
          const char* key = f.key.data();
          if constexpr (std::is_same_v<T, std::string>) {
            // Empty strings are left out only when the row sets omitEmpty; numbers, times and
            // lists are always written.
            if (!f.omitEmpty || !(v.*m).empty()) o[key] = v.*m;
          } else if constexpr (std::is_same_v<T, Time>) {
            // Times are stored as RFC 3339 strings, which the reader's time() parses back.
            o[key] = formatRFC3339(v.*m);
          } else if constexpr (kIsList<T>) {
            o[key] = toJson(v.*m);
          } else {
            o[key] = v.*m;
          }
        },
        f.member);
  }
  return o;
}

template <class R>
Status decodeRecord(const Json& j, R& out) {
  FieldReader r(j, Fields<R>::name);
  // begin fails only for a value that is neither an object nor null, and done then returns that
  // error.
  if (!r.begin()) return r.done();
  for (const auto& f : Fields<R>::rows) {
    std::visit(
        [&](auto m) {
          using T = std::remove_cvref_t<decltype(out.*m)>;
          const char* key = f.key.data();
          if constexpr (std::is_same_v<T, std::string>) {
            r.text(key, out.*m);
          } else if constexpr (std::is_same_v<T, int64_t>) {
            r.int64(key, out.*m);
          } else if constexpr (std::is_same_v<T, uint32_t>) {
            r.uint32(key, out.*m);
          } else if constexpr (std::is_same_v<T, Time>) {
            r.time(key, out.*m);
          } else {
            // Lists and other records go through the matching fromJson overload.
            r.nested(key, out.*m);
          }
        },
        f.member);
  }
  return r.done();
}

}  // namespace

// Names the type for error messages; all three number kinds report as number.
std::string jsonTypeName(const Json& j) {
  switch (j.type()) {
    case Json::value_t::null:
      return "null";
    case Json::value_t::object:
      return "object";
    case Json::value_t::array:
      return "array";
    case Json::value_t::string:
      return "string";
    case Json::value_t::boolean:
      return "bool";
    case Json::value_t::number_integer:
    case Json::value_t::number_unsigned:
    case Json::value_t::number_float:
      return "number";
    default:
      return "value";
  }
}

// ---- encoding

Json toJson(const Session& v) { return encodeRecord(v); }

Json toJson(const PushResult& v) {
  Json o = Json::object();
  o["session"] = toJson(v.Session);
  o["status"] = v.Status;
  return o;
}

Json toJson(const TokenInfo& v) {
  Json o = Json::object();
  o["id"] = v.ID;
  o["name"] = v.Name;
  o["admin"] = v.Admin;
  o["created_at"] = formatRFC3339(v.CreatedAt);
  return o;
}

Json toJson(const TokenCreated& v) {
  // The token joins the info's fields in one flat object.
  Json o = toJson(v.Info);
  o["token"] = v.Token;
  return o;
}

Json toJson(const Whoami& v) {
  Json o = Json::object();
  o["name"] = v.Name;
  o["admin"] = v.Admin;
  return o;
}

Json toJson(const BundleFile& v) { return encodeRecord(v); }

Json toJson(const SkillMeta& v) { return encodeRecord(v); }

Json toJson(const Bundle& v) { return encodeRecord(v); }

Json toJson(const Error& v) {
  Json o = Json::object();
  o["error"] = v.Message;
  return o;
}

Json toJson(const TokenCreateRequest& v) {
  Json o = Json::object();
  o["name"] = v.Name;
  o["admin"] = v.Admin;
  return o;
}

Json toJson(const BlobCheckRequest& v) {
  Json o = Json::object();
  o["shas"] = toJson(v.Shas);
  return o;
}

Json toJson(const BlobCheckReply& v) {
  Json o = Json::object();
  o["missing"] = toJson(v.Missing);
  return o;
}

Json toJson(const BlobPutReply& v) {
  Json o = Json::object();
  o["sha"] = v.Sha;
  return o;
}

// These keys are written by hand, so the decoder for SessionChanges must use the same names.
Json toJson(const SessionChanges& v) {
  Json o = Json::object();
  o["cursor"] = v.Cursor;
  o["full"] = v.Full;
  o["sessions"] = toJson(v.Sessions);
  o["deleted"] = toJson(v.Deleted);
  return o;
}

Json toJson(const std::string& v) { return Json(v); }

// ---- decoding

Status fromJson(const Json& j, Session& out) { return decodeRecord(j, out); }

Status fromJson(const Json& j, PushResult& out) {
  FieldReader r(j, "PushResult");
  if (!r.begin()) return r.done();
  r.nested("session", out.Session);
  r.text("status", out.Status);
  return r.done();
}

Status fromJson(const Json& j, TokenInfo& out) {
  FieldReader r(j, "TokenInfo");
  if (!r.begin()) return r.done();
  r.text("id", out.ID);
  r.text("name", out.Name);
  r.boolean("admin", out.Admin);
  r.time("created_at", out.CreatedAt);
  return r.done();
}

Status fromJson(const Json& j, TokenCreated& out) {
  // Info is decoded from the same flat object first, and its error stops the token from being
  // read.
  if (auto st = fromJson(j, out.Info); !st) return st;
  FieldReader r(j, "TokenCreated");
  if (!r.begin()) return r.done();
  r.text("token", out.Token);
  return r.done();
}

Status fromJson(const Json& j, Whoami& out) {
  FieldReader r(j, "Whoami");
  if (!r.begin()) return r.done();
  r.text("name", out.Name);
  r.boolean("admin", out.Admin);
  return r.done();
}

Status fromJson(const Json& j, BundleFile& out) { return decodeRecord(j, out); }

Status fromJson(const Json& j, SkillMeta& out) { return decodeRecord(j, out); }

Status fromJson(const Json& j, Bundle& out) { return decodeRecord(j, out); }

Status fromJson(const Json& j, Error& out) {
  FieldReader r(j, "Error");
  if (!r.begin()) return r.done();
  r.text("error", out.Message);
  return r.done();
}

Status fromJson(const Json& j, TokenCreateRequest& out) {
  FieldReader r(j, "TokenCreateRequest");
  if (!r.begin()) return r.done();
  r.text("name", out.Name);
  r.boolean("admin", out.Admin);
  return r.done();
}

Status fromJson(const Json& j, BlobCheckRequest& out) {
  FieldReader r(j, "BlobCheckRequest");
  if (!r.begin()) return r.done();
  r.nested("shas", out.Shas);
  return r.done();
}

Status fromJson(const Json& j, BlobCheckReply& out) {
  FieldReader r(j, "BlobCheckReply");
  if (!r.begin()) return r.done();
  r.nested("missing", out.Missing);
  return r.done();
}

Status fromJson(const Json& j, BlobPutReply& out) {
  FieldReader r(j, "BlobPutReply");
  if (!r.begin()) return r.done();
  r.text("sha", out.Sha);
  return r.done();
}

Status fromJson(const Json& j, SessionChanges& out) {
  FieldReader r(j, "SessionChanges");
  if (!r.begin()) return r.done();
  r.text("cursor", out.Cursor);
  r.boolean("full", out.Full);
  r.nested("sessions", out.Sessions);
  r.nested("deleted", out.Deleted);
  return r.done();
}

Status fromJson(const Json& j, std::string& out) {
  // Null leaves out unchanged, as it does for record fields.
  if (j.is_null()) return {};
  if (!j.is_string()) {
    return fail(ErrorKind::Invalid, "json: cannot unmarshal {} into string", jsonTypeName(j));
  }
  out = j.get<std::string>();
  return {};
}

// ---- text

Result<Json> parseJson(std::string_view text) {
  try {
    // Throws on malformed input or on text after the value, and both become Invalid errors.
    return Json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "{}", exceptionReason(e));
  }
}

Result<nlohmann::json> parseJsonSorted(std::string_view text) {
  try {
    // The default nlohmann::json keeps object keys in a std::map, so they come back sorted.
    return nlohmann::json::parse(text.begin(), text.end());
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "{}", exceptionReason(e));
  }
}

Result<Json> parseFirstJson(std::string_view text) {
  // Nearly always the text is the one value (and a line feed): parsed straight from memory,
  // which is several times faster than through a stream. Text after the value, or any
  // error, goes the stream's way, which reads one value and reports errors as always.
  Json whole = Json::parse(text.begin(), text.end(), nullptr, /*allow_exceptions=*/false);
  // For example, {"a":1} followed by a line feed and {"b":2} fails here and is read by the stream,
  // which yields only the first object.
  if (!whole.is_discarded()) return whole;
  try {
    // Reading from a stream parses one value and leaves the rest unread.
    std::ispanstream in(std::span<const char>(text.data(), text.size()));
    // A stream error still surfaces as an exception and becomes an Invalid error below.
    Json j;
    in >> j;
    return j;
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "{}", exceptionReason(e));
  }
}

// Compact text always ends in a line feed; callers such as encodeCompactBundle remove it.
std::string encodeCompact(const Json& j) { return dumpSafe(j, -1) + "\n"; }

// Indented with two spaces and, unlike the compact form, has no trailing line feed.
std::string encodeIndented(const Json& j) { return dumpSafe(j, 2); }

}  // namespace kavel::api
