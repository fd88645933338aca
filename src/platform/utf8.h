// UTF-8 decoding and encoding of single code points, and the C library's UTF-8 character
// classes, shared by every module that walks text code point by code point. Thread-safe.
#pragma once

#include <locale.h>

#include <string>
#include <string_view>
#include <utility>

namespace kavel {

inline constexpr char32_t kRuneError = 0xFFFD;

// Decodes one code point at s[i] (i < s.size()): an invalid or truncated sequence, an
// overlong form, a surrogate or a value past U+10FFFF yields (kRuneError, 1).
std::pair<char32_t, size_t> decodeRune(std::string_view s, size_t i);

// Decodes one code point at s[i] into cp; returns its length, or 0 for an invalid sequence
// (cp is then left as it was).
size_t decodeUTF8(std::string_view s, size_t i, char32_t& cp);

// Appends the UTF-8 form of a valid code point.
void appendUTF8(char32_t cp, std::string& out);

// The C.UTF-8 character-class locale for the wide-character functions (towlower_l, ...), or
// (locale_t)0 when the system has none.
locale_t utf8CTypeLocale();

}  // namespace kavel
