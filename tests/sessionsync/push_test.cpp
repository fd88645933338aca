/*
 * Tests the push path from a session's files to the server. fingerprint reduces a session to a
 * "time-count-bytes" string, which the State's Pushed map stores. PackSession streams a session's
 * files into an archive through a callback sink. PushSession packs a session and then sends it
 * with a client. The push cases point the client at a port where nothing listens and set TMPDIR to
 * an empty directory, so each failure can also be checked for leftover temporary files.
 */
#include "sessionsync/push.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agents/agents.h"
#include "api/records.h"
#include "archive/archive.h"
#include "client/client.h"
#include "env_guard.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "sessionsync/fingerprint.h"

namespace kavel::sessionsync {
namespace {

// Builds a home-based claude session over the given files, with a fixed session id. Its ModTime of
// one second is why fingerprints in these tests start with 1000000000.
agents::LocalSession sessionWith(const std::string& base, std::vector<std::string> files) {
  agents::LocalSession s;
  s.Agent = "claude";
  s.SessionID = "0a1b2c3d";
  s.Base = "home";
  s.BaseDir = base;
  s.Files = std::move(files);
  s.ModTime = Time(std::chrono::seconds(1));
  return s;
}

TEST(Fingerprint, TimeCountAndSizes) {
  fs::TempDir tmp;
  const std::string a = tmp.path() + "/a", b = tmp.path() + "/b";
  ASSERT_TRUE(fs::writeFile(a, std::string(10, 'x'), 0644).has_value());
  ASSERT_TRUE(fs::writeFile(b, std::string(32, 'y'), 0644).has_value());
  auto s = sessionWith(tmp.path(), {a, b});
  // One second as nanoseconds, 2 listed files, and 10 + 32 = 42 bytes.
  EXPECT_EQ(fingerprint(s), "1000000000-2-42");

  // A file that cannot be examined adds nothing but still counts as listed.
  ASSERT_EQ(::unlink(b.c_str()), 0);
  // The count stays 2 while the size drops to the 10 bytes of the remaining file.
  EXPECT_EQ(fingerprint(s), "1000000000-2-10");

  // The time field is the full nanosecond count, with no rounding to seconds.
  s.ModTime = Time(std::chrono::nanoseconds(1700000000123456789));
  EXPECT_EQ(fingerprint(s), "1700000000123456789-2-10");

  // Sizes the detector took with the time stand for the files, which are not looked at again.
  s.Bytes = 99;
  // The recorded 99 replaces the 10 bytes still on disk.
  EXPECT_EQ(fingerprint(s), "1700000000123456789-2-99");
}

// The link counts the 7 bytes of its target rather than its own size. The dangling link is still
// listed (count 2) but adds no bytes, like a deleted file.
TEST(Fingerprint, FollowsSymbolicLinks) {
  fs::TempDir tmp;
  const std::string target = tmp.path() + "/target", link = tmp.path() + "/link";
  ASSERT_TRUE(fs::writeFile(target, std::string(7, 'x'), 0644).has_value());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = tmp.path() + "/dangling";
  ASSERT_EQ(::symlink("/nonexistent/kavel", dangling.c_str()), 0);
  EXPECT_EQ(fingerprint(sessionWith(tmp.path(), {link, dangling})), "1000000000-2-7");
}

// A session in a home its user moved packs to the very bytes it packs to in the default
// home: every entry is named after the default place, so archives restore alike whichever
// way the pushing machine kept its agents.
TEST(PackSession, MovedHomesPackToTheBytesOfTheDefaultHome) {
  // Each case names an agent, the environment variable that moves its storage, the moved and
  // default directories, and one session file relative to them.
  struct Case {
    std::string agent, var, movedDir, defaultDir, file;
  } cases[] = {
      {"codex", "CODEX_HOME", "codex-home", ".codex",
       "sessions/2026/01/02/rollout-2026-01-02T10-00-00-0a1b2c3d.jsonl"},
      {"claude", "CLAUDE_CONFIG_DIR", "claude-home", ".claude",
       "projects/-home-u-app/0a1b2c3d.jsonl"},
      {"pi", "PI_CODING_AGENT_DIR", "pi-agent", ".pi/agent",
       "sessions/--home-u-app--/2026-01-02_0a1b2c3d.jsonl"},
  };
  for (const auto& c : cases) {
    fs::TempDir tmp;
    const std::string home = paths::join(tmp.path(), "home");
    const std::string moved = paths::join(tmp.path(), c.movedDir);
    auto packed = [&](const std::string& dir) {
      const std::string file = paths::join(dir, c.file);
      EXPECT_TRUE(fs::makeDirs(paths::dir(file), 0700).has_value());
      EXPECT_TRUE(fs::writeFile(file, "{\"cwd\":\"/home/u/app\"}\n", 0600).has_value());
      // Both copies get identical access and modification times, so any time the archive records
      // cannot make the two packs differ.
      struct timespec times[2] = {{1767348000, 0}, {1767348000, 0}};
      EXPECT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, 0), 0);
      // BaseDir is the home in both passes; only where the file lies and the environment variable
      // change.
      auto s = sessionWith(home, {file});
      s.Agent = c.agent;
      std::string out;
      auto n = PackSession(archive::Sink::callback([&out](std::string_view chunk) -> Status {
                             out.append(chunk);
                             return {};
                           }),
                           s);
      EXPECT_TRUE(n.has_value()) << c.agent << ": " << (n ? "" : n.error().message());
      return out;
    };
    testing::EnvGuard env;
    // With the variable unset, the agent's storage is looked for at its default place under home.
    env.unset(c.var);
    const std::string atDefault = packed(paths::join(home, c.defaultDir));
    env.set(c.var, moved);
    const std::string atMoved = packed(moved);
    // Two empty packs would compare equal trivially, so emptiness is ruled out first.
    EXPECT_FALSE(atDefault.empty()) << c.agent;
    EXPECT_EQ(atMoved, atDefault) << c.agent;
  }
}

