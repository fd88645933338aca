/*
 * Checks humanSize's choice of unit and its one-decimal format at each power of 1024, from bytes
 * up to exabytes, including the largest int64_t.
 */
#include "platform/human_size.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>

namespace kavel {
namespace {

TEST(HumanSize, UnitBoundaries) {
  struct Case {
    int64_t n;
    const char* want;
  };
  const Case cases[] = {
      {0, "0B"},
      {512, "512B"},
      {1023, "1023B"},
      {1024, "1.0KB"},
      {1536, "1.5KB"},
      // The unit follows the whole quotient (1023), although the value rounds to 1024.0.
      {1048575, "1024.0KB"},
      {1048576, "1.0MB"},
      {1073741824, "1.0GB"},
      {int64_t{1} << 40, "1.0TB"},
      {int64_t{1} << 50, "1.0PB"},
      {int64_t{1} << 60, "1.0EB"},
      {std::numeric_limits<int64_t>::max(), "8.0EB"},
  };
  for (const auto& c : cases) EXPECT_EQ(humanSize(c.n), c.want) << c.n;
}

}  // namespace
}  // namespace kavel
