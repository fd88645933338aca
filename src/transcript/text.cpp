/*
 * Text helpers for the decoders: checking UTF-8, guessing whether bytes are binary, and turning
 * record times into RFC 3339. sequenceAt is the one UTF-8 check behind both replaceInvalidUtf8 and
 * looksBinary.
 */
#include <cmath>

#include "platform/timefmt.h"
#include "transcript/decoder.h"

namespace kavel::transcript {
namespace {

// Length of the valid UTF-8 sequence starting at s[i], or 0 when none starts there.
size_t sequenceAt(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) return 1;
  size_t n = 0;
  // lo and hi bound the second byte. This rejects overlong forms (E0 below A0, F0 below 90),
  // UTF-16 surrogates (ED above 9F) and code points past U+10FFFF (F4 above 8F).
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    return 0;
  }
  if (i + n > s.size()) return 0;
  if (b(i + 1) < lo || b(i + 1) > hi) return 0;
  for (size_t k = 2; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return 0;
  }
  return n;
}

}  // namespace

std::string replaceInvalidUtf8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    size_t n = sequenceAt(s, i);
    // Each invalid byte becomes its own U+FFFD, so a truncated E2 82 at the end gives two
    // replacement characters.
    if (n == 0) {
      out += "\xEF\xBF\xBD";
      ++i;
    } else {
      out.append(s.substr(i, n));
      i += n;
    }
  }
  return out;
}

bool looksBinary(std::string_view head) {
  if (head.find('\0') != std::string_view::npos) return true;
  size_t odd = 0;
  for (size_t i = 0; i < head.size();) {
    unsigned char c = static_cast<unsigned char>(head[i]);
    if (c < 0x80) {
      if (c < 0x20 && c != '\n' && c != '\r' && c != '\t' && c != '\f' && c != 0x1b) ++odd;
      ++i;
      continue;
    }
    size_t n = sequenceAt(head, i);
    if (n == 0) {
      // A sequence cut at the end of the sample is not evidence.
      if (head.size() - i < 4) break;
      ++odd;
      n = 1;
    }
    i += n;
  }
  // The head counts as binary when more than a tenth of it is odd: in 100 bytes, 11 stray control
  // bytes suffice but 10 do not.
  return odd * 10 > head.size();
}

std::string normalizeTime(std::string_view text) {
  if (text.empty()) return {};
  auto t = parseRFC3339(text);
  if (!t) return {};
  return formatRFC3339(*t);
}

std::string timeFromEpoch(double value) {
  if (!std::isfinite(value) || value <= 0 || value > 1e17) return {};
  // Seconds until the year 5138, milliseconds after: the agents write one or the other.
  double ms = value < 1e11 ? value * 1000 : value;
  auto t = Time(std::chrono::milliseconds(static_cast<int64_t>(ms)));
  return formatRFC3339(t);
}

}  // namespace kavel::transcript
