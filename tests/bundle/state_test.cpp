/*
 * Tests the sync state file that LoadState reads from the path in KAVEL_SKILLS_STATE. Entries are
 * keyed by server, scope, agent, project and name, and hold a version, a manifest and a sync time.
 * Set and Forget write the file at once, creating its directories privately, and keep entries
 * written meanwhile by other loaders or processes. The tests cover the missing file, the exact
 * JSON form, null and damaged files, key building, Names filtering, and concurrent writers.
 */
#include "bundle/state.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "../agents/fixture.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::bundle {
namespace {

using agents::testing::ScopedEnv;

class StateTest : public ::testing::Test {
 protected:
  // tmp_ is declared before env_, so it is built first and path() can already use it. The variable
  // points into sub/dir, which does not yet exist.
  StateTest() : env_("KAVEL_SKILLS_STATE", path()) {}
  std::string path() const { return tmp_.path() + "/sub/dir/state.json"; }
  fs::TempDir tmp_;
  ScopedEnv env_;
};

TEST_F(StateTest, MissingFileThenFirstSetCreatesItPrivately) {
  auto st = LoadState();
  ASSERT_TRUE(st.has_value());
  // A missing file loads as empty state: Get returns a default Entry, and loading creates no file.
  EXPECT_EQ(st->Get("S", "user", "claude", "", "skills/x"), Entry{});
  EXPECT_FALSE(fs::exists(path()));
  ASSERT_TRUE(st->Set("S", "user", "claude", "", "skills/x", 3, {{"SKILL.md", "ab"}}));
  // The first Set creates the file with mode 0600 and its new directory with 0700.
  EXPECT_EQ(fs::lstat(path())->mode & 0777, 0600u);
  EXPECT_EQ(fs::lstat(paths::dir(path()))->mode & 0777, 0700u);

  auto again = LoadState();
  ASSERT_TRUE(again.has_value());
  // "S/" finds the entry stored under "S" because trailing slashes of the server are dropped from
  // the key.
  auto e = again->Get("S/", "user", "claude", "", "skills/x");
  EXPECT_EQ(e.Version, 3);
  EXPECT_EQ(e.Manifest, (Manifest{{"SKILL.md", "ab"}}));
  // Set stamps Synced with a time other than the zero time.
  EXPECT_NE(e.Synced, kZeroTime);
}

TEST_F(StateTest, FileForm) {
  State st;
  st.path = path();
  // An empty project leaves two bars side by side in the key.
  st.Bundles["S|user|claude||skills/x"] =
      Entry{2, {{"b", "2"}, {"a", "1"}}, *parseRFC3339("2025-01-02T03:04:05.5+02:00")};
  // Keys and manifest entries come out sorted (b before a becomes a, b), the time is turned into
  // UTC (03:04:05.5+02:00 becomes 01:04:05.5Z) and indentation is two spaces. Decoding the text
  // gives the same map back.
  EXPECT_EQ(encodeState(st.Bundles),
            "{\n  \"bundles\": {\n    \"S|user|claude||skills/x\": {\n      \"manifest\": {\n"
            "        \"a\": \"1\",\n        \"b\": \"2\"\n      },\n      \"synced\": "
            "\"2025-01-02T01:04:05.5Z\",\n      \"version\": 2\n    }\n  }\n}");
  auto back = decodeState(encodeState(st.Bundles));
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, st.Bundles);
}

TEST_F(StateTest, NullAndDamagedFiles) {
  ASSERT_TRUE(fs::makeDirs(paths::dir(path()), 0700));
  // A null bundles map loads as empty, while bad JSON or a version of the wrong type makes the
  // load fail.
  ASSERT_TRUE(fs::writeFile(path(), R"({"bundles": null})", 0600));
  auto st = LoadState();
  ASSERT_TRUE(st.has_value());
  EXPECT_TRUE(st->Bundles.empty());

  ASSERT_TRUE(fs::writeFile(path(), "{not json", 0600));
  EXPECT_FALSE(LoadState().has_value());
  ASSERT_TRUE(fs::writeFile(path(), R"({"bundles": {"k": {"version": "x"}}})", 0600));
  EXPECT_FALSE(LoadState().has_value());
}

TEST_F(StateTest, KeysNamesAndForget) {
  EXPECT_EQ(StateKey("http://s//", "user", "claude", "", "skills/deploy"),
            "http://s|user|claude||skills/deploy");
  auto st = LoadState();
  ASSERT_TRUE(st.has_value());
  ASSERT_TRUE(st->Set("S", "user", "claude", "", "a", 1, {}));
  ASSERT_TRUE(st->Set("S", "user", "claude", "", "b/c", 1, {}));
  ASSERT_TRUE(st->Set("S", "project", "claude", "/p", "a", 1, {}));
  ASSERT_TRUE(st->Set("S", "org", "claude", "", "o", 1, {}));
  ASSERT_TRUE(st->Set("T", "user", "claude", "", "t", 1, {}));
  // Names matches server, scope, agent and project exactly, so the project, org, other-server and
  // claude-x entries do not appear.
  ASSERT_TRUE(st->Set("S", "user", "claude-x", "", "x", 1, {}));
  auto names = st->Names("S", "user", "claude", "");
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b/c"}));
  ASSERT_TRUE(st->Forget("S", "user", "claude", "", "a"));
  EXPECT_EQ(st->Get("S", "user", "claude", "", "a").Version, 0);
  // Forgetting a name that was never set still succeeds.
  ASSERT_TRUE(st->Forget("S", "user", "claude", "", "never-there"));
  // A fresh load shows that Forget reached the file.
  EXPECT_EQ(LoadState()->Names("S", "user", "claude", ""), std::vector<std::string>{"b/c"});
}

TEST_F(StateTest, TwoWritersKeepEachOthersEntries) {
  // A command and the daemon each loaded the file before the other wrote.
  auto a = LoadState();
  auto b = LoadState();
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->Set("S", "user", "claude", "", "from-a", 1, {}));
  ASSERT_TRUE(b->Set("S", "user", "claude", "", "from-b", 1, {}));
  ASSERT_TRUE(b->Forget("S", "user", "claude", "", "from-b"));
  ASSERT_TRUE(a->Set("S", "user", "claude", "", "from-a", 2, {}));
  auto merged = LoadState();
  EXPECT_EQ(merged->Get("S", "user", "claude", "", "from-a").Version, 2);
  EXPECT_EQ(merged->Get("S", "user", "claude", "", "from-b").Version, 0);

  // Many processes at once: every entry lands, no temporary file is left.
  std::vector<pid_t> kids;
  // Eight processes each set ten names; with from-a from above, Names must count 81.
  for (int i = 0; i < 8; ++i) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      auto st = LoadState();
      bool ok = st.has_value();
      for (int j = 0; ok && j < 10; ++j) {
        ok = st->Set("S", "user", "claude", "", fmt::format("p{}/u{}", i, j), 1, {}).has_value();
      }
      ::_exit(ok ? 0 : 1);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto all = LoadState();
  EXPECT_EQ(all->Names("S", "user", "claude", "").size(), 81u);
  auto left = fs::listDir(paths::dir(path()));
  ASSERT_TRUE(left.has_value());
  for (const auto& e : *left) {
    // Only the state file and its lock file may remain; no temporary file from any writer.
    EXPECT_TRUE(e.name == "state.json" || e.name == "state.json.lock") << e.name;
  }
}

}  // namespace
}  // namespace kavel::bundle
