#include "server/messages.h"

#include <gtest/gtest.h>

namespace kavel::server {
namespace {

TEST(CutText, KeepsWholeCharacters) {
  struct Case {
    std::string text;
    size_t max;
    std::string want;
    bool cut;
  } cases[] = {
      {"hello", 5, "hello", false},
      {"hello", 10, "hello", false},
      {"hello", 3, "hel", true},
      {"", 0, "", false},
      {"\xC3\xA9\xC3\xA9", 3, "\xC3\xA9", true},           // é é: the second é would split
      {"a\xE2\x82\xAC", 3, "a", true},                     // € takes three bytes
      {"\xF0\x9F\x98\x80z", 4, "\xF0\x9F\x98\x80", true},  // an emoji fits exactly
      {"\xF0\x9F\x98\x80z", 2, "", true},
  };
  for (auto& c : cases) {
    std::string text = c.text;
    EXPECT_EQ(cutText(text, c.max), c.cut) << c.text << " " << c.max;
    EXPECT_EQ(text, c.want) << c.text << " " << c.max;
  }
}

}  // namespace
}  // namespace kavel::server
