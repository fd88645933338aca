// Agents whose users moved their homes through the environment (CLAUDE_CONFIG_DIR,
// GEMINI_CLI_HOME, CURSOR_CONFIG_DIR, XDG_CONFIG_HOME): discovery reads the moved homes,
// archives name their files at the default places, and restores write into the moved homes.
#include <gtest/gtest.h>

#include <map>

#include "agents/builtin.h"
#include "agents/placement.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::ScopedEnv;
using testing::writeFile;

// Fixture for agents whose home is moved through environment variables; each ScopedEnv in the
// tests puts its variable back when it goes out of scope.
class MovedHomesTest : public testing::HomeFixture {
 protected:
  // A path under the temporary root but outside the fixture's home, used as a moved home.
  std::string elsewhere(std::string_view rel) const { return paths::join(tmp_.path(), rel); }

  // The archive names of a session's files, in order.
  std::vector<std::string> archiveNames(const LocalSession& s) {
    std::vector<std::string> out;
    for (const auto& f : s.Files) {
      // Archive names come from the agent and the session's BaseDir, not from where the file lies
      // on disk.
      auto name = ArchiveNameOf(s.Agent, s.BaseDir, f);
      EXPECT_TRUE(name.has_value()) << f;
      // "?" keeps the list the same length as Files when a name could not be made.
      out.push_back(name ? *name : "?");
    }
    return out;
  }
};

// A project path long enough that Claude Code cuts its folder name and appends a hash.
const std::string kLongProject = "/home/u/work/monorepo/" + std::string(120, 'x') +
                                 "/services/payments/worktrees/feature-" + std::string(60, 'y');

TEST_F(MovedHomesTest, ClaudeSessionsAreReadFromTheMovedHomeWithEverythingThatTravels) {
  const std::string claudeHome = elsewhere("profiles/work-claude");
  ScopedEnv moved("CLAUDE_CONFIG_DIR", claudeHome);
  // The whole munged name is longer than 200 characters, so MungeClaudePath cuts it and the folder
  // below gets the cut name.
  ASSERT_GT(MungeClaudePathWhole(kLongProject).size(), 200u);
  const std::string folder = claudeHome + "/projects/" + MungeClaudePath(kLongProject);
  const std::string id = "3f0c5e1a-0000-4000-8000-000000000001";
  writeFile(folder + "/" + id + ".jsonl",
            R"({"type":"user","cwd":")" + kLongProject +
                R"(","message":{"role":"user","content":"ship the payments fix"}})"
                "\n");
  // The session's own folder: sub-agent transcripts with their .meta.json.
  writeFile(folder + "/" + id + "/subagents/agent-a1.jsonl", "{}\n");
  writeFile(folder + "/" + id + "/subagents/agent-a1.meta.json", "{}");
  writeFile(claudeHome + "/file-history/" + id + "/abc@v1", "old");
  writeFile(claudeHome + "/todos/" + id + "-agent-" + id + ".json", "[]");
  // A continued session whose transcript names no directory: the folder tells, through the
  // project of its sibling.
  writeFile(folder + "/summary-only.jsonl", R"({"type":"summary","summary":"earlier"})"
                                            "\n");
  // The default home is not where Claude Code looks any more.
  writeFile(at(".claude/projects/-home-u-old/old.jsonl"), R"({"cwd":"/home/u/old"})"
                                                          "\n");

  // Asking for the project and asking for all projects must give the same result.
  for (const std::string& asked : {kLongProject, std::string()}) {
    auto got = claudeDetector().Detect(home(), asked);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(ids(*got), (std::vector<std::string>{id, "summary-only"})) << asked;
    const LocalSession& s = (*got)[0];
    EXPECT_EQ(s.Project, kLongProject);
    EXPECT_EQ(s.Title, "ship the payments fix");
    EXPECT_EQ((*got)[1].Project, kLongProject);
    const std::string name = ".claude/projects/" + MungeClaudePath(kLongProject) + "/";
    EXPECT_EQ(
        archiveNames(s),
        (std::vector<std::string>{
            name + id + ".jsonl", ".claude/todos/" + id + "-agent-" + id + ".json",
            name + id + "/subagents/agent-a1.jsonl", name + id + "/subagents/agent-a1.meta.json",
            ".claude/file-history/" + id + "/abc@v1"}));
  }
}

