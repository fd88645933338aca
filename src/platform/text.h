// Text helpers that count in characters (UTF-8 code points), not bytes, and quoting ("%q").
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kavel {

// The text in double quotes with \" \\ \a \b \f \n \r \t \v escapes; other unprintable
// characters as \xNN (bytes of invalid UTF-8), \uNNNN or \UNNNNNNNN.
std::string quote(std::string_view s);

// Number of code points; each byte of an invalid sequence counts as one.
size_t runeCount(std::string_view s);
// "%.Ns": at most n code points.
std::string truncateRunes(std::string_view s, size_t n);
// A server session id as output lines show it: its first 8 characters (the whole id when
// shorter).
inline std::string shortID(std::string_view id) { return truncateRunes(id, 8); }
// "%-Ns": padded with spaces on the right to n code points.
std::string padRight(std::string_view s, size_t n);

std::string trimSpace(std::string_view s);  // without Unicode White_Space at either end
// s without the given ASCII bytes at either end; by default spaces and tabs, the optional
// white space of HTTP and MIME headers.
std::string_view trim(std::string_view s, std::string_view bytes = " \t");
// The value of one hexadecimal digit of either case; -1 for any other character.
int hexValue(char c);
// The bytes that hexadecimal text of either case stands for; nullopt for an odd length or a
// character that is not a hexadecimal digit.
std::optional<std::string> hexDecode(std::string_view hex);
std::string toLower(std::string_view s);                       // ASCII
std::vector<std::string> split(std::string_view s, char sep);  // "" → {""}
std::string join(const std::vector<std::string>& parts, std::string_view sep);
bool validUTF8(std::string_view s);
// The text with every byte outside a valid UTF-8 sequence replaced by U+FFFD.
std::string replaceInvalidUTF8(std::string_view s);

}  // namespace kavel
