// "%q" quoting of arbitrary bytes: the quoted text is valid UTF-8 in double quotes, and
// reading its escapes back (\xNN a byte, \uNNNN and \UNNNNNNNN a code point) gives the
// original bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/text.h"

namespace {

// Encodes a code point as one to four UTF-8 bytes; for example 0xE9 gives 0xC0|(0xE9>>6) = 0xC3,
// then 0x80|(0xE9&0x3F) = 0xA9.
void appendUTF8(std::string& out, uint32_t cp) {
  if (cp < 0x80) {
    out += static_cast<char>(cp);
  } else if (cp < 0x800) {
    out += static_cast<char>(0xC0 | (cp >> 6));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += static_cast<char>(0xE0 | (cp >> 12));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (cp >> 18));
    out += static_cast<char>(0x80 | ((cp >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((cp >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (cp & 0x3F));
  }
}

// Reads exactly n hex digits starting at i and leaves i just past them; running out of input or
// meeting a non-hex character gives nullopt, so "4a" yields 0x4A but "4" alone fails.
std::optional<uint32_t> hexDigits(std::string_view s, size_t& i, int n) {
  uint32_t v = 0;
  for (int k = 0; k < n; ++k, ++i) {
    if (i >= s.size()) return std::nullopt;
    int h = kavel::hexValue(s[i]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<uint32_t>(h);
  }
  return v;
}

// Undoes the escapes listed in the comment above; any escape letter outside the switch, or missing
// outer quotes, rejects the whole text, so the fuzzer traps on it.
std::optional<std::string> unquote(std::string_view q) {
  if (q.size() < 2 || q.front() != '"' || q.back() != '"') return std::nullopt;
  std::string_view s = q.substr(1, q.size() - 2);
  std::string out;
  for (size_t i = 0; i < s.size();) {
    char c = s[i++];
    if (c == '"') return std::nullopt;  // an unescaped quote inside
    if (c != '\\') {
      out += c;
      continue;
    }
    // A backslash as the last character has nothing to escape and is rejected.
    if (i >= s.size()) return std::nullopt;
    char e = s[i++];
    switch (e) {
      case 'a': out += '\a'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'v': out += '\v'; break;
      case '\\': out += '\\'; break;
      case '"': out += '"'; break;
      case 'x': {
        auto v = hexDigits(s, i, 2);
        if (!v) return std::nullopt;
        // \xNN restores a raw byte even when it is not valid UTF-8 on its own, which is how
        // arbitrary input bytes come back.
        out += static_cast<char>(*v);
        break;
      }
      case 'u':
      case 'U': {
        auto v = hexDigits(s, i, e == 'u' ? 4 : 8);
        // Surrogates and values above 0x10FFFF are refused because appendUTF8 would turn them into
        // invalid UTF-8.
        if (!v || *v > 0x10FFFF || (*v >= 0xD800 && *v < 0xE000)) return std::nullopt;
        appendUTF8(out, *v);
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view raw(reinterpret_cast<const char*>(data), size);
  const std::string q = kavel::quote(raw);
  // The quoted form must be valid UTF-8 whatever the input bytes are.
  if (!kavel::validUTF8(q)) __builtin_trap();
  auto back = unquote(q);
  if (!back || *back != raw) __builtin_trap();
  (void)kavel::truncateRunes(raw, 5);
  (void)kavel::padRight(raw, 12);
  (void)kavel::trimSpace(raw);
  return 0;
}