TEST_F(MovedHomesTest, ClaudeFolderOfAnOlderVersionIsFoundForItsProject) {
  // Versions before the cut wrote the whole name.
  writeFile(at(".claude/projects/" + MungeClaudePathWhole(kLongProject) + "/s.jsonl"),
            R"({"type":"summary","summary":"x"})"
            "\n");
  auto got = claudeDetector().Detect(home(), kLongProject);
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(ids(*got), std::vector<std::string>{"s"});
  EXPECT_EQ((*got)[0].Project, kLongProject);
}

// CLAUDE_CODE_PROJECT_DIR_NAME counts only beside CLAUDE_CONFIG_DIR, and only a name Claude
// Code accepts.
TEST_F(MovedHomesTest, ClaudeChosenFolderNameFollowsClaudeCodesRules) {
  // configDir and name unset (nullopt) mean the variable is removed for that case.
  struct Case {
    std::optional<std::string> configDir, name, want;
  } cases[] = {
      {"/srv/claude", "ws-42_a", "ws-42_a"},
      {std::nullopt, "ws-42", std::nullopt},
      {"relative", "ws-42", std::nullopt},
      {"/srv/claude", std::nullopt, std::nullopt},
      {"/srv/claude", "", std::nullopt},
      {"/srv/claude", std::string(64, 'a'), std::string(64, 'a')},
      {"/srv/claude", std::string(65, 'a'), std::nullopt},
      {"/srv/claude", "a/b", std::nullopt},
      {"/srv/claude", "..", std::nullopt},
      {"/srv/claude", "caf\xc3\xa9", std::nullopt},
      {"/srv/claude", "NUL", std::nullopt},
      {"/srv/claude", "com7", std::nullopt},
      {"/srv/claude", "com0", "com0"},
      {"/srv/claude", "console", "console"},
  };
  // By these cases the chosen name counts only when CLAUDE_CONFIG_DIR is absolute, and the name
  // must be non-empty, at most 64 characters, without "/" or "..", and ASCII only. NUL and com7
  // are refused, while com0 and console are accepted.
  for (const auto& c : cases) {
    ScopedEnv dir("CLAUDE_CONFIG_DIR", c.configDir);
    ScopedEnv name("CLAUDE_CODE_PROJECT_DIR_NAME", c.name);
    EXPECT_EQ(ClaudeChosenFolderName(), c.want) << c.name.value_or("(unset)");
    // Without an accepted chosen name, the project folder falls back to the munged path,
    // "-home-u-app".
    EXPECT_EQ(ClaudeProjectFolder("/home/u/app"), c.want.value_or("-home-u-app"));
  }
}

