/*
 * Tests the path-string helpers through tables of cases: clean, join, rel, isLocal, dir, base and
 * ext, within, withinPattern, and abs. Each expected value is an exact string, so the cases pin
 * forms such as a dropped trailing slash or an empty path turning into ".". rel and abs return
 * results that can fail, and the tests check both the value and the failure message.
 */
#include "platform/paths.h"

#include <gtest/gtest.h>

#include "platform/env.h"

namespace kavel::paths {
namespace {

TEST(Paths, CleanResolvesDotsAndSlashes) {
  // A ".." at the root is dropped ("/.." gives "/"), a leading ".." in a relative path is kept,
  // and "..a" is an ordinary name.
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},
      {"abc", "abc"},
      {"abc/", "abc"},
      {"a//b", "a/b"},
      {"a/./b", "a/b"},
      {"a/b/..", "a"},
      {"a/../..", ".."},
      {"../../a", "../../a"},
      {"/..", "/"},
      {"/../a/b/../c", "/a/c"},
      {"//", "/"},
      {"./", "."},
      {"a/b/../../..", ".."},
      {"/abc/./../def", "/def"},
      {"..a/.b", "..a/.b"},
  };
  for (auto [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(Paths, JoinSkipsEmptyElements) {
  EXPECT_EQ(join({"a", "b", "c"}), "a/b/c");
  EXPECT_EQ(join({"", "a"}), "a");
  // join cleans its result, so "/home/u" plus "../x" gives "/home/x".
  EXPECT_EQ(join({"/home/u", "../x"}), "/home/x");
  // All-empty input gives "", unlike clean(""), which gives ".".
  EXPECT_EQ(join({"", ""}), "");
  EXPECT_EQ(join("/", "a/"), "/a");
}

TEST(Paths, RelFromBaseToTarget) {
  // Paths are compared by whole elements, so "/ab" to "/a" climbs out ("../a") rather than
  // treating "/a" as a prefix.
  const std::tuple<const char*, const char*, const char*> ok[] = {
      {"/a/b", "/a/b", "."},     {"/a/b", "/a/b/c/d", "c/d"},
      {"/a/b", "/a/c", "../c"},  {"/a/b/c", "/a", "../.."},
      {"/", "/a", "a"},          {"a", "a/b", "b"},
      {".", "a/b", "a/b"},       {"a/b", ".", "../.."},
      {"/a/b/", "/a/b/c/", "c"}, {"/ab", "/a", "../a"},
  };
  for (auto [base, targ, want] : ok) {
    auto r = rel(base, targ);
    ASSERT_TRUE(r) << base << " " << targ;
    EXPECT_EQ(*r, want) << base << " " << targ;
  }
  auto mixed = rel("/a", "b");
  ASSERT_FALSE(mixed);
  EXPECT_EQ(mixed.error().message(), "Rel: can't make b relative to /a");
  // From "../a", reaching "b" would need the name of the directory above, which the path does not
  // give.
  EXPECT_FALSE(rel("../a", "b"));  // cannot climb out of an unknown "..".
}

TEST(Paths, IsLocal) {
  // A path is local when, after cleaning, it stays inside its starting directory; "a/b/../.."
  // cleans to "." and counts.
  for (const char* p : {"a", "a/b", "a/../b", "./a", "a/..", ".", "..a", "a/b/../.."}) {
    EXPECT_TRUE(isLocal(p)) << p;
  }
  for (const char* p : {"", "/a", "..", "../a", "a/../..", "a/../../b"}) {
    EXPECT_FALSE(isLocal(p)) << p;
  }
}

TEST(Paths, DirBaseExt) {
  EXPECT_EQ(dir("/a/b/c.json"), "/a/b");
  EXPECT_EQ(dir("c.json"), ".");
  EXPECT_EQ(dir("/c"), "/");
  EXPECT_EQ(dir(""), ".");
  EXPECT_EQ(dir("a/b/"), "a/b");
  EXPECT_EQ(base("/a/b/c.json"), "c.json");
  EXPECT_EQ(base("a/b/"), "b");
  EXPECT_EQ(base(""), ".");
  EXPECT_EQ(base("///"), "/");
  EXPECT_EQ(ext("a/b.tar.gz"), ".gz");
  EXPECT_EQ(ext("a.d/b"), "");
  // The extension runs from the last dot of the last element, so a name made only of the dot part
  // is entirely extension.
  EXPECT_EQ(ext(".bashrc"), ".bashrc");
}

TEST(Paths, Within) {
  EXPECT_TRUE(within("/home/u", "/home/u"));
  EXPECT_TRUE(within("/home/u", "/home/u/.claude/x"));
  EXPECT_TRUE(within("/home/u/", "/home/u/a/../b"));
  EXPECT_FALSE(within("/home/u", "/home/user"));
  // Both paths are cleaned first: "/home/u/../v" becomes "/home/v", which is outside "/home/u".
  EXPECT_FALSE(within("/home/u", "/home/u/../v"));
  // An absolute base never contains a relative target.
  EXPECT_FALSE(within("/home/u", "home/u/x"));
  EXPECT_TRUE(within("/", "/etc"));
  EXPECT_TRUE(within(".", "a/b"));
  EXPECT_FALSE(within(".", "../a"));
}

TEST(Paths, WithinPattern) {
  const std::string_view transcripts = ".cursor/projects/*/agent-transcripts";
  struct Case {
    std::string_view pattern, target;
    bool within;
  } cases[] = {
      {transcripts, ".cursor/projects/home-u-app/agent-transcripts/c1/c1.jsonl", true},
      {transcripts, ".cursor/projects/x/agent-transcripts", true},
      {transcripts, ".cursor/projects/x/mcp.json", false},
      {transcripts, ".cursor/projects/x", false},
      {transcripts, ".cursor/projects/agent-transcripts/c1.jsonl", false},
      {".codex/sessions", ".codex/sessions/2025/r.jsonl", true},
      {".codex/sessions", ".codex/sessionsX/r.jsonl", false},
      {".codex/sessions", ".codex", false},
      {"*", "anything", true},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(withinPattern(c.pattern, c.target), c.within) << c.pattern << " " << c.target;
  }
}

TEST(Paths, AbsAgainstWorkingDirectory) {
  auto wd = currentDir();
  ASSERT_TRUE(wd);
  auto a = abs("x/../y");
  ASSERT_TRUE(a);
  // abs resolves a relative path against the working directory and cleans it, so "x/../y" becomes
  // wd/y.
  EXPECT_EQ(*a, join(*wd, "y"));
  EXPECT_EQ(*abs("/p//q/"), "/p/q");
  EXPECT_TRUE(isAbs("/x"));
  EXPECT_FALSE(isAbs("x"));
}

}  // namespace
}  // namespace kavel::paths
