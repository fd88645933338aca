/*
 * Text helpers that walk UTF-8 code point by code point through decodeRune, which turns each byte
 * of an invalid sequence into (kRuneError, 1). A width of 1 is how every function here tells a bad
 * byte from a real U+FFFD, which decodes with width 3. quote, runeCount, truncateRunes, trimSpace
 * and validUTF8 step by the width decodeRune returns, so counts and cuts never split a valid
 * sequence. trim, hexDecode, toLower, split and join work on single ASCII bytes.
 */
#include "platform/text.h"

#include <cstdint>

#include "platform/utf8.h"

namespace kavel {

namespace {

// Whether a code point is printable: one of the letters, marks,
// numbers, punctuation, symbols and the ASCII space. Without the full Unicode tables this
// rejects the categories that matter in practice: controls, format characters, separators,
// spaces other than U+0020, private use, surrogates and non-characters.
bool isPrint(char32_t r) {
  if (r < 0x20 || r == 0x7F) return false;
  if (r < 0x7F) return true;
  if (r >= 0x80 && r <= 0xA0) return false;  // C1 controls and no-break space
  if (r == 0xAD) return false;               // soft hyphen
  if (r == 0x61C || r == 0x6DD || r == 0x70F || r == 0x180E) return false;
  if (r == 0x1680) return false;
  if (r >= 0x2000 && r <= 0x200F) return false;  // spaces, zero-width and direction marks
  if (r >= 0x2028 && r <= 0x202F) return false;  // separators, embeddings, narrow space
  if (r >= 0x205F && r <= 0x206F) return false;
  if (r == 0x3000) return false;
  if (r >= 0xD800 && r <= 0xF8FF) return false;  // surrogates and private use
  if (r >= 0xFDD0 && r <= 0xFDEF) return false;
  if (r == 0xFEFF) return false;
  if (r >= 0xFFF9 && r <= 0xFFFB) return false;
  if ((r & 0xFFFE) == 0xFFFE) return false;  // U+xxFFFE and U+xxFFFF
  if (r >= 0x110BD && r <= 0x110BD) return false;
  if (r >= 0x1D173 && r <= 0x1D17A) return false;
  if (r >= 0xE0000) return false;  // tags, variation selectors supplement, private planes
  return true;
}

// Writes the low 4*digits bits of v as lower-case hex, most significant digit first: v = 0x7F with
// digits 2 gives "7f". Higher bits are dropped, so callers pick enough digits for the value.
void appendHex(std::string& out, uint32_t v, int digits) {
  static const char* kHex = "0123456789abcdef";
  for (int k = digits - 1; k >= 0; --k) out.push_back(kHex[(v >> (4 * k)) & 0xF]);
}

bool isSpaceRune(char32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

}  // namespace

std::string quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back('"');
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    // Only a width-1 kRuneError is a bad byte; it is written as \x and that raw byte, so the byte
    // 0xFF becomes \xff and the quoted text is valid UTF-8.
    if (r == kRuneError && w == 1) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
      i += w;
      continue;
    }
    if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (isPrint(r)) {
      // Printable code points are copied as their original w bytes, so U+1F600 stays four bytes.
      out.append(s.substr(i, w));
    } else {
      switch (r) {
        case '\a':
          out += "\\a";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\v':
          out += "\\v";
          break;
        default:
          if (r < ' ' || r == 0x7F) {
            out += "\\x";
            appendHex(out, r, 2);
          } else if (r < 0x10000) {
            out += "\\u";
            appendHex(out, r, 4);
          } else {
            out += "\\U";
            appendHex(out, r, 8);
          }
      }
    }
    i += w;
  }
  out.push_back('"');
  return out;
}

size_t runeCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); ++n) i += decodeRune(s, i).second;
  return n;
}

std::string truncateRunes(std::string_view s, size_t n) {
  size_t i = 0;
  // Stops after n code points or at the end of s; n = 0 gives an empty string, and a bad byte
  // counts as one code point.
  for (size_t k = 0; k < n && i < s.size(); ++k) i += decodeRune(s, i).second;
  return std::string(s.substr(0, i));
}

std::string padRight(std::string_view s, size_t n) {
  std::string out(s);
  const size_t count = runeCount(s);
  // A string already n code points long or longer comes back unchanged, never cut.
  if (count < n) out.append(n - count, ' ');
  return out;
}

std::string trimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    auto [r, w] = decodeRune(s, start);
    // A bad byte decodes as U+FFFD, which is not a space, so it ends the leading run.
    if (!isSpaceRune(r)) break;
    start += w;
  }
  // Walk forward recording where the last non-space rune ends, so multi-byte spaces at the
  // end are found without decoding backwards.
  size_t end = start;
  for (size_t i = start; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    i += w;
    if (!isSpaceRune(r) || (r == kRuneError && w == 1)) end = i;
  }
  return std::string(s.substr(start, end - start));
}

std::string_view trim(std::string_view s, std::string_view bytes) {
  size_t start = s.find_first_not_of(bytes);
  // Input made only of trimmed bytes, or empty, gives an empty view; otherwise the view points
  // into s, so s must outlive it.
  if (start == std::string_view::npos) return {};
  return s.substr(start, s.find_last_not_of(bytes) - start + 1);
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::string> hexDecode(std::string_view hex) {
  if (hex.size() % 2 != 0) return std::nullopt;
  std::string out;
  out.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int hi = hexValue(hex[i]), lo = hexValue(hex[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    // Two digits make one byte, high nibble first: "4a" gives 0x4A. A bad digit in any pair fails
    // the whole input.
    out.push_back(static_cast<char>(hi << 4 | lo));
  }
  return out;
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

std::vector<std::string> split(std::string_view s, char sep) {
  std::vector<std::string> parts;
  size_t start = 0;
  for (;;) {
    // Every separator ends a part, so "a,,b" gives {"a", "", "b"} and "a," gives {"a", ""}.
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.emplace_back(s.substr(start));
      return parts;
    }
    parts.emplace_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

std::string join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) {
    if (i > 0) out.append(sep);
    out.append(parts[i]);
  }
  return out;
}

bool validUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    auto [r, w] = decodeRune(s, i);
    if (r == kRuneError && w == 1) return false;
    i += w;
  }
  return true;
}

std::string replaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 16);
  char32_t cp;
  for (size_t i = 0; i < s.size();) {
    // Valid sequences are copied byte for byte, and each bad byte becomes its own U+FFFD, so the
    // first two bytes of a three-byte sequence turn into two replacement characters.
    if (size_t len = decodeUTF8(s, i, cp); len > 0) {
      out.append(s.substr(i, len));
      i += len;
    } else {
      appendUTF8(kRuneError, out);
      ++i;
    }
  }
  return out;
}

}  // namespace kavel