// A host's chosen folder: its sessions are the asked project's, travel under the folder
// Claude Code names by default, and a restore here renames them into the chosen folder.
TEST_F(MovedHomesTest, ClaudeChosenFolderHoldsTheProjectAndTravelsUnderTheDefaultName) {
  const std::string claudeHome = elsewhere("hosted/claude");
  ScopedEnv moved("CLAUDE_CONFIG_DIR", claudeHome);
  ScopedEnv chosen("CLAUDE_CODE_PROJECT_DIR_NAME", "task-7");
  const std::string id = "3f0c5e1a-0000-4000-8000-000000000002";
  // Sessions sit in the chosen folder task-7, not in the munged folder of /home/u/app, yet both
  // modes still attribute them to /home/u/app.
  writeFile(claudeHome + "/projects/task-7/" + id + ".jsonl",
            R"({"type":"user","cwd":"/home/u/app","message":{"role":"user","content":"go"}})"
            "\n");
  writeFile(claudeHome + "/projects/task-7/" + id + "/subagents/agent-a1.jsonl", "{}\n");
  for (const std::string& asked : {std::string("/home/u/app"), std::string()}) {
    auto got = claudeDetector().Detect(home(), asked);
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(ids(*got), std::vector<std::string>{id}) << asked;
    EXPECT_EQ((*got)[0].Project, "/home/u/app");
    std::vector<std::string> names;
    for (const auto& f : (*got)[0].Files) {
      // Entry names use the default folder -home-u-app, so an archive made here restores on a host
      // without the chosen name.
      auto name = SessionEntryName((*got)[0], f);
      ASSERT_TRUE(name.has_value()) << f;
      names.push_back(*name);
    }
    EXPECT_EQ(names, (std::vector<std::string>{
                         ".claude/projects/-home-u-app/" + id + ".jsonl",
                         ".claude/projects/-home-u-app/" + id + "/subagents/agent-a1.jsonl"}));
  }
  // Although the target path is /work/app, the chosen name in effect sends entries into task-7
  // rather than into the munged folder of that path.
  auto rename = ClaudeProjectRename("/home/u/app", "/work/app");
  ASSERT_TRUE(rename);
  EXPECT_EQ(rename(".claude/projects/-home-u-app/" + id + ".jsonl"),
            ".claude/projects/task-7/" + id + ".jsonl");
}

TEST_F(MovedHomesTest, OnlyAnAbsoluteValueMovesAHome) {
  // An empty expected string means the agent stays at its default place under home.
  struct Case {
    const char* var;
    std::optional<std::string> value;
    std::string claude, gemini, cursor;
  } cases[] = {
      {"CLAUDE_CONFIG_DIR", "/srv/claude/", "/srv/claude", "", ""},
      {"CLAUDE_CONFIG_DIR", "relative/claude", "", "", ""},
      {"CLAUDE_CONFIG_DIR", "", "", "", ""},
      {"GEMINI_CLI_HOME", "/srv/g", "", "/srv/g/.gemini", ""},
      {"CURSOR_CONFIG_DIR", "/srv/cur", "", "", "/srv/cur"},
      {"XDG_CONFIG_HOME", "/srv/xdg", "", "", "/srv/xdg/cursor"},
      {"XDG_CONFIG_HOME", "xdg", "", "", ""},
  };
  for (const auto& c : cases) {
    ScopedEnv env(c.var, c.value);
    // From these cases: a trailing slash is dropped, GEMINI_CLI_HOME gets /.gemini added,
    // XDG_CONFIG_HOME gets /cursor added, and relative or empty values leave the defaults.
    EXPECT_EQ(ClaudeHome(home()), c.claude.empty() ? at(".claude") : c.claude) << c.var;
    EXPECT_EQ(GeminiHome(home()), c.gemini.empty() ? at(".gemini") : c.gemini) << c.var;
    EXPECT_EQ(CursorConfigDir(home()), c.cursor.empty() ? at(".cursor") : c.cursor) << c.var;
  }
  // CURSOR_CONFIG_DIR wins over XDG_CONFIG_HOME.
  ScopedEnv xdg("XDG_CONFIG_HOME", "/srv/xdg");
  ScopedEnv cur("CURSOR_CONFIG_DIR", "/srv/cur");
  // With both set, CURSOR_CONFIG_DIR is used and XDG_CONFIG_HOME is ignored.
  EXPECT_EQ(CursorConfigDir(home()), "/srv/cur");
}

