/*
 * Implements PlainJson's readers that live out of line. Each one advances p_ over a single token
 * and returns false as soon as the bytes leave the plain form. On that failure p_ can be left in
 * the middle of a token, and the callers shown then hand the whole text to the general decoder.
 */
#include "api/plain_json.h"

#include "platform/text.h"
#include "platform/utf8.h"

namespace kavel::api {

// The view points into the reader's text, so it is valid only while that text lives. Escapes and
// non-ASCII bytes are refused, which keeps the raw bytes equal to the decoded string.
bool PlainJson::rawString(std::string_view& out) {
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

bool PlainJson::text(std::string& out) {
  if (!take('"')) return false;
  out.clear();
  for (;;) {
    const unsigned char* run = p_;
    while (p_ < end_ && *p_ >= 0x20 && *p_ < 0x80 && *p_ != '"' && *p_ != '\\') ++p_;
    out.append(reinterpret_cast<const char*>(run), size_t(p_ - run));
    // The end of the text, or a control byte, before the closing quote fails.
    if (p_ == end_ || *p_ < 0x20) return false;
    if (*p_ == '"') {
      ++p_;
      return true;
    }
    // decodeUTF8 checks a multi-byte character and the bytes are then copied unchanged; n == 0
    // means invalid UTF-8, which the general decoder repairs.
    if (*p_ >= 0x80) {
      char32_t cp;
      size_t n =
          decodeUTF8(std::string_view(reinterpret_cast<const char*>(p_), size_t(end_ - p_)), 0, cp);
      if (n == 0) return false;
      out.append(reinterpret_cast<const char*>(p_), n);
      p_ += n;
      continue;
    }
    if (!escape(out)) return false;
  }
}

// Called with p_ at the backslash; p_[1] is the escape letter.
bool PlainJson::escape(std::string& out) {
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
  appendUTF8(cp, out);
  return true;
}

bool PlainJson::integer(int64_t& out) {
  const unsigned char* start = p_;
  if (p_ == end_ || *p_ < '0' || *p_ > '9') return false;
  // A leading zero followed by a digit, as in "012", is not valid JSON.
  if (*p_ == '0' && p_ + 1 < end_ && p_[1] >= '0' && p_[1] <= '9') return false;
  int64_t v = 0;
  while (p_ < end_ && *p_ >= '0' && *p_ <= '9') {
    // This stops before a 19th digit. At most 18 nines is 999999999999999999, which is below the
    // int64_t limit of about 9.22e18, so v never overflows.
    if (p_ - start == 18) return false;
    v = v * 10 + (*p_++ - '0');
  }
  // A fraction or exponent fails instead of being read as its integer part.
  if (p_ < end_ && (*p_ == '.' || *p_ == 'e' || *p_ == 'E')) return false;
  out = v;
  return true;
}

}  // namespace kavel::api
