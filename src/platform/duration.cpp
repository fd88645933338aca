/*
 * Converts between text and nanosecond Durations. parseDuration reads the text one number-and-unit
 * group at a time, scales each group into nanoseconds with overflow checks against kLimit and sums
 * the groups. formatDuration peels digits off the low end, putting the fraction, then seconds,
 * minutes and hours in front of what is built so far. The unit constants are nanosecond counts and
 * serve both directions.
 */
#include "platform/duration.h"

#include <cstdint>
#include <utility>

#include "platform/text.h"

namespace kavel {

namespace {

constexpr uint64_t kNs = 1;
constexpr uint64_t kUs = 1000 * kNs;
constexpr uint64_t kMs = 1000 * kUs;
constexpr uint64_t kSec = 1000 * kMs;
constexpr uint64_t kMin = 60 * kSec;
constexpr uint64_t kHour = 60 * kMin;
// 2^63 is one more than INT64_MAX. A sum may reach it so that -2^63 can be returned, and a
// positive result that large is rejected at the end.
constexpr uint64_t kLimit = uint64_t{1} << 63;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Returns the unit in nanoseconds, or 0 for an unknown unit, which the caller reports as an error.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return kNs;
  if (u == "us" || u == "\xC2\xB5s" || u == "\xCE\xBCs") return kUs;  // µ (micro sign, mu)
  if (u == "ms") return kMs;
  if (u == "s") return kSec;
  if (u == "m") return kMin;
  if (u == "h") return kHour;
  return 0;
}

// Writes v / 10^prec with the fraction up to its last non-zero digit, in front of buf.
// Returns v / 10^prec.
uint64_t prependFrac(std::string& buf, uint64_t v, int prec) {
  // Trailing zero digits are skipped until the first non-zero one. For example, v=1500 with prec=3
  // writes ".5" and returns 1.
  bool print = false;
  std::string frac;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) frac.insert(frac.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  if (print) buf.insert(0, "." + frac);
  return v;
}

void prependInt(std::string& buf, uint64_t v) { buf.insert(0, std::to_string(v)); }

}  // namespace

Result<Duration> parseDuration(std::string_view text) {
  auto invalid = [&] { return fail(ErrorKind::Invalid, "time: invalid duration {}", quote(text)); };
  std::string_view s = text;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // A bare "0", signed or not, is the only number accepted without a unit.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalid();
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || isDigit(s[0]))) return invalid();
    // Integer part; an overflow is invalid.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && isDigit(s[i]); ++i) {
      // Checked before multiplying, so v*10 cannot wrap around.
      if (v > (kLimit - 1) / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kLimit) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what 64 bits can hold are dropped, without rounding.
    uint64_t f = 0;
    // scale is ten to the power of the number of fraction digits kept: ".25" gives f=25 and
    // scale=100.
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && isDigit(s[j]); ++j) {
        if (overflow) continue;
        // Once f would grow past 63 bits, the remaining digits are still consumed but ignored.
        if (f > (UINT64_MAX >> 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kLimit) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    // A "." with no digit on either side is invalid.
    if (!pre && !post) return invalid();
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !isDigit(s[k])) ++k;
    if (k == 0) {
      return fail(ErrorKind::Invalid, "time: missing unit in duration {}", quote(text));
    }
    std::string_view u = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit = unitOf(u);
    if (unit == 0) {
      return fail(ErrorKind::Invalid, "time: unknown unit {} in duration {}", quote(u),
                  quote(text));
    }
    if (v > kLimit / unit) return invalid();
    v *= unit;
    if (f > 0) {
      // Example for "1.5s": v is 1e9 after scaling, f=5 and scale=10, so this adds 5*(1e9/10)=5e8,
      // giving 1.5e9 ns.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kLimit) return invalid();
    }
    total += v;
    if (total > kLimit) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(-total));  // -2^63 fits exactly
  if (total > kLimit - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

std::string formatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  // Negating in unsigned arithmetic also covers INT64_MIN, whose magnitude has no int64 form.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(n) : static_cast<uint64_t>(n);
  std::string buf;
  if (u < kSec) {
    // Below a second the largest fitting small unit is used: "1.5µs", "500ms".
    int prec;
    // 1500 ns is at least kUs and below kMs, so prec=3 and the text is 1.5 followed by the
    // microsecond unit.
    if (u < kUs) {
      prec = 0;
      buf = "ns";
    } else if (u < kMs) {
      prec = 3;
      buf = "\xC2\xB5s";
    } else {
      prec = 6;
      buf = "ms";
    }
    u = prependFrac(buf, u, prec);
    prependInt(buf, u);
  } else {
    buf = "s";
    // Example: 5400.5e9 ns leaves ".5" and u=5400. Then 5400%60 gives "0.5s", 90%60 gives "30m",
    // and the remaining 1 gives "1h", for "1h30m0.5s".
    u = prependFrac(buf, u, 9);
    prependInt(buf, u % 60);
    u /= 60;
    if (u > 0) {
      buf.insert(0, "m");
      prependInt(buf, u % 60);
      u /= 60;
      if (u > 0) {
        buf.insert(0, "h");
        prependInt(buf, u);
      }
    }
  }
  if (neg) buf.insert(0, "-");
  return buf;
}

}  // namespace kavel
