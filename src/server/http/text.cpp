/*
 * Holds the text helpers of the HTTP layer: token characters, percent-decoding, query parsing,
 * HTTP dates and media types. Date parsing tries three formats one after another, each with a
 * fresh DateScanner whose steps consume the text only when they succeed. Each format must use up
 * the whole text before makeTime checks the fields against the calendar.
 */
#include "server/http/text.h"

#include <array>
#include <cstring>
#include <ctime>

#include "platform/text.h"

namespace kavel::server {
namespace {

// Indexed by weekday::c_encoding, where 0 is Sunday. kMonths is indexed by month minus 1.
constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                 "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// A small cursor over a date text; each step consumes what it matched.
struct DateScanner {
  std::string_view s;

  // On a mismatch s is left untouched, so a failed step consumes nothing.
  bool lit(std::string_view want) {
    if (s.substr(0, want.size()) != want) return false;
    s.remove_prefix(want.size());
    return true;
  }
  // Exactly n digits.
  bool digits(int n, int& out) {
    // On failure s is not advanced, but out may already hold a partial value.
    if (s.size() < static_cast<size_t>(n)) return false;
    out = 0;
    for (int i = 0; i < n; ++i) {
      if (s[i] < '0' || s[i] > '9') return false;
      out = out * 10 + (s[i] - '0');
    }
    s.remove_prefix(n);
    return true;
  }
  bool month(int& out) {
    // Months are tried in order, and the result is 1-based: "Nov" gives 11.
    for (int i = 0; i < 12; ++i) {
      if (lit(kMonths[i])) {
        out = i + 1;
        return true;
      }
    }
    return false;
  }
  bool clock(int& h, int& m, int& sec) {
    return digits(2, h) && lit(":") && digits(2, m) && lit(":") && digits(2, sec);
  }
  // Skips a day name ending at the given separator.
  bool dayName(char sep) {
    // The name itself is not checked, only that at least three characters come before sep.
    // "Sunday," and "Sun," both pass.
    auto pos = s.find(sep);
    if (pos == std::string_view::npos || pos < 3) return false;
    s.remove_prefix(pos + 1);
    return true;
  }
};

std::optional<Time> makeTime(int year, int mon, int day, int h, int m, int sec) {
  using namespace std::chrono;
  // A seconds value of 60 is admitted, which carries into the next minute. year_month_day::ok
  // rejects days that do not exist, such as February 30.
  if (mon < 1 || mon > 12 || h > 23 || m > 59 || sec > 60) return std::nullopt;
  year_month_day ymd{std::chrono::year(year), std::chrono::month(mon), std::chrono::day(day)};
  if (!ymd.ok()) return std::nullopt;
  return Time(sys_days(ymd)) + hours(h) + minutes(m) + seconds(sec);
}

}  // namespace

bool isTokenChar(unsigned char c) {
  // Controls, space, DEL and every byte from 0x80 up are rejected, as well as the separators in
  // the list.
  if (c <= ' ' || c >= 0x7f) return false;
  return std::strchr("()<>@,;:\\\"/[]?={}", c) == nullptr;
}

Result<std::string> percentDecode(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // Two characters must follow "%": "%4" at the end fails, while "%41" gives "A".
      if (i + 2 >= s.size()) {
        return fail(ErrorKind::Invalid, "invalid URL escape {}", quote(s.substr(i)));
      }
      int hi = hexValue(s[i + 1]), lo = hexValue(s[i + 2]);
      if (hi < 0 || lo < 0) {
        return fail(ErrorKind::Invalid, "invalid URL escape {}", quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hi * 16 + lo));
      i += 2;
    } else if (c == '+' && query) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::vector<std::pair<std::string, std::string>> parseQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> out;
  while (!raw.empty()) {
    auto amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view{} : raw.substr(amp + 1);
    // Empty pairs (from "a=1&&b=2") and pairs containing ';' are skipped. A key without "=" gets
    // an empty value.
    if (pair.empty() || pair.find(';') != std::string_view::npos) continue;
    auto eq = pair.find('=');
    auto key = percentDecode(pair.substr(0, eq), true);
    auto value = percentDecode(eq == std::string_view::npos ? "" : pair.substr(eq + 1), true);
    // A pair that fails to decode is dropped without error: "a=1&b&c=%zz" gives (a,"1") and
    // (b,""). Order and duplicate keys are kept.
    if (!key || !value) continue;
    out.emplace_back(std::move(*key), std::move(*value));
  }
  return out;
}

std::string formatHTTPDate(Time t) {
  using namespace std::chrono;
  // Fractions of a second are dropped. floor rounds toward the past, so times before the epoch
  // still land on the right day.
  auto secs = floor<seconds>(t);
  auto days = floor<std::chrono::days>(secs);
  year_month_day ymd{days};
  hh_mm_ss hms{secs - days};
  weekday wd{days};
  return fmt::format("{}, {:02d} {} {:04d} {:02d}:{:02d}:{:02d} GMT", kDays[wd.c_encoding()],
                     static_cast<unsigned>(ymd.day()),
                     kMonths[static_cast<unsigned>(ymd.month()) - 1], static_cast<int>(ymd.year()),
                     hms.hours().count(), hms.minutes().count(), hms.seconds().count());
}

