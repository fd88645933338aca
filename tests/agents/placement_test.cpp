/*
 * Checks where claude transcripts go on restore. PlacementOf yields a rename only for the claude
 * agent, when both project paths are set and their munged directory names differ. The rename built
 * by ClaudeProjectRename rewrites only paths inside the source project's directory under
 * .claude/projects.
 */
#include "agents/placement.h"

#include <gtest/gtest.h>

#include <utility>

namespace kavel::agents {
namespace {

// The last case needs no rename because both paths munge to the same directory name.
TEST(ClaudePlacement, RenamesOnlyFromAnotherPath) {
  struct Case {
    const char* agent;
    const char* project;
    const char* local;
    bool remaps;
  };
  const Case cases[] = {
      {"claude", "/src/app", "/home/me/app", true},
      {"codex", "/src/app", "/home/me/app", false},
      {"claude", "", "/home/me/app", false},
      {"claude", "/src/app", "", false},
      {"claude", "/src/app", "/src/app", false},
      // Both munge to -src-my-app: the transcript directory is already the right one.
      {"claude", "/src/my.app", "/src/my_app", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(static_cast<bool>(PlacementOf(c.agent, "home", c.project, c.local, "/home/u").rename),
              c.remaps)
        << c.agent << " " << c.project << " -> " << c.local;
  }
}

TEST(ClaudePlacement, RenamesOnlyTheSourceProjectDirectory) {
  // In the munged target name, the ä and the space each become one dash.
  auto rename = ClaudeProjectRename("/src/app", "/home/me/ä app");
  ASSERT_TRUE(static_cast<bool>(rename));
  const std::pair<const char*, const char*> cases[] = {
      {".claude/projects/-src-app/x.jsonl", ".claude/projects/-home-me---app/x.jsonl"},
      {".claude/projects/-src-app/sub/y.json", ".claude/projects/-home-me---app/sub/y.json"},
      {".claude/todos/x-agent.json", ".claude/todos/x-agent.json"},
      {".claude/projects/-src-app2/z.jsonl", ".claude/projects/-src-app2/z.jsonl"},
      {".claude/projects/-src-app", ".claude/projects/-src-app"},
  };
  // -src-app2 shares a prefix with -src-app but is another directory, and the bare directory path
  // itself is left as it is.
  for (const auto& [from, to] : cases) EXPECT_EQ(rename(from), to) << from;
}

}  // namespace
}  // namespace kavel::agents
