#include "platform/timefmt.h"

#include <gtest/gtest.h>
#include <time.h>

#include <cstdlib>

#include "platform/duration.h"

namespace kavel {
namespace {

using namespace std::chrono;

Time at(int y, unsigned m, unsigned d, int hh = 0, int mm = 0, int ss = 0, int64_t ns = 0) {
  return Time(sys_days(year(y) / month(m) / day(d)).time_since_epoch() + hours(hh) + minutes(mm) +
              seconds(ss) + nanoseconds(ns));
}

// Switches the process's local zone for one test (a POSIX TZ text needs no zone database).
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    if (const char* old = std::getenv("TZ")) saved_ = old, had_ = true;
    setenv("TZ", tz, 1);
    tzset();
  }
  ~LocalZone() {
    if (had_) {
      setenv("TZ", saved_.c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  std::string saved_;
  bool had_ = false;
};

TEST(RFC3339, FormatsShortestFraction) {
  EXPECT_EQ(formatRFC3339(at(2025, 3, 7, 14, 5, 9)), "2025-03-07T14:05:09Z");
  EXPECT_EQ(formatRFC3339(at(2025, 3, 7, 14, 5, 9, 500000000)), "2025-03-07T14:05:09.5Z");
  EXPECT_EQ(formatRFC3339(at(2025, 3, 7, 14, 5, 9, 120)), "2025-03-07T14:05:09.00000012Z");
  EXPECT_EQ(formatRFC3339(at(1969, 12, 31, 23, 59, 59, 999999999)),
            "1969-12-31T23:59:59.999999999Z");
  EXPECT_EQ(formatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
}

TEST(RFC3339, ParsesOffsetsAndFractions) {
  struct Case {
    const char* in;
    Time want;
  };
  const Case cases[] = {
      {"2025-03-07T14:05:09Z", at(2025, 3, 7, 14, 5, 9)},
      {"2025-03-07T14:05:09.5Z", at(2025, 3, 7, 14, 5, 9, 500000000)},
      {"2025-03-07T14:05:09.123456789Z", at(2025, 3, 7, 14, 5, 9, 123456789)},
      {"2025-03-07T15:35:09+01:30", at(2025, 3, 7, 14, 5, 9)},
      {"2025-03-06T23:05:09-15:00", at(2025, 3, 7, 14, 5, 9)},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29)},
      {"0001-01-01T00:00:00Z", kZeroTime},
      {"0001-01-01T01:00:00+01:00", kZeroTime},
  };
  for (const auto& c : cases) {
    auto t = parseRFC3339(c.in);
    ASSERT_TRUE(t) << c.in << ": " << t.error().message();
    EXPECT_EQ(*t, c.want) << c.in;
  }
}

TEST(RFC3339, RejectsMalformedAndOutOfRange) {
  const char* bad[] = {
      "",
      "2025-03-07",
      "2025-03-07 14:05:09Z",
      "2025-03-07T14:05:09",
      "2025-03-07T14:05:09.Z",
      "2025-03-07T14:05:09.1234567890Z",
      "2025-13-07T14:05:09Z",
      "2025-02-29T14:05:09Z",
      "2025-03-07T24:00:00Z",
      "2025-03-07T14:60:00Z",
      "2025-03-07T14:05:60Z",
      "2025-03-07T14:05:09+0100",
      "2025-03-07T14:05:09+24:00",
      "2025-3-07T14:05:09Z",
      "1000-01-01T00:00:00Z",  // outside what a nanosecond clock holds
  };
  for (const char* in : bad) {
    auto t = parseRFC3339(in);
    EXPECT_FALSE(t) << in;
    if (!t) {
      EXPECT_TRUE(t.error().is(ErrorKind::Invalid));
    }
  }
}

TEST(RFC3339, RoundTrips) {
  for (Time t : {at(2025, 1, 1), at(2001, 9, 9, 1, 46, 40, 1), at(1970, 1, 1), kZeroTime}) {
    auto back = parseRFC3339(formatRFC3339(t));
    ASSERT_TRUE(back);
    EXPECT_EQ(*back, t);
  }
}

TEST(LocalFormats, UseTheMachineZone) {
  LocalZone zone("XST-01:30");  // 1h30 east of UTC
  Time t = at(2025, 3, 7, 23, 0, 0, 250000000);
  EXPECT_EQ(formatRFC3339Local(t), "2025-03-08T00:30:00.25+01:30");
  EXPECT_EQ(formatLocalDate(t), "2025-03-08");
  EXPECT_EQ(formatLocalDateTime(t), "2025/03/08 00:30:00");
  auto back = parseRFC3339(formatRFC3339Local(t));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, t);
}

TEST(LocalFormats, UtcZoneIsWrittenAsZ) {
  LocalZone zone("UTC0");
  EXPECT_EQ(formatRFC3339Local(at(2025, 3, 7, 1, 2, 3)), "2025-03-07T01:02:03Z");
}

TEST(HumanTime, AgesRoundDown) {
  LocalZone zone("UTC0");
  const Time ref = at(2025, 6, 15, 12);
  struct Case {
    Duration age;
    const char* want;
  };
  const Case cases[] = {
      {seconds(0), "just now"},       {seconds(59), "just now"},
      {seconds(60), "1m ago"},        {seconds(3599), "59m ago"},
      {hours(1), "1h ago"},           {hours(23) + minutes(59), "23h ago"},
      {hours(24), "1d ago"},          {hours(13 * 24 + 23), "13d ago"},
      {hours(14 * 24), "2025-06-01"}, {-hours(5), "just now"},  // the future
  };
  for (const auto& c : cases) {
    EXPECT_EQ(humanTime(ref - c.age, ref), c.want) << c.age.count();
  }
  EXPECT_EQ(humanTime(kZeroTime, ref), "0001-01-01");
}

}  // namespace
}  // namespace kavel
