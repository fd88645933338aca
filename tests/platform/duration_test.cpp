#include "platform/duration.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

using std::chrono::hours;
using std::chrono::microseconds;
using std::chrono::milliseconds;
using std::chrono::minutes;
using std::chrono::nanoseconds;
using std::chrono::seconds;

TEST(ParseDuration, AcceptsGoSyntax) {
  struct Case {
    const char* in;
    Duration want;
  };
  const Case cases[] = {
      {"0", Duration(0)},
      {"-0", Duration(0)},
      {"90s", seconds(90)},
      {"1h30m", minutes(90)},
      {"1.5s", milliseconds(1500)},
      {".5m", seconds(30)},
      {"1.s", seconds(1)},
      {"-2m", -minutes(2)},
      {"+3ms", milliseconds(3)},
      {"10us", microseconds(10)},
      {"10\xc2\xb5s", microseconds(10)},
      {"1h2m3s4ms5us6ns",
       hours(1) + minutes(2) + seconds(3) + milliseconds(4) + microseconds(5) + nanoseconds(6)},
      {"2562047h47m16.854775807s", Duration(INT64_MAX)},
      {"-2562047h47m16.854775808s", Duration(INT64_MIN)},
      {"0.1234567890123s", nanoseconds(123456789)},  // digits past the nanosecond dropped
  };
  for (const auto& c : cases) {
    auto d = parseDuration(c.in);
    ASSERT_TRUE(d) << c.in << ": " << d.error().message();
    EXPECT_EQ(d->count(), c.want.count()) << c.in;
  }
}

TEST(ParseDuration, RejectsMalformedText) {
  const char* bad[] = {"",
                       "1",
                       "s",
                       ".s",
                       "-",
                       "1x",
                       "1h-2m",
                       "2562047h47m16.854775808s",
                       "9999999999999999999h",
                       " 1s",
                       "1s "};
  for (const char* in : bad) {
    auto d = parseDuration(in);
    EXPECT_FALSE(d) << in;
    if (!d) {
      EXPECT_TRUE(d.error().is(ErrorKind::Invalid));
      EXPECT_NE(d.error().message().find(std::string("\"") + in + "\""), std::string::npos)
          << d.error().message();
    }
  }
  EXPECT_EQ(parseDuration("abc").error().message(), "time: invalid duration \"abc\"");
  EXPECT_EQ(parseDuration("3").error().message(), "time: missing unit in duration \"3\"");
  EXPECT_EQ(parseDuration("3d").error().message(), "time: unknown unit \"d\" in duration \"3d\"");
}

TEST(FormatDuration, HoursMinutesThenSecondsOrSmaller) {
  struct Case {
    Duration in;
    const char* want;
  };
  const Case cases[] = {
      {Duration(0), "0s"},
      {nanoseconds(1), "1ns"},
      {nanoseconds(1500), "1.5\xc2\xb5s"},
      {milliseconds(500), "500ms"},
      {microseconds(1001), "1.001ms"},
      {milliseconds(1500), "1.5s"},
      {minutes(2), "2m0s"},
      {minutes(90), "1h30m0s"},
      {hours(100) + nanoseconds(1), "100h0m0.000000001s"},
      {-minutes(2), "-2m0s"},
      {Duration(INT64_MIN), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(formatDuration(c.in), c.want);
}

TEST(FormatDuration, RoundTripsThroughParse) {
  for (int64_t n : {int64_t{1}, int64_t{999}, int64_t{1234567}, int64_t{61000000000},
                    int64_t{-7200000000001}}) {
    auto back = parseDuration(formatDuration(Duration(n)));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->count(), n);
  }
}

}  // namespace
}  // namespace kavel
