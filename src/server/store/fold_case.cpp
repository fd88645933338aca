/*
 * Lower-cases ASCII bytes directly and other text by decoded code point, re-encoding each folded
 * code point into a new string.
 */
#include "server/store/fold_case.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "platform/utf8.h"

namespace kavel::server {

namespace {}  // namespace

std::string foldCase(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  locale_t loc = utf8CTypeLocale();
  for (size_t i = 0; i < s.size();) {
    uint8_t c = uint8_t(s[i]);
    if (c < 0x80) {
      out += (c >= 'A' && c <= 'Z') ? char(c + 32) : char(c);
      ++i;
      continue;
    }
    char32_t cp;
    size_t len = decodeUTF8(s, i, cp);
    // An invalid sequence, where decodeUTF8 returns 0, copies one byte unchanged and resumes at
    // the next.
    if (len == 0) {
      out += s[i];
      ++i;
      continue;
    }
    if (loc != locale_t(0)) cp = char32_t(::towlower_l(wint_t(cp), loc));
    appendUTF8(cp, out);
    i += len;
  }
  return out;
}

}  // namespace kavel::server
