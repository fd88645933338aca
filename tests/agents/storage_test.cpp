// Session storage of each agent, which confines what a restore may write.
#include <gtest/gtest.h>

#include "agents/agents.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ScopedEnv;
using testing::writeFile;

class StorageTest : public testing::HomeFixture {};

// For each built-in agent, checks its Base ("home" or "project") and which relative paths Admits
// takes. A directory and its prefix without a slash are admitted. Siblings that merely share a
// prefix, "." or ".." segments, absolute paths and "" are refused. aider's entries are exact
// files, so ".aider.input.history/x" is refused.
TEST_F(StorageTest, BuiltinAgents) {
  struct Case {
    std::string agent, base;
    std::vector<std::string> admitted, refused;
  } cases[] = {
      {"claude",
       "home",
       {".claude/projects/-p/s.jsonl", ".claude/todos/s.json", ".claude/projects/-p/",
        ".claude/projects", ".claude/projects/-p/s/subagents/agent-a.jsonl",
        ".claude/file-history/s/abc@v2"},
       {".bashrc", ".claude/settings.json", ".claude/file-historyX/a",
        ".claude/projects/../../.ssh/authorized_keys", "/etc/passwd", ".claude/projectsX/a",
        ".claude/projects/./a", ""}},
      {"codex", "home", {".codex/sessions/2025/01/a.jsonl"}, {".codex/config.toml"}},
      {"gemini", "home", {".gemini/tmp/abc/logs.json"}, {".gemini/settings.json"}},
      {"cursor",
       "home",
       {".cursor/chats/h/c/store.db", ".cursor/projects/home-u-app/agent-transcripts/c/c.jsonl"},
       {".cursor/mcp.json", ".cursor/projects/home-u-app/mcp.json", ".cursor/projects/x"}},
      {"codex",
       "home",
       {".codex/archived_sessions/rollout-1.jsonl.zst"},
       {".codex/archived_sessionsX/r.jsonl"}},
      {"opencode",
       "home",
       {".local/share/opencode/storage/session/ses_a.json",
        ".local/share/opencode/opencode.db/ses_a.jsonl"},
       {".local/share/opencode/auth.json", ".local/share/opencode/opencode.db-wal"}},
      {"aider",
       "project",
       {".aider.chat.history.md", ".aider.input.history"},
       {".aider.conf.yml", ".aider.input.history/x", "src/main.c"}},
  };
  for (const auto& c : cases) {
    auto st = SessionStorageOf(c.agent, home());
    ASSERT_TRUE(st.has_value()) << c.agent;
    EXPECT_EQ(st->Base, c.base) << c.agent;
    for (const auto& p : c.admitted) EXPECT_TRUE(st->Admits(p)) << c.agent << " " << p;
    for (const auto& p : c.refused) EXPECT_FALSE(st->Admits(p)) << c.agent << " " << p;
  }
}

TEST_F(StorageTest, OpencodeFollowsTheDataDirectory) {
  {
    // The braces end this ScopedEnv before the second one is made for the same variable.
    ScopedEnv env("XDG_DATA_HOME", at("data"));
    auto st = SessionStorageOf("opencode", home());
    ASSERT_TRUE(st.has_value());
    // With the data directory under home, both prefixes are relative to home.
    EXPECT_EQ(st->Prefixes,
              (std::vector<std::string>{"data/opencode/storage/", "data/opencode/opencode.db/"}));
  }
  ScopedEnv env("XDG_DATA_HOME", "/elsewhere");
  // A data directory outside home gives opencode no storage.
  EXPECT_FALSE(SessionStorageOf("opencode", home()).has_value());
}

TEST_F(StorageTest, CustomAgentsUseTheFixedPartOfTheirPattern) {
  writeFile(agentsFile(), R"([
    {"name":"h","sessions":"~/.foo/sessions/*.json"},
    {"name":"m","sessions":"~/.foo/{md5}/*"},
    {"name":"lit","sessions":".tool/log.txt"},
    {"name":"wild","sessions":"~/*.log"},
    {"name":"up","sessions":"~/../x/*"}
  ])");
  struct Case {
    std::string agent, base;
    std::vector<std::string> admitted, refused;
  } cases[] = {
      {"h", "home", {".foo/sessions/a.json"}, {".foo/other/a.json", ".foo/x"}},
      {"m", "home", {".foo/0cc1/chat.log"}, {".bar/a", ".foorc"}},
      {"lit", "project", {".tool/log.txt", ".tool/log.txt/inner"}, {".tool/other.txt"}},
  };
  for (const auto& c : cases) {
    auto st = SessionStorageOf(c.agent, home());
    ASSERT_TRUE(st.has_value()) << c.agent;
    EXPECT_EQ(st->Base, c.base) << c.agent;
    for (const auto& p : c.admitted) EXPECT_TRUE(st->Admits(p)) << c.agent << " " << p;
    for (const auto& p : c.refused) EXPECT_FALSE(st->Admits(p)) << c.agent << " " << p;
  }
  // A pattern without a fixed directory, or one leaving home, cannot confine anything.
  EXPECT_TRUE(SessionStorageOf("wild", home()).error().is(ErrorKind::Invalid));
  EXPECT_TRUE(SessionStorageOf("up", home()).error().is(ErrorKind::Invalid));
  // An agent name absent from the file is NotFound, unlike the Invalid patterns above.
  EXPECT_TRUE(SessionStorageOf("nosuch", home()).error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace kavel::agents