TEST_F(MovedHomesTest, GeminiProjectsAreReadBelowGeminiCliHome) {
  const std::string geminiRoot = elsewhere("gemini-root");
  ScopedEnv moved("GEMINI_CLI_HOME", geminiRoot);
  const std::string app = geminiRoot + "/.gemini/tmp/app";
  writeFile(app + "/.project_root", "/home/u/app");
  writeFile(app + "/chats/session-2026-01-01T10-00-aaaa.jsonl",
            R"({"sessionId":"a","projectHash":"h"})"
            "\n"
            R"({"id":"m1","type":"user","content":[{"text":"first prompt"}]})"
            "\n");
  // A project under the default Gemini home is ignored once GEMINI_CLI_HOME moves it.
  writeFile(at(".gemini/tmp/old/.project_root"), "/home/u/old");
  writeFile(at(".gemini/tmp/old/chats/session-x.jsonl"), "{}\n");

  auto got = geminiDetector().Detect(home(), "");
  ASSERT_TRUE(got.has_value());
  ASSERT_EQ(ids(*got), std::vector<std::string>{"app"});
  EXPECT_EQ((*got)[0].Project, "/home/u/app");
  // The archive names are relative to the default .gemini/tmp, not to the moved root.
  EXPECT_EQ(
      archiveNames((*got)[0]),
      (std::vector<std::string>{".gemini/tmp/app/.project_root",
                                ".gemini/tmp/app/chats/session-2026-01-01T10-00-aaaa.jsonl"}));
}

// Gemini CLI appends the summary of a chat as a "$set" record once the chat ends; the last
// one written is the chat's.
TEST_F(MovedHomesTest, GeminiTitleIsTheSummaryOfTheSetRecords) {
  const std::string head = R"({"sessionId":"a","projectHash":"h"})"
                           "\n"
                           R"({"id":"m1","type":"user","content":[{"text":"first prompt"}]})"
                           "\n";
  // A gemini record of more than 70 KiB, placed before a summary to check that a summary after a
  // long record is still found.
  const std::string filler =
      R"({"id":"m2","type":"gemini","content":")" + std::string(70 * 1024, 'z') + "\"}\n";
  struct Case {
    std::string name, chat, want;
  } cases[] = {
      {"no summary", head, "first prompt"},
      {"summary",
       head + R"({"$set":{"summary":"Fix the flaky upload test"}})"
              "\n",
       "Fix the flaky upload test"},
      {"last summary wins",
       head + R"({"$set":{"summary":"old"}})"
              "\n"
              R"({"$set":{"summary":"new title"}})"
              "\n",
       "new title"},
      {"after a long record",
       head + filler +
           R"({"$set":{"summary":"far down"}})"
           "\n",
       "far down"},
      {"in the header",
       R"({"sessionId":"a","summary":"from the header"})"
       "\n",
       "from the header"},
      {"empty summary",
       head + R"({"$set":{"summary":""}})"
              "\n",
       "first prompt"},
      {"other metadata",
       head + R"({"$set":{"memoryScratchpad":{"version":1}}})"
              "\n",
       "first prompt"},
  };
  int n = 0;
  // Each case gets its own folder p0, p1, … and its own project path, so one detection sees only
  // one case's chat.
  for (const auto& c : cases) {
    const std::string dir = at(fmt::format(".gemini/tmp/p{}", n));
    writeFile(dir + "/.project_root", fmt::format("/home/u/p{}", n));
    writeFile(dir + "/chats/session-2026-01-01T10-00-aaaa.jsonl", c.chat);
    auto got = geminiDetector().Detect(home(), fmt::format("/home/u/p{}", n));
    ASSERT_TRUE(got.has_value());
    ASSERT_EQ(got->size(), 1u) << c.name;
    EXPECT_EQ((*got)[0].Title, c.want) << c.name;
    ++n;
  }
}

