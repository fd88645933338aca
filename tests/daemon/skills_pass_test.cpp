#include "daemon/skills_pass.h"

#include <gtest/gtest.h>

#include "../skillsync/fake_remote.h"
#include "../sessionsync/env_guard.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {
namespace {

using skillsync::BundleKey;
using skillsync::testing::FakeRemote;

TEST(DecidePullTest, Table) {
  struct Case {
    int64_t state, server;
    bool org, exists, changed;
    PullDecision want;
  };
  const Case cases[] = {
      {3, 3, false, true, true, PullDecision::Nothing},
      {4, 3, true, false, false, PullDecision::Nothing},
      {1, 2, true, true, true, PullDecision::Pull},  // org units follow the server
      {1, 2, false, false, false, PullDecision::Pull},
      {0, 2, false, false, false, PullDecision::Pull},
      {0, 2, false, true, false, PullDecision::Conflict},  // never synced but present here
      {1, 2, false, true, true, PullDecision::Conflict},
      {1, 2, false, true, false, PullDecision::Pull},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(decidePull(c.state, c.server, c.org, c.exists, c.changed), c.want)
        << c.state << " " << c.server << " " << c.org << c.exists << c.changed;
  }
}

TEST(DebouncerTest, SettlesAfterTheWindowAndRestartsOnEdits) {
  using namespace std::chrono_literals;
  debouncer deb{std::chrono::minutes(2), {}};
  const Time t0 = now();
  EXPECT_FALSE(Observe(deb, "u", "h1", t0));
  EXPECT_FALSE(Observe(deb, "u", "h1", t0 + 119s));
  EXPECT_TRUE(Observe(deb, "u", "h1", t0 + 120s));
  EXPECT_FALSE(Observe(deb, "u", "h2", t0 + 130s));  // edited again: the wait restarts
  EXPECT_FALSE(Observe(deb, "u", "h2", t0 + 200s));
  EXPECT_TRUE(Observe(deb, "u", "h2", t0 + 250s));
  Forget(deb, "u");
  EXPECT_FALSE(Observe(deb, "u", "h2", t0 + 251s));

  debouncer zero{Duration::zero(), {}};
  EXPECT_TRUE(Observe(zero, "u", "h", t0));
}

TEST(ManifestHashTest, CanonicalText) {
  EXPECT_EQ(manifestHash({{"b", "2"}, {"a", "1"}}), "a=1\nb=2");
  EXPECT_EQ(manifestHash({}), "");
}

class SkillsPassTest : public ::testing::Test {
 protected:
  SkillsPassTest() {
    env.set("HOME", home());
    env.set("KAVEL_AGENTS", tmp.path() + "/agents.json");
    env.set("KAVEL_SKILLS_STATE", tmp.path() + "/state.json");
    env.set("KAVEL_CONFIG", tmp.path() + "/config.json");
    env.set("KAVEL_SERVER", "http://kavel.test");
    env.unset("XDG_CONFIG_HOME");
    d.home = home();
    d.host = "here";
    d.skills = skillsSync{debouncer{Duration::zero(), {}}, {}};
    d.log = [this](std::string_view l) { lines.emplace_back(l); };
  }
  std::string home() const { return tmp.path() + "/home"; }
  std::string at(std::string_view rel) const { return paths::join(home(), rel); }
  void put(std::string_view rel, std::string_view data) {
    ASSERT_TRUE(fs::makeDirs(paths::dir(at(rel)), 0755));
    ASSERT_TRUE(fs::writeFile(at(rel), data, 0644));
  }
  std::string read(std::string_view rel) { return fs::readFile(at(rel)).value_or("<missing>"); }
  std::vector<std::string> pass() {
    lines.clear();
    skillsPassWith(d, remote, {});
    return lines;
  }

  fs::TempDir tmp;
  kavel::testing::EnvGuard env;
  Daemon d;
  FakeRemote remote;
  std::vector<std::string> lines;
  const BundleKey userKey{"user", "claude", "", "skills/pdf"};
};

TEST_F(SkillsPassTest, PushPullAndIdle) {
  put(".claude/skills/pdf/SKILL.md", "one");
  EXPECT_EQ(pass(), std::vector<std::string>{"skills pushed claude/user/skills/pdf v1 (1 files)"});
  EXPECT_TRUE(pass().empty());  // nothing changed: nothing sent
  EXPECT_EQ(remote.bundlePuts, 1);

  remote.publish(userKey, {{"SKILL.md", "two"}});
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "skills pulled claude/user/skills/pdf v2: 1 written, 0 deleted"});
  EXPECT_EQ(read(".claude/skills/pdf/SKILL.md"), "two");
  EXPECT_TRUE(pass().empty());
}

