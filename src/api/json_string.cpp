#include "api/json_string.h"

#include "platform/text.h"

namespace kavel::api {

namespace {

// Bytes copied as they are: printable ASCII other than the escaped few, and every byte of
// a multi-byte character except the lead byte of U+2028 and U+2029.
bool plain(unsigned char c) {
  if (c >= 0x80) return c != 0xE2;
  return c >= 0x20 && c != '"' && c != '\\' && c != '<' && c != '>' && c != '&';
}

// Writes the character at s[i], one plain() refused, and moves i past it.
void escape(std::string& out, std::string_view s, size_t& i) {
  const auto c = static_cast<unsigned char>(s[i++]);
  switch (c) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '<':
      out += "\\u003c";
      return;
    case '>':
      out += "\\u003e";
      return;
    case '&':
      out += "\\u0026";
      return;
    default:
      break;
  }
  if (c < 0x20) {
    static constexpr char kHex[] = "0123456789abcdef";
    out += "\\u00";
    out += kHex[c >> 4];
    out += kHex[c & 15];
  } else if (i + 1 < s.size() && s[i] == '\x80' && (s[i + 1] == '\xA8' || s[i + 1] == '\xA9')) {
    // U+2028 and U+2029 end a line in JavaScript.
    out += s[i + 1] == '\xA8' ? "\\u2028" : "\\u2029";
    i += 2;
  } else {
    out += char(c);  // the lead byte of another character
  }
}

}  // namespace

bool appendJsonString(std::string& out, std::string_view s) {
  if (!validUTF8(s)) return false;
  out += '"';
  for (size_t i = 0; i < s.size();) {
    const size_t run = i;
    while (i < s.size() && plain(static_cast<unsigned char>(s[i]))) ++i;
    out.append(s.data() + run, i - run);
    if (i == s.size()) break;
    escape(out, s, i);
  }
  out += '"';
  return true;
}

}  // namespace kavel::api
