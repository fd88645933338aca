/*
 * Checks the key and path validators, the SHA-256 digest format, BundleFilter matching and
 * projectHash, mostly through tables of inputs and expected outcomes. ValidKey's table pins down
 * both the exact error messages and, where a key breaks several rules, which rule gets reported.
 */
#include "server/store/bundle_key.h"

#include <gtest/gtest.h>

#include <string>

namespace kavel::server {
namespace {

TEST(ValidKey, RulesInOrder) {
  struct Case {
    BundleKey key;
    std::string error;  // "" when valid
  };
  // Each failing case breaks one rule, except the all-empty key and the last case. Their messages
  // show that the scope is checked before the agent and before the name.
  const Case cases[] = {
      {{"user", "claude", "", "deploy"}, ""},
      {{"org", "claude", "", "skills/deploy/x"}, ""},
      {{"project", "claude", "p1", "CLAUDE.md"}, ""},
      {{"team", "claude", "", "x"}, "invalid scope \"team\""},
      {{"", "", "", ""}, "invalid scope \"\""},
      {{"user", "my agent", "", "x"}, "invalid agent \"my agent\""},
      {{"user", "..", "", "x"}, "invalid agent \"..\""},
      {{"user", ".", "", "x"}, "invalid agent \".\""},
      {{"user", "", "", "x"}, "invalid agent \"\""},
      {{"user", "a/b", "", "x"}, "invalid agent \"a/b\""},
      {{"project", "claude", "", "x"}, "project must be set exactly when scope=project"},
      {{"user", "claude", "p", "x"}, "project must be set exactly when scope=project"},
      {{"user", "claude", "", "a/b/c/d"},
       "invalid bundle name \"a/b/c/d\" (want 1-3 clean path segments)"},
      {{"user", "claude", "", "../x"},
       "invalid bundle name \"../x\" (want 1-3 clean path segments)"},
      // The scope is tested before the name.
      {{"bad", "claude", "", "../x"}, "invalid scope \"bad\""},
  };
  for (const auto& c : cases) {
    auto st = ValidKey(c.key);
    if (c.error.empty()) {
      EXPECT_TRUE(st) << c.key.Name << ": " << st.error().message();
    } else {
      // ASSERT rather than EXPECT, so a key that passes by mistake stops the test before error()
      // is read from a successful result.
      ASSERT_FALSE(st) << c.error;
      EXPECT_EQ(st.error().message(), c.error);
      EXPECT_TRUE(st.error().is(ErrorKind::Invalid));
    }
  }
}

TEST(ValidBundlePath, CleanRelativePathsOnly) {
  // A dot may appear inside a segment or start it, as long as the segment is not exactly "." or
  // "..". A file path may have more than three segments, unlike a unit name.
  const char* good[] = {"SKILL.md", "a/b/c/d/e.md", "scripts/run.sh", ".hidden", "a..b", "..a"};
  for (const char* p : good) EXPECT_TRUE(ValidBundlePath(p)) << p;
  // The last entry needs the length constructor, because a plain literal would end at the NUL and
  // test only "a".
  const std::string bad[] = {"",
                             "/abs",
                             "a/",
                             "a//b",
                             "./a",
                             "a/./b",
                             "a/..",
                             "../a",
                             "..",
                             ".",
                             "a\\b",
                             "a\nb",
                             "a\rb",
                             "a\tb",
                             "c:x",
                             "C:/x",
                             std::string("a\0b", 3)};
  for (const auto& p : bad) EXPECT_FALSE(ValidBundlePath(p)) << p;
}

TEST(ValidUnitName, AtMostThreeSegmentsNoControls) {
  EXPECT_TRUE(ValidUnitName("a"));
  EXPECT_TRUE(ValidUnitName("a/b/c"));
  EXPECT_FALSE(ValidUnitName("a/b/c/d"));
  EXPECT_FALSE(ValidUnitName("/a"));
  EXPECT_FALSE(ValidUnitName("a/"));
  EXPECT_FALSE(ValidUnitName("a//b"));
  EXPECT_FALSE(ValidUnitName("d:"));
  // The literal is split because a single "\x01b" would be read as one hex escape, 0x01b, rather
  // than byte 0x01 followed by b.
  EXPECT_FALSE(
      ValidUnitName("a\x01"
                    "b"));
  EXPECT_FALSE(ValidUnitName("a\x7f"));
  // Bytes at or above 0x80, as in UTF-8 text, are accepted, while the control byte 0x7f above is
  // not.
  EXPECT_TRUE(ValidUnitName("caf\xc3\xa9"));
}

TEST(ValidSHA, LowerCaseHexOf64) {
  const std::string ok(64, 'a');
  EXPECT_TRUE(validSHA(ok));
  EXPECT_TRUE(validSHA("0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef"));
  EXPECT_FALSE(validSHA(std::string(64, 'A')));
  EXPECT_FALSE(validSHA(std::string(63, 'a')));
  EXPECT_FALSE(validSHA(std::string(65, 'a')));
  EXPECT_FALSE(validSHA(std::string(63, 'a') + "g"));
}

TEST(BundleFilter, EmptyFieldsAcceptEverything) {
  BundleKey k{"project", "claude", "p", "skills/x"};
  EXPECT_TRUE(BundleFilter{}.matches(k));
  EXPECT_TRUE((BundleFilter{"project", "", "p", ""}.matches(k)));
  // Matching is exact and case-sensitive. "Claude" fails against "claude", and "skills" fails
  // against "skills/x", so the name is not matched as a prefix.
  EXPECT_FALSE((BundleFilter{"", "Claude", "", ""}.matches(k)));
  EXPECT_FALSE((BundleFilter{"", "", "", "skills"}.matches(k)));
}

TEST(ProjectHash, First16DigitsOfTheDigest) {
  // SHA-256 of "abc" begins ba7816bf8f01cfea.
  EXPECT_EQ(projectHash("abc"), "ba7816bf8f01cfea");
}

}  // namespace
}  // namespace kavel::server