TEST_F(SkillsPassTest, ConflictIsLoggedOnceAndNothingIsOverwritten) {
  put(".claude/skills/pdf/SKILL.md", "one");
  pass();
  put(".claude/skills/pdf/SKILL.md", "mine");
  remote.publish(userKey, {{"SKILL.md", "theirs"}});
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "skills conflict claude/user/skills/pdf: server has v2, local files "
                        "modified; run `kavel pull --skills` to resolve",
                        "skills stale claude/user/skills/pdf: server moved past v1; run `kavel "
                        "pull --skills` to merge"}));
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(read(".claude/skills/pdf/SKILL.md"), "mine");
  EXPECT_EQ(remote.units.begin()->second.back().Files[0].SHA256, sha256Hex("theirs"));
}

TEST_F(SkillsPassTest, NeverSyncedUnitPresentOnBothSidesIsAConflict) {
  put(".claude/skills/pdf/SKILL.md", "mine");
  remote.publish(userKey, {{"SKILL.md", "theirs"}});
  auto got = pass();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got[0],
            "skills conflict claude/user/skills/pdf: server has v1, local files modified; run "
            "`kavel pull --skills` to resolve");
  EXPECT_EQ(read(".claude/skills/pdf/SKILL.md"), "mine");
}

TEST_F(SkillsPassTest, DeletedOnServer) {
  put(".claude/skills/pdf/SKILL.md", "one");
  put(".claude/skills/keep/SKILL.md", "k");
  put(".claude/skills/keep/notes.md", "n");
  pass();
  remote.units.clear();
  put(".claude/skills/keep/notes.md", "edited");
  EXPECT_EQ(pass(), (std::vector<std::string>{
                        "skills removed claude/user/skills/keep (deleted on server): 1 files, 1 "
                        "modified kept",
                        "skills removed claude/user/skills/pdf (deleted on server): 1 files, 0 "
                        "modified kept"}));
  EXPECT_FALSE(fs::exists(at(".claude/skills/pdf")));
  EXPECT_EQ(read(".claude/skills/keep/notes.md"), "edited");
  EXPECT_TRUE(remote.units.empty());  // not published again in the same pass
}

TEST_F(SkillsPassTest, DebounceWaitsForQuiet) {
  d.skills->deb.window = std::chrono::hours(1);
  put(".claude/skills/pdf/SKILL.md", "one");
  EXPECT_TRUE(pass().empty());
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(remote.bundlePuts, 0);
  d.skills->deb.seen.begin()->second.first -= std::chrono::hours(2);
  EXPECT_EQ(pass(), std::vector<std::string>{"skills pushed claude/user/skills/pdf v1 (1 files)"});
}

TEST_F(SkillsPassTest, OrgUnitsAreLinkedAndFollowTheServer) {
  BundleKey org{"org", "claude", "", "skills/deploy"};
  remote.publish(org, {{"SKILL.md", "v1"}});
  EXPECT_EQ(pass(), std::vector<std::string>{
                        "skills pulled claude/org/skills/deploy v1: 1 written, 0 deleted"});
  EXPECT_EQ(read(".claude/skills/deploy/SKILL.md"), "v1");  // through the link
  put(".kavel/org/claude/skills/deploy/SKILL.md", "edited here");
  remote.publish(org, {{"SKILL.md", "v2"}});
  pass();
  EXPECT_EQ(read(".kavel/org/claude/skills/deploy/SKILL.md"), "v2");
  EXPECT_EQ(remote.units.size(), 1u);  // the linked unit was never pushed as a user unit
}

TEST_F(SkillsPassTest, UnreachableServerAndUnappliableUnit) {
  remote.down = true;
  auto got = pass();
  ASSERT_EQ(got.size(), 1u);
  EXPECT_TRUE(got[0].starts_with("skills: list failed: ")) << got[0];
  remote.down = false;

  // A directory where the bundle's file goes fails that unit only.
  ASSERT_TRUE(fs::makeDirs(at(".claude/skills/pdf/SKILL.md"), 0755));
  remote.publish(userKey, {{"SKILL.md", "x"}});
  remote.publish(BundleKey{"user", "claude", "", "skills/ok"}, {{"SKILL.md", "ok"}});
  got = pass();
  EXPECT_EQ(got, (std::vector<std::string>{
                     "skills pulled claude/user/skills/ok v1: 1 written, 0 deleted",
                     "skills: pull claude/user/skills/pdf: SKILL.md: is a directory"}));
}

TEST_F(SkillsPassTest, SwitchedOff) {
  d.skills.reset();
  put(".claude/skills/pdf/SKILL.md", "one");
  EXPECT_TRUE(pass().empty());
  EXPECT_EQ(remote.lists, 0);
}

}  // namespace
}  // namespace kavel::daemon
