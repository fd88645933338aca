/*
 * Tests matching a single name against a pattern, spotting pattern characters, and expanding a
 * pattern against real files. match returns an error for a malformed pattern and a yes or no
 * answer otherwise. '*' and '?' never cross a '/', and '?' takes one whole UTF-8 character. expand
 * matches each path level separately and returns only paths that exist, in byte order.
 */
#include "platform/glob.h"

#include <gtest/gtest.h>

#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::glob {
namespace {

TEST(GlobMatch, GoMatchTable) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"abc", "abc", true},
      {"*", "abc", true},
      {"*c", "abc", true},
      {"a*", "a", true},
      {"a*", "abc", true},
      {"a*", "ab/c", false},
      {"a*/b", "abc/b", true},
      {"a*/b", "a/c/b", false},
      {"a*b*c*d*e*/f", "axbxcxdxe/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxexxx/f", true},
      {"a*b*c*d*e*/f", "axbxcxdxe/xxx/f", false},
      {"a*b?c*x", "abxbbxdbxebxczzx", true},
      {"a*b?c*x", "abxbbxdbxebxczzy", false},
      {"ab[c]", "abc", true},
      {"ab[b-d]", "abc", true},
      {"ab[e-g]", "abc", false},
      {"ab[^c]", "abc", false},
      {"ab[^b-d]", "abc", false},
      {"ab[^e-g]", "abc", true},
      {"a\\*b", "a*b", true},
      {"a\\*b", "ab", false},
      {"a?b",
       "a\xe2\x98\xba"
       "b",
       true},
      {"a[^a]b",
       "a\xe2\x98\xba"
       "b",
       true},
      {"a???b",
       "a\xe2\x98\xba"
       "b",
       false},
      {"a?b", "a/b", false},
      {"a*b", "a/b", false},
      {"[\\]a]", "]", true},
      {"[\\-]", "-", true},
      {"[x\\-]", "z", false},
      {"*x", "xxx", true},
      {"*.md", "SKILL.md", true},
      {"*.md", "dir/SKILL.md", false},
      {"", "", true},
      {"", "a", false},
  };
  for (const auto& c : cases) {
    auto m = match(c.pattern, c.name);
    ASSERT_TRUE(m) << c.pattern << " " << c.name << ": " << m.error().message();
    EXPECT_EQ(*m, c.want) << c.pattern << " vs " << c.name;
  }
}

// Each pattern fails even where the name already differs before the broken part, as with "a["
// against "x", so the whole pattern is checked, not only the part reached while matching.
TEST(GlobMatch, MalformedPatternsFailWhateverTheName) {
  const std::pair<const char*, const char*> cases[] = {
      {"[", "a"},     {"[^", "a"},    {"[^bc", "a"},    {"a[", "a"},   {"a[", "x"},
      {"[a-", "a"},   {"[-]", "-"},   {"[]a]", "]"},    {"[x-]", "x"}, {"\\", "a"},
      {"a*[", "abc"}, {"*x[", "zzz"}, {"[a-b-c]", "a"},
  };
  for (auto [pattern, name] : cases) {
    auto m = match(pattern, name);
    ASSERT_FALSE(m) << pattern << " " << name;
    EXPECT_EQ(m.error().message(), "syntax error in pattern");
  }
}

TEST(GlobMeta, DetectsPatternCharacters) {
  EXPECT_FALSE(hasMeta("skills/foo.md"));
  // A backslash counts as a pattern character too, since it changes how the next character is
  // read.
  for (const char* p : {"*", "a?", "[ab]", "a\\b"}) EXPECT_TRUE(hasMeta(p)) << p;
}

TEST(GlobExpand, MatchesExistingPathsInOrder) {
  fs::TempDir tmp;
  const std::string& root = tmp.path();
  for (const char* rel : {"a/x.md", "a/y.txt", "b/z.md", "c.md", "b/sub/deep.md"}) {
    std::string p = paths::join(root, rel);
    ASSERT_TRUE(fs::makeDirs(paths::dir(p), 0755));
    ASSERT_TRUE(fs::writeFile(p, "x", 0644));
  }
  // "b/sub/deep.md" is left out because each '*' covers one level, and "a/y.txt" fails the suffix.
  auto got = expand(root + "/*/*.md");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (std::vector<std::string>{root + "/a/x.md", root + "/b/z.md"}));

  auto literal = expand(root + "/c.md");
  ASSERT_TRUE(literal);
  // A pattern with no pattern characters returns the path itself when it exists.
  EXPECT_EQ(*literal, std::vector<std::string>{root + "/c.md"});
  EXPECT_TRUE(expand(root + "/missing.md")->empty());
  // Nothing matching gives an empty list, not an error.
  EXPECT_TRUE(expand(root + "/nothing/*")->empty());
  EXPECT_FALSE(expand(root + "/[")) << "a malformed pattern is an error";
}

}  // namespace
}  // namespace kavel::glob
