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

// How foldCase treats the final sigma (U+03C2): as the letter it is, or as the sigma
// (U+03C3) it is a form of, so that a word matches whatever its position.
enum class FinalSigma { Keep, AsSigma };

// Appends s lower-cased code point by code point with the C.UTF-8 locale's simple case
// mapping (ASCII only when the system has no such locale); bytes outside valid UTF-8 are
// copied unchanged.
void appendFoldedCase(std::string_view s, std::string& out, FinalSigma sigma = FinalSigma::Keep);
std::string foldCase(std::string_view s, FinalSigma sigma = FinalSigma::Keep);

// The C.UTF-8 character-class locale for the wide-character functions (towlower_l, ...), or
// (locale_t)0 when the system has none.
locale_t utf8CTypeLocale();

}  // namespace kavel
