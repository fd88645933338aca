/*
 * Strict UTF-8 decoding and plain encoding of single code points, and case folding built on both.
 * decodeRune is the one decoder; decodeUTF8 only turns its (kRuneError, 1) result into a length of
 * 0. appendFoldedCase decodes, lower-cases through the locale from utf8CTypeLocale and re-encodes
 * with appendUTF8.
 */
#include "platform/utf8.h"

#include <wctype.h>

namespace kavel {

std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[i + k]); };
  const size_t left = s.size() - i;
  const unsigned char c0 = b(0);
  if (c0 < 0x80) return {c0, 1};
  // cont checks k < left first, so a sequence cut off at the end of s is never read past its end.
  auto cont = [&](size_t k) { return k < left && (b(k) & 0xC0) == 0x80; };
  // Leads 0xC0 and 0xC1 are left out because they could only encode values below 0x80; "é", C3 A9,
  // gives 0xE9 with width 2.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return {kRuneError, 1};
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (b(1) & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x0F) << 12) | ((b(1) & 0x3F) << 6) | (b(2) & 0x3F);
    // Rejects overlong forms such as E0 80 80 (value 0) and surrogates such as ED A0 80.
    if (r < 0x800 || (r >= 0xD800 && r <= 0xDFFF)) return {kRuneError, 1};
    return {r, 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return {kRuneError, 1};
    char32_t r = ((c0 & 0x07) << 18) | ((b(1) & 0x3F) << 12) | ((b(2) & 0x3F) << 6) | (b(3) & 0x3F);
    if (r < 0x10000 || r > 0x10FFFF) return {kRuneError, 1};
    return {r, 4};
  }
  return {kRuneError, 1};
}

size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp) {
  auto [r, w] = decodeRune(s, i);
  if (r == kRuneError && w == 1) return 0;
  cp = r;
  return w;
}

void appendUTF8(char32_t cp, std::string& out) {
  if (cp < 0x80) {
    out += char(cp);
  } else if (cp < 0x800) {
    out += char(0xC0 | (cp >> 6));
    out += char(0x80 | (cp & 0x3F));
  } else if (cp < 0x10000) {
    out += char(0xE0 | (cp >> 12));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  } else {
    out += char(0xF0 | (cp >> 18));
    out += char(0x80 | ((cp >> 12) & 0x3F));
    out += char(0x80 | ((cp >> 6) & 0x3F));
    out += char(0x80 | (cp & 0x3F));
  }
}

void appendFoldedCase(std::string_view s, std::string& out, FinalSigma sigma) {
  locale_t loc = utf8CTypeLocale();
  for (size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      // ASCII is folded directly without the locale, so it is lower-cased even when the system has
      // no UTF-8 locale.
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decodeUTF8(s, i, cp);
    if (len == 0) {
      out += s[i];
      ++i;
      continue;
    }
    // The sigma substitution replaces the locale mapping for U+03C2 and needs no locale.
    if (cp == 0x3C2 && sigma == FinalSigma::AsSigma) {
      cp = 0x3C3;
    } else if (loc != locale_t(0)) {
      cp = char32_t(::towlower_l(wint_t(cp), loc));
    }
    appendUTF8(cp, out);
    i += len;
  }
}

std::string foldCase(std::string_view s, FinalSigma sigma) {
  std::string out;
  out.reserve(s.size());
  appendFoldedCase(s, out, sigma);
  return out;
}

locale_t utf8CTypeLocale() {
  // Built once; a locale_t is read-only and may be shared between threads.
  static locale_t loc = [] {
    locale_t l = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    if (l == locale_t(0)) l = ::newlocale(LC_CTYPE_MASK, "C.utf8", locale_t(0));
    return l;
  }();
  return loc;
}

}  // namespace kavel
