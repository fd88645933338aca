#include "sessionsync/push.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "agents/agents.h"
#include "api/records.h"
#include "client/client.h"
#include "env_guard.h"
#include "platform/fs.h"
#include "sessionsync/fingerprint.h"

namespace kavel::sessionsync {
namespace {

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
  EXPECT_EQ(fingerprint(s), "1000000000-2-42");

  // A file that cannot be examined adds nothing but still counts as listed.
  ASSERT_EQ(::unlink(b.c_str()), 0);
  EXPECT_EQ(fingerprint(s), "1000000000-2-10");

  s.ModTime = Time(std::chrono::nanoseconds(1700000000123456789));
  EXPECT_EQ(fingerprint(s), "1700000000123456789-2-10");

  // Sizes the detector took with the time stand for the files, which are not looked at again.
  s.Bytes = 99;
  EXPECT_EQ(fingerprint(s), "1700000000123456789-2-99");
}

TEST(Fingerprint, FollowsSymbolicLinks) {
  fs::TempDir tmp;
  const std::string target = tmp.path() + "/target", link = tmp.path() + "/link";
  ASSERT_TRUE(fs::writeFile(target, std::string(7, 'x'), 0644).has_value());
  ASSERT_EQ(::symlink(target.c_str(), link.c_str()), 0);
  const std::string dangling = tmp.path() + "/dangling";
  ASSERT_EQ(::symlink("/nonexistent/kavel", dangling.c_str()), 0);
  EXPECT_EQ(fingerprint(sessionWith(tmp.path(), {link, dangling})), "1000000000-2-7");
}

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
  EXPECT_TRUE(fs::listDir(tmpdir.path()).value().empty());
}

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