TEST_F(MovedHomesTest, CursorChatsAreReadFromTheConfigDirectoryAndFromOlderVersionsPlace) {
  const std::string config = elsewhere("cursor-config");
  ScopedEnv moved("CURSOR_CONFIG_DIR", config);
  const std::string hash = CursorProjectHash("/home/u/app");
  writeFile(config + "/chats/" + hash + "/c1/store.db", "1");
  writeFile(at(".cursor/chats/" + hash + "/c0/store.db"), "0");
  // The same chat in both places is the one in the configuration directory.
  writeFile(at(".cursor/chats/" + hash + "/c1/store.db"), "stale");

  auto got = cursorDetector().Detect(home(), "/home/u/app");
  ASSERT_TRUE(got.has_value());
  // The chat from the configuration directory comes before the one found only at the older place.
  ASSERT_EQ(ids(*got), (std::vector<std::string>{"c1", "c0"}));
  EXPECT_EQ((*got)[0].Files, std::vector<std::string>{config + "/chats/" + hash + "/c1/store.db"});
  // Archive names use .cursor/chats in the default home, even for a file read from the
  // configuration directory.
  EXPECT_EQ(archiveNames((*got)[0]),
            std::vector<std::string>{".cursor/chats/" + hash + "/c1/store.db"});
  EXPECT_EQ(archiveNames((*got)[1]),
            std::vector<std::string>{".cursor/chats/" + hash + "/c0/store.db"});
}

// Where a restore writes: the storage prefixes of each agent, renamed into its moved home.
TEST_F(MovedHomesTest, RestoreRootFollowsTheMovedHome) {
  const std::vector<std::string> claude = {".claude/projects/", ".claude/todos/",
                                           ".claude/file-history/"};
  const std::vector<std::string> cursor = {".cursor/chats/",
                                           ".cursor/projects/*/agent-transcripts/"};
  struct Case {
    std::string name, agent, var, value;
    std::vector<std::string> prefixes;
    // dir is the directory the restore is rooted at, and prefixes are the storage prefixes
    // relative to it.
    std::string dir;                // empty: refused
    std::vector<std::string> want;  // prefixes relative to dir
    // rename is applied to entry; with no rename the name stays as it is.
    std::string entry, entryWant;   // one entry's name before and after
  } cases[] = {
      // clang-format off
      {"default", "claude", "CLAUDE_CONFIG_DIR", "", claude, home(), claude,
       ".claude/projects/x/s.jsonl", ".claude/projects/x/s.jsonl"},
      {"inside home", "claude", "CLAUDE_CONFIG_DIR", at(".claude-work"), claude, home(),
       {".claude-work/projects/", ".claude-work/todos/", ".claude-work/file-history/"},
       ".claude/todos/a.json", ".claude-work/todos/a.json"},
      {"outside home", "claude", "CLAUDE_CONFIG_DIR", elsewhere("p/cc"), claude,
       elsewhere("p/cc"), {"projects/", "todos/", "file-history/"},
       ".claude/projects/x/s.jsonl", "projects/x/s.jsonl"},
      // An entry not named below the agent's home never reaches the moved home.
      {"outside home, other entry", "claude", "CLAUDE_CONFIG_DIR", elsewhere("p/cc"), claude,
       elsewhere("p/cc"), {"projects/", "todos/", "file-history/"},
       "projects/x/s.jsonl", "../projects/x/s.jsonl"},
      {"gemini", "gemini", "GEMINI_CLI_HOME", elsewhere("g"), {".gemini/tmp/"},
       elsewhere("g/.gemini"), {"tmp/"}, ".gemini/tmp/app/x", "tmp/app/x"},
      {"cursor chats in home", "cursor", "XDG_CONFIG_HOME", at(".config"), cursor, home(),
       {".config/cursor/chats/", ".cursor/projects/*/agent-transcripts/"},
       ".cursor/chats/h/c/store.db", ".config/cursor/chats/h/c/store.db"},
      // The chats go to the configuration directory (see the mount below), the project
      // transcripts stay in home/.cursor: the names are those of the default home.
      {"cursor chats outside home", "cursor", "CURSOR_CONFIG_DIR", elsewhere("cur"), cursor,
       home(), cursor, ".cursor/chats/h/c/store.db", ".cursor/chats/h/c/store.db"},
      // clang-format on
  };
  for (const auto& c : cases) {
    // An empty value unsets the variable, which gives the agent's default home.
    ScopedEnv env(c.var.c_str(), c.value.empty() ? std::nullopt : std::optional(c.value));
    // RestoreRootOf gives the directory, the rewritten prefixes, an optional rename and the mounts
    // for the agent's current environment.
    auto root = RestoreRootOf(c.agent, home(), c.prefixes);
    // A case with an empty dir expects an Invalid error instead of a root.
    if (c.dir.empty()) {
      ASSERT_FALSE(root.has_value()) << c.name;
      EXPECT_TRUE(root.error().is(ErrorKind::Invalid));
      continue;
    }
    ASSERT_TRUE(root.has_value()) << c.name << ": " << root.error().message();
    EXPECT_EQ(root->dir, c.dir) << c.name;
    EXPECT_EQ(root->prefixes, c.want) << c.name;
    EXPECT_EQ(root->rename ? root->rename(c.entry) : c.entry, c.entryWant) << c.name;
  }
}