std::optional<Time> parseHTTPDate(std::string_view text) {
  int day = 0, mon = 0, year = 0, h = 0, m = 0, sec = 0;
  // IMF-fixdate: "Sun, 06 Nov 1994 08:49:37 GMT"
  {
    DateScanner d{text};
    if (d.dayName(',') && d.lit(" ") && d.digits(2, day) && d.lit(" ") && d.month(mon) &&
        d.lit(" ") && d.digits(4, year) && d.lit(" ") && d.clock(h, m, sec) && d.lit(" GMT") &&
        d.s.empty()) {
      return makeTime(year, mon, day, h, m, sec);
    }
  }
  // RFC 850: "Sunday, 06-Nov-94 08:49:37 GMT"
  {
    DateScanner d{text};
    if (d.dayName(',') && d.lit(" ") && d.digits(2, day) && d.lit("-") && d.month(mon) &&
        d.lit("-") && d.digits(2, year) && d.lit(" ") && d.clock(h, m, sec) && d.lit(" GMT") &&
        d.s.empty()) {
      // Two-digit years 00 to 68 are read as 2000 to 2068, and 69 to 99 as 1969 to 1999: "94"
      // gives 1994.
      year += year < 69 ? 2000 : 1900;
      return makeTime(year, mon, day, h, m, sec);
    }
  }
  // asctime: "Sun Nov  6 08:49:37 1994"
  {
    DateScanner d{text};
    if (d.dayName(' ') && d.month(mon) && d.lit(" ")) {
      // asctime pads a one-digit day with a space: "Nov  6" has a second space and one digit,
      // while "Nov 16" has two digits.
      bool dayOk = d.lit(" ") ? d.digits(1, day) : d.digits(2, day);
      if (dayOk && d.lit(" ") && d.clock(h, m, sec) && d.lit(" ") && d.digits(4, year) &&
          d.s.empty()) {
        return makeTime(year, mon, day, h, m, sec);
      }
    }
  }
  return std::nullopt;
}

Result<MediaType> parseMediaType(std::string_view s) {
  MediaType mt;
  auto semi = s.find(';');
  std::string_view type = trim(s.substr(0, semi));
  if (type.empty()) return fail(ErrorKind::Invalid, "mime: no media type");
  auto slash = type.find('/');
  auto tokenOk = [](std::string_view t) {
    if (t.empty()) return false;
    for (unsigned char c : t) {
      if (!isTokenChar(c)) return false;
    }
    return true;
  };
  // A type with no "/" is accepted, and only the part before any slash has to be a token here.
  if (!tokenOk(type.substr(0, slash))) return fail(ErrorKind::Invalid, "mime: no media type");
  if (slash != std::string_view::npos) {
    std::string_view sub = type.substr(slash + 1);
    if (sub.empty()) return fail(ErrorKind::Invalid, "mime: expected token after slash");
    if (!tokenOk(sub)) {
      return fail(ErrorKind::Invalid, "mime: unexpected content after media subtype");
    }
  }
  // The type is lowercased. Parameter names below are lowercased too, while values keep their
  // case.
  mt.type = toLower(type);

  std::string_view rest = semi == std::string_view::npos ? std::string_view{} : s.substr(semi);
  while (true) {
    rest = trim(rest);
    if (rest.empty()) break;
    if (rest.front() != ';') return fail(ErrorKind::Invalid, "mime: invalid media parameter");
    rest.remove_prefix(1);
    rest = trim(rest);
    if (rest.empty()) break;  // a trailing ";" is tolerated
    size_t i = 0;
    while (i < rest.size() && isTokenChar(static_cast<unsigned char>(rest[i]))) ++i;
    // "=" must come directly after the name, so "charset =utf-8" is refused.
    if (i == 0 || i >= rest.size() || rest[i] != '=') {
      return fail(ErrorKind::Invalid, "mime: invalid media parameter");
    }
    std::string name = toLower(rest.substr(0, i));
    rest.remove_prefix(i + 1);
    std::string value;
    if (!rest.empty() && rest.front() == '"') {
      size_t j = 1;
      bool closed = false;
      for (; j < rest.size(); ++j) {
        // Inside quotes, a backslash makes the next character literal: "a\"b" gives a"b.
        if (rest[j] == '\\' && j + 1 < rest.size()) {
          value.push_back(rest[++j]);
        } else if (rest[j] == '"') {
          closed = true;
          break;
        } else {
          value.push_back(rest[j]);
        }
      }
      if (!closed) return fail(ErrorKind::Invalid, "mime: invalid media parameter");
      rest.remove_prefix(j + 1);
    } else {
      size_t j = 0;
      while (j < rest.size() && isTokenChar(static_cast<unsigned char>(rest[j]))) ++j;
      if (j == 0) return fail(ErrorKind::Invalid, "mime: invalid media parameter");
      value = std::string(rest.substr(0, j));
      rest.remove_prefix(j);
    }
    // The same name twice is an error, whatever its case was in the text, because names are
    // compared after lowercasing.
    if (mt.params.contains(name)) {
      return fail(ErrorKind::Invalid, "mime: duplicate parameter name");
    }
    mt.params.emplace(std::move(name), std::move(value));
  }
  return mt;
}

}  // namespace kavel::server
