#include "server/store/session_record_decode.h"

#include <cstdint>
#include <cstring>

#include "api/json_codec.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace kavel::server {

namespace {

enum class Kind { Text, Int, Time };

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

// Length of the well-formed UTF-8 sequence starting at p (a byte >= 0x80), or 0. Overlong
// forms, surrogates and code points above U+10FFFF are not well-formed.
size_t utf8Length(const unsigned char* p, const unsigned char* end) {
  auto cont = [&](size_t k, unsigned lo = 0x80, unsigned hi = 0xBF) {
    return p + k < end && p[k] >= lo && p[k] <= hi;
  };
  unsigned c = p[0];
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c == 0xE0) return cont(1, 0xA0) && cont(2) ? 3 : 0;
  if ((c >= 0xE1 && c <= 0xEC) || c == 0xEE || c == 0xEF) return cont(1) && cont(2) ? 3 : 0;
  if (c == 0xED) return cont(1, 0x80, 0x9F) && cont(2) ? 3 : 0;
  if (c == 0xF0) return cont(1, 0x90) && cont(2) && cont(3) ? 4 : 0;
  if (c >= 0xF1 && c <= 0xF3) return cont(1) && cont(2) && cont(3) ? 4 : 0;
  if (c == 0xF4) return cont(1, 0x80, 0x8F) && cont(2) && cont(3) ? 4 : 0;
  return 0;
}

// A one-pass reader of the plain form. Every method returns false as soon as the text
// leaves that form; the caller then defers to the general decoder.
class PlainReader {
 public:
  explicit PlainReader(std::string_view text)
      : p_(reinterpret_cast<const unsigned char*>(text.data())), end_(p_ + text.size()) {}

  bool read(api::Session& out) {
    uint32_t seen = 0;
    skipSpace();
    if (!take('{')) return false;
    skipSpace();
    if (!take('}')) {
      for (;;) {
        std::string_view key;
        if (!rawString(key)) return false;
        const Field* f = find(key);
        if (!f) return false;
        const uint32_t bit = uint32_t(1) << (f - kFields);
        if (seen & bit) return false;
        seen |= bit;
        skipSpace();
        if (!take(':')) return false;
        skipSpace();
        if (!value(*f, out)) return false;
        skipSpace();
        if (take('}')) break;
        if (!take(',')) return false;
        skipSpace();
      }
    }
    skipSpace();
    return p_ == end_;
  }

 private:
  static const Field* find(std::string_view key) {
    for (const Field& f : kFields) {
      if (f.key == key) return &f;
    }
    return nullptr;
  }

  bool value(const Field& f, api::Session& out) {
    switch (f.kind) {
      case Kind::Text:
        return text(out.*f.text);
      case Kind::Int:
        return integer(out.*f.integer);
      case Kind::Time: {
        std::string_view raw;
        if (!rawString(raw)) return false;
        auto t = parseRFC3339(raw);
        if (!t) return false;
        out.*f.time = *t;
        return true;
      }
    }
    return false;
  }

  void skipSpace() {
    while (p_ < end_ && (*p_ == ' ' || *p_ == '\n' || *p_ == '\r' || *p_ == '\t')) ++p_;
  }

  bool take(char c) {
    if (p_ == end_ || *p_ != static_cast<unsigned char>(c)) return false;
    ++p_;
    return true;
  }

  // A string of printable ASCII without escapes: keys and times.
  bool rawString(std::string_view& out) {
    if (!take('"')) return false;
    const unsigned char* start = p_;
    while (p_ < end_ && *p_ != '"') {
      if (*p_ < 0x20 || *p_ >= 0x80 || *p_ == '\\') return false;
      ++p_;
    }
    if (p_ == end_) return false;
    out = std::string_view(reinterpret_cast<const char*>(start), size_t(p_ - start));
    ++p_;
    return true;
  }

  // A string value with the escapes JSON allows, except UTF-16 surrogates.
  bool text(std::string& out) {
    if (!take('"')) return false;
    out.clear();
    for (;;) {
      const unsigned char* run = p_;
      while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
      out.append(reinterpret_cast<const char*>(run), size_t(p_ - run));
      if (p_ == end_ || *p_ < 0x20) return false;
      if (*p_ == '"') {
        ++p_;
        return true;
      }
      if (*p_ >= 0x80) {
        size_t n = utf8Length(p_, end_);
        if (n == 0) return false;
        out.append(reinterpret_cast<const char*>(p_), n);
        p_ += n;
        continue;
      }
      if (!escape(out)) return false;
    }
  }

  bool escape(std::string& out) {
    if (end_ - p_ < 2) return false;
    const unsigned char c = p_[1];
    p_ += 2;
    switch (c) {
      case '"':
        out += '"';
        return true;
      case '\\':
        out += '\\';
        return true;
      case '/':
        out += '/';
        return true;
      case 'b':
        out += '\b';
        return true;
      case 'f':
        out += '\f';
        return true;
      case 'n':
        out += '\n';
        return true;
      case 'r':
        out += '\r';
        return true;
      case 't':
        out += '\t';
        return true;
      case 'u':
        break;
      default:
        return false;
    }
    if (end_ - p_ < 4) return false;
    uint32_t cp = 0;
    for (int i = 0; i < 4; ++i) {
      int h = hexValue(char(p_[i]));
      if (h < 0) return false;
      cp = cp << 4 | uint32_t(h);
    }
    p_ += 4;
    if (cp >= 0xD800 && cp <= 0xDFFF) return false;
    if (cp < 0x80) {
      out += char(cp);
    } else if (cp < 0x800) {
      out += char(0xC0 | (cp >> 6));
      out += char(0x80 | (cp & 0x3F));
    } else {
      out += char(0xE0 | (cp >> 12));
      out += char(0x80 | ((cp >> 6) & 0x3F));
      out += char(0x80 | (cp & 0x3F));
    }
    return true;
  }

  // A non-negative integer of at most 18 digits, so it always fits; anything else (a sign,
  // a fraction, an exponent, more digits) goes the general way.
  bool integer(int64_t& out) {
    const unsigned char* start = p_;
    if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
    if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
    int64_t v = 0;
    while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
      if (p_ - start == 18) return false;
      v = v * 10 + (*p_++ - '0');
    }
    if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
    out = v;
    return true;
  }

  const unsigned char* p_;
  const unsigned char* end_;
};

}  // namespace

bool decodeSessionRecord(std::string_view text, api::Session& out) {
  out = api::Session{};
  if (PlainReader(text).read(out)) return true;
  auto s = api::decode<api::Session>(text);
  if (!s) return false;
  out = std::move(*s);
  return true;
}

}  // namespace kavel::server