// A listed file that does not exist must fail the push while packing. The error must name the
// missing file, and the client must never be reached.
TEST(PushSession, VanishedFileFailsBeforeAnyRequestAndLeavesNoTemporaryFile) {
  fs::TempDir home, tmpdir;
  testing::EnvGuard env;
  env.set("TMPDIR", tmpdir.path());
  const std::string present = home.path() + "/.claude/projects/-p/a.jsonl";
  ASSERT_TRUE(fs::makeDirs(home.path() + "/.claude/projects/-p", 0755).has_value());
  ASSERT_TRUE(fs::writeFile(present, "{}\n", 0644).has_value());
  auto s = sessionWith(home.path(), {present, home.path() + "/.claude/projects/-p/gone.jsonl"});

  // Nothing listens on this port: had a request been made, the error would say so.
  client::Client c("http://127.0.0.1:1", "t");
  auto res = PushSession(c, "ws1", s);
  ASSERT_FALSE(res.has_value());
  EXPECT_NE(res.error().message().find("gone.jsonl"), std::string::npos) << res.error().message();
  // Whatever temporary file PushSession made under TMPDIR must be gone after the failure.
  EXPECT_TRUE(fs::listDir(tmpdir.path()).value().empty());
}

// Here packing succeeds and the failure comes from the request to the closed port; the temporary
// file must still be removed.
TEST(PushSession, UnreachableServerLeavesNoTemporaryFile) {
  fs::TempDir home, tmpdir;
  testing::EnvGuard env;
  env.set("TMPDIR", tmpdir.path());
  const std::string f = home.path() + "/.claude/projects/-p/a.jsonl";
  ASSERT_TRUE(fs::makeDirs(home.path() + "/.claude/projects/-p", 0755).has_value());
  ASSERT_TRUE(fs::writeFile(f, "{}\n", 0644).has_value());

  client::Client c("http://127.0.0.1:1", "t");
  auto res = PushSession(c, "ws1", sessionWith(home.path(), {f}));
  ASSERT_FALSE(res.has_value());
  EXPECT_TRUE(fs::listDir(tmpdir.path()).value().empty());
}

}  // namespace
}  // namespace kavel::sessionsync