// Only a moved place outside the directory the unpack goes under is mounted.
TEST_F(MovedHomesTest, RestoreRootMountsTheMovedPlacesOutsideHome) {
  const std::vector<std::string> cursor = {".cursor/chats/",
                                           ".cursor/projects/*/agent-transcripts/"};
  struct Case {
    std::string name, var, value;
    std::vector<std::string> mounts;  // "name=dir"
  } cases[] = {
      {"outside home",
       "CURSOR_CONFIG_DIR",
       elsewhere("cur"),
       {".cursor/chats=" + elsewhere("cur/chats")}},
      {"xdg outside home",
       "XDG_CONFIG_HOME",
       elsewhere("xdg"),
       {".cursor/chats=" + elsewhere("xdg/cursor/chats")}},
      {"inside home", "CURSOR_CONFIG_DIR", at("cfg/cursor"), {}},
      {"default", "CURSOR_CONFIG_DIR", "", {}},
  };
  for (const auto& c : cases) {
    // XDG_CONFIG_HOME is unset in each case, so only the case's own variable decides where
    // Cursor's chats are.
    ScopedEnv unsetXdg("XDG_CONFIG_HOME", std::nullopt);
    ScopedEnv env(c.var.c_str(), c.value.empty() ? std::nullopt : std::optional(c.value));
    auto root = RestoreRootOf("cursor", home(), cursor);
    ASSERT_TRUE(root.has_value()) << c.name << ": " << root.error().message();
    std::vector<std::string> mounts;
    // Each mount is written as "archive name=directory on disk"; a moved place inside home needs
    // no mount, because the unpack already reaches it.
    for (const auto& m : root->mounts) mounts.push_back(m.name + "=" + m.dir);
    EXPECT_EQ(mounts, c.mounts) << c.name;
    // The restore stays rooted at home in every case; only the chats outside it are mounted.
    EXPECT_EQ(root->dir, home()) << c.name;
  }
}

TEST_F(MovedHomesTest, ClaudeRenameMovesALongProjectFolderToTheLocalName) {
  const std::string local = "/Users/someone/src/short";
  // A project with a long, cut folder name is renamed to the folder of a short local path.
  auto rename = ClaudeProjectRename(kLongProject, local);
  ASSERT_TRUE(rename);
  // Entries nested deep under the session folder are renamed by their project folder prefix alone.
  const std::string from = ".claude/projects/" + MungeClaudePath(kLongProject) + "/";
  EXPECT_EQ(rename(from + "s/subagents/agent-a1.meta.json"),
            ".claude/projects/-Users-someone-src-short/s/subagents/agent-a1.meta.json");
  // The way back from the local name leads to the cut folder name, not the uncut one.
  auto back = ClaudeProjectRename(local, kLongProject);
  ASSERT_TRUE(back);
  EXPECT_EQ(back(".claude/projects/-Users-someone-src-short/s.jsonl"), from + "s.jsonl");
}

}  // namespace
}  // namespace kavel::agents
