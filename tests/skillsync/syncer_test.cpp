/*
 * Exercises the syncer against FakeRemote, with HOME, the agents file, the state file, the config
 * file and the server URL all redirected into a temporary directory. Each test builds a Syncer
 * through New with the fake remote and a callback that collects warnings. From there the tests
 * trace push (parent tracking, blob deduplication, stale refusal and forcing), pull (keeping local
 * edits, dry runs, refusing bad unit names) and remove. The OrgTest cases check how org-scope
 * units stored under .kavel/org are symlinked into the user's agent directory without disturbing
 * the user's own files.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "../agents/fixture.h"
#include "fake_remote.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "skillsync/skillsync.h"

namespace kavel::skillsync {
namespace {

using agents::testing::ScopedEnv;
using agents::testing::symlinkTo;
using agents::testing::writeFile;
using testing::FakeRemote;

class SyncerTest : public ::testing::Test {
 protected:
  // The server URL ends in a slash on purpose; the push test checks that the state key is written
  // without it.
  SyncerTest()
      : home_("HOME", tmp_.path() + "/home"),
        agents_("KAVEL_AGENTS", tmp_.path() + "/agents.json"),
        state_("KAVEL_SKILLS_STATE", tmp_.path() + "/state/state.json"),
        config_("KAVEL_CONFIG", tmp_.path() + "/config.json"),
        server_("KAVEL_SERVER", "http://kavel.test/"),
        xdg_("XDG_CONFIG_HOME", std::nullopt) {}

  std::string home() const { return tmp_.path() + "/home"; }
  std::string at(std::string_view rel) const { return paths::join(home(), rel); }

  // Clears the collected warnings first, so each test sees only warnings raised after it last
  // created a syncer.
  Syncer syncer() {
    warnings.clear();
    auto s = New(&remote, home(), [this](const std::string& w) { warnings.push_back(w); });
    EXPECT_TRUE(s.has_value()) << s.error().message();
    return std::move(*s);
  }
  // With a single scope the last target is the only one; the arguments follow Targets(agent,
  // scopes, home, project) with no project directory.
  Target target(std::string_view scopes = "user", std::string_view agent = "claude") {
    auto t = Targets(agent, scopes, home(), "");
    EXPECT_FALSE(t.targets.empty());
    return t.targets.back();
  }
  // A missing unit records a test failure but returns an empty Unit, so the test goes on to report
  // later mismatches.
  agents::Unit unitNamed(const Target& t, std::string_view name) {
    for (const auto& u : t.Root.Units().units) {
      if (u.Name == name) return u;
    }
    ADD_FAILURE() << "no unit " << name;
    return {};
  }
  // Builds and pushes one unit; returns the version.
  int64_t push(Syncer& s, const Target& t, std::string_view name) {
    // Pushes without force, so a stale parent fails here; -1 stands for any failed push.
    auto built = s.Build(t, unitNamed(t, name));
    EXPECT_TRUE(built.has_value());
    auto v = s.Push(t, built->bundle, built->blobs, false);
    EXPECT_TRUE(v.has_value()) << v.error().message();
    return v.value_or(-1);
  }
  // An absent file reads as "<missing>", which makes a removed file visible in assertion output.
  std::string read(std::string_view rel) { return fs::readFile(at(rel)).value_or("<missing>"); }

  // tmp_ is declared before the ScopedEnv members and is therefore constructed first, which the
  // constructor's initializers rely on when they call tmp_.path().
  fs::TempDir tmp_;
  ScopedEnv home_, agents_, state_, config_, server_, xdg_;
  FakeRemote remote;
  std::vector<std::string> warnings;
};

TEST_F(SyncerTest, TargetsOrderScopesAndWarnings) {
  // Spaces around scope names are trimmed and the result is ordered org before user, whatever
  // order the names were given in.
  auto t = Targets("", " user , org", home(), "");
  ASSERT_EQ(t.targets.size(), 2u);
  EXPECT_EQ(t.targets[0].Scope, "org");
  EXPECT_EQ(t.targets[0].Root.BaseDir, at(".kavel/org/claude"));
  EXPECT_EQ(t.targets[0].Root.Include, t.targets[1].Root.Include);
  EXPECT_EQ(t.targets[1].Scope, "user");
  EXPECT_TRUE(t.warnings.empty());

  // An unknown scope and a project scope without a project directory both yield no targets and no
  // error.
  EXPECT_TRUE(Targets("", "nothing", home(), "").targets.empty());
  EXPECT_TRUE(Targets("", "project", home(), "").targets.empty());

  // An unknown agent only adds a warning; the known agent still gets its target.
  auto unknown = Targets("claude,foo", "user", home(), "");
  EXPECT_EQ(unknown.targets.size(), 1u);
  EXPECT_EQ(unknown.warnings, std::vector<std::string>{"foo: no config detector for this agent"});

  auto proj = Targets("claude", "user,project", home(), "/work/app");
  ASSERT_EQ(proj.targets.size(), 2u);
  EXPECT_EQ(proj.targets[1].Project, "/work/app");
  // Project targets append the project directory in parentheses to the label, while user keys
  // carry an empty project.
  EXPECT_EQ(proj.targets[1].Label("CLAUDE.md"), "claude/project/CLAUDE.md (/work/app)");
  EXPECT_EQ(proj.targets[0].Label("skills/pdf"), "claude/user/skills/pdf");
  EXPECT_EQ(proj.targets[0].Key("skills/pdf"), (BundleKey{"user", "claude", "", "skills/pdf"}));
}

TEST_F(SyncerTest, PushRecordsParentAndSkipsBlobsTheServerHas) {
  writeFile(at(".claude/skills/pdf/SKILL.md"), "skill");
  writeFile(at(".claude/skills/pdf/copy.md"), "skill");
  Syncer s = syncer();
  Target t = target();
  // The first push has parent 0 and becomes v1. The two files share content, so only one blob is
  // uploaded.
  EXPECT_EQ(push(s, t, "skills/pdf"), 1);
  EXPECT_EQ(remote.units.begin()->second.back().Parent, 0);
  EXPECT_EQ(remote.units.begin()->second.back().Agent, "claude");
  EXPECT_EQ(remote.uploads, 1);  // two files, one content

  // State keys ignore trailing slashes of the server URL.
  auto e = s.Entry(t, "skills/pdf");
  EXPECT_EQ(e.Version, 1);
  // The key is the server URL without its trailing slash, then scope, agent, project (empty here)
  // and name, joined by "|".
  EXPECT_TRUE(s.State.Bundles.contains("http://kavel.test|user|claude||skills/pdf"));

  // A fresh syncer sees the unit unchanged; the server already holds every blob.
  Syncer again = syncer();
  auto built = again.Build(t, unitNamed(t, "skills/pdf"));
  EXPECT_TRUE(Syncer::Unchanged(again.Entry(t, "skills/pdf"), built->bundle));
  remote.checks = remote.uploads = 0;
  ASSERT_TRUE(UploadBlobs(remote, built->blobs).has_value());
  EXPECT_EQ(remote.checks, 1);
  EXPECT_EQ(remote.uploads, 0);

  writeFile(at(".claude/skills/pdf/SKILL.md"), "edited");
  auto changed = again.Build(t, unitNamed(t, "skills/pdf"));
  EXPECT_FALSE(Syncer::Unchanged(again.Entry(t, "skills/pdf"), changed->bundle));
  // After the edit the bundle differs, so the push goes on top of v1 and becomes v2.
  auto v = again.Push(t, changed->bundle, changed->blobs, false);
  ASSERT_TRUE(v.has_value());
  EXPECT_EQ(*v, 2);
  EXPECT_EQ(remote.units.begin()->second.back().Parent, 1);
}

TEST_F(SyncerTest, NeverSyncedIsNotUnchangedEvenWhenEqual) {
  writeFile(at(".claude/CLAUDE.md"), "same");
  Syncer s = syncer();
  Target t = target();
  auto built = s.Build(t, unitNamed(t, "CLAUDE.md"));
  // A unit with no recorded entry counts as changed even when its content matches.
  EXPECT_FALSE(Syncer::Unchanged(s.Entry(t, "CLAUDE.md"), built->bundle));
}

TEST_F(SyncerTest, StalePushRecordsNothing) {
  writeFile(at(".claude/CLAUDE.md"), "mine");
  Syncer s = syncer();
  Target t = target();
  // Another machine publishes v1 first, so this syncer's push carries parent 0 and is refused as
  // stale.
  remote.publish(t.Key("CLAUDE.md"), {{"CLAUDE.md", "theirs"}});
  auto built = s.Build(t, unitNamed(t, "CLAUDE.md"));
  auto v = s.Push(t, built->bundle, built->blobs, false);
  ASSERT_FALSE(v.has_value());
  EXPECT_TRUE(v.error().is(ErrorKind::Stale));
  // The refused push leaves the entry at version 0; forcing then lands on top of the foreign v1 as
  // v2.
  EXPECT_EQ(s.Entry(t, "CLAUDE.md").Version, 0);
  auto forced = s.Push(t, built->bundle, built->blobs, true);
  ASSERT_TRUE(forced.has_value());
  EXPECT_EQ(*forced, 2);
}

TEST_F(SyncerTest, PullKeepsEditsAndTheirOldDigests) {
  Syncer s = syncer();
  Target t = target();
  auto v1 = remote.publish(t.Key("skills/pdf"), {{"SKILL.md", "one"}, {"run.sh", "r"}});
  // Both flags are off here, so files are written and state is recorded. Written lists the files
  // in path order.
  auto res = s.Pull(t, v1, false, false);
  ASSERT_TRUE(res.has_value()) << res.error().message();
  EXPECT_EQ(res->Written, (std::vector<std::string>{"SKILL.md", "run.sh"}));
  EXPECT_EQ(read(".claude/skills/pdf/SKILL.md"), "one");

  writeFile(at(".claude/skills/pdf/SKILL.md"), "local edit");
  auto v2 = remote.publish(t.Key("skills/pdf"), {{"SKILL.md", "two"}, {"run.sh", "r2"}});
  // SKILL.md was edited locally, so it is reported as Modified and kept, while run.sh is
  // overwritten with the new content.
  res = s.Pull(t, v2, false, false);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Modified, std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(read(".claude/skills/pdf/SKILL.md"), "local edit");
  EXPECT_EQ(read(".claude/skills/pdf/run.sh"), "r2");
  auto e = s.Entry(t, "skills/pdf");
  EXPECT_EQ(e.Version, 2);
  // The entry records v2 but keeps SKILL.md's digest from v1, so the next build sees the local
  // edit as a change rather than as v2's content.
  EXPECT_EQ(e.Manifest.at("SKILL.md"), sha256Hex("one"));  // the kept file's old digest

  // So the next build counts the edit as a change.
  auto built = s.Build(t, unitNamed(t, "skills/pdf"));
  EXPECT_FALSE(Syncer::Unchanged(e, built->bundle));

  // A dry run reports and changes neither files nor state.
  auto v3 = remote.publish(t.Key("skills/pdf"), {{"SKILL.md", "three"}});
  // With both flags set, the pull only reports what it would write: the state stays at v2 and the
  // local edit stays on disk.
  auto dry = s.Pull(t, v3, true, true);
  ASSERT_TRUE(dry.has_value());
  EXPECT_EQ(dry->Written, std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(s.Entry(t, "skills/pdf").Version, 2);
  EXPECT_EQ(read(".claude/skills/pdf/SKILL.md"), "local edit");

  api::Bundle hostile = v3;
  hostile.Name = "../../escape";
  // A name containing ".." is rejected before anything is written.
  auto refused = s.Pull(t, hostile, true, false);
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().message(), "refusing unsafe unit name");
}

TEST_F(SyncerTest, RemoveKeepsEditedFilesAndForgetsCleanUnits) {
  Syncer s = syncer();
  Target t = target();
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key("skills/a"), {{"SKILL.md", "a"}, {"x.md", "x"}}),
                     false, false));
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key("agents/rev"), {{"rev.md", "r"}}), false, false));
  writeFile(at(".claude/skills/a/x.md"), "edited");

  // Only the unedited SKILL.md is deleted; the edited x.md is kept, so the entry keeps version 1.
  auto res = s.Remove(t, "skills/a", false, false);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Deleted, std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(res->Modified, std::vector<std::string>{"x.md"});
  EXPECT_EQ(read(".claude/skills/a/x.md"), "edited");
  EXPECT_EQ(s.Entry(t, "skills/a").Version, 1);

  // A single-file unit: the file goes, and its parent when nothing else is left in it.
  res = s.Remove(t, "agents/rev", false, false);
  ASSERT_TRUE(res.has_value());
  EXPECT_EQ(res->Deleted, std::vector<std::string>{"rev.md"});
  EXPECT_FALSE(fs::exists(at(".claude/agents")));
  EXPECT_TRUE(fs::isDir(at(".claude")));
  EXPECT_EQ(s.Entry(t, "agents/rev").Version, 0);
  EXPECT_EQ(s.Names(t), std::vector<std::string>{"skills/a"});
}

class OrgTest : public SyncerTest {
 protected:
  Target org() { return target("org"); }
};

// The unit is written under .kavel/org/claude, and the user path becomes a symlink holding that
// absolute path.
TEST_F(OrgTest, PulledUnitIsLinkedIntoTheUserRoot) {
  Syncer s = syncer();
  Target t = org();
  auto b = remote.publish(t.Key("skills/deploy"), {{"SKILL.md", "org"}});
  ASSERT_TRUE(s.Pull(t, b, true, false).has_value());
  const std::string link = at(".claude/skills/deploy");
  char buf[4096];
  ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, n), at(".kavel/org/claude/skills/deploy"));
  EXPECT_TRUE(warnings.empty());

  // Pulling again leaves the link; the user scope does not see it as a unit of its own.
  ASSERT_TRUE(s.Pull(t, b, true, false).has_value());
  EXPECT_TRUE(warnings.empty());
  auto user = target("user").Root.Units();
  EXPECT_TRUE(user.units.empty());
  EXPECT_TRUE(user.warnings.empty());

  // Removing the org unit removes the link only.
  ASSERT_TRUE(s.Remove(t, "skills/deploy", true, false).has_value());
  EXPECT_FALSE(fs::exists(link));
}

TEST_F(OrgTest, TheUsersOwnUnitIsNeverTouched) {
  // The user's own directory and file occupy the link paths. Each pull still writes the org copy
  // but skips the link with one warning per unit, and removal leaves the user's files as they
  // were.
  writeFile(at(".claude/skills/deploy/SKILL.md"), "mine");
  writeFile(at(".claude/agents/rev.md"), "my agent");
  Syncer s = syncer();
  Target t = org();
  ASSERT_TRUE(
      s.Pull(t, remote.publish(t.Key("skills/deploy"), {{"SKILL.md", "org"}}), true, false));
  ASSERT_TRUE(
      s.Pull(t, remote.publish(t.Key("agents/rev"), {{"rev.md", "org agent"}}), true, false));
  EXPECT_EQ(warnings,
            (std::vector<std::string>{
                at(".claude/skills/deploy") + " exists and is not an org link; skipped",
                at(".claude/agents/rev.md") + " exists and is not an org link; skipped"}));
  EXPECT_EQ(read(".claude/skills/deploy/SKILL.md"), "mine");
  EXPECT_EQ(read(".kavel/org/claude/skills/deploy/SKILL.md"), "org");
  EXPECT_EQ(read(".kavel/org/claude/agents/rev.md"), "org agent");

  ASSERT_TRUE(s.Remove(t, "skills/deploy", true, false).has_value());
  ASSERT_TRUE(s.Remove(t, "agents/rev", true, false).has_value());
  EXPECT_EQ(read(".claude/skills/deploy/SKILL.md"), "mine");
  EXPECT_EQ(read(".claude/agents/rev.md"), "my agent");
}

TEST_F(OrgTest, StaleLinksAreRepairedForeignOnesLeft) {
  Syncer s = syncer();
  Target t = org();
  writeFile(at(".kavel/org/claude/skills/old/SKILL.md"), "x");
  ASSERT_TRUE(fs::makeDirs(at(".claude/skills"), 0755));
  // Link a points into the org tree and gets repointed at the new unit. Link b points outside it
  // and is left alone with a warning.
  symlinkTo(at(".kavel/org/claude/skills/old"), at(".claude/skills/a"));
  symlinkTo("/etc", at(".claude/skills/b"));
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key("skills/a"), {{"SKILL.md", "a"}}), true, false));
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key("skills/b"), {{"SKILL.md", "b"}}), true, false));
  char buf[4096];
  ssize_t n = ::readlink(at(".claude/skills/a").c_str(), buf, sizeof buf);
  // The clamp keeps a failed readlink's -1 from being used as a string length.
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(n, 0)), at(".kavel/org/claude/skills/a"));
  n = ::readlink(at(".claude/skills/b").c_str(), buf, sizeof buf);
  EXPECT_EQ(std::string(buf, std::max<ssize_t>(n, 0)), "/etc");
  EXPECT_EQ(warnings, std::vector<std::string>{at(".claude/skills/b") +
                                               " exists and is not an org link; skipped"});
}

TEST_F(OrgTest, UnlinkableUnits) {
  Syncer s = syncer();
  Target t = org();
  // A top-level file unit gets no link, only a warning naming the org directory, and nothing
  // appears under .claude.
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key("CLAUDE.md"), {{"CLAUDE.md", "org"}}), true, false));
  EXPECT_EQ(warnings, std::vector<std::string>{"org unit CLAUDE.md is not linked (top-level files "
                                               "are not merged); see " +
                                               at(".kavel/org/claude")});
  EXPECT_FALSE(fs::exists(at(".claude/CLAUDE.md")));

  // A linked parent in the user root: no link is made through it.
  ASSERT_TRUE(fs::makeDirs(at(".claude"), 0755));
  ASSERT_TRUE(fs::makeDirs(tmp_.path() + "/elsewhere", 0755));
  // Because the commands directory is itself a symlink to another place, no link is created
  // through it and nothing lands in that other place.
  symlinkTo(tmp_.path() + "/elsewhere", at(".claude/commands"));
  warnings.clear();
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key("commands/fix"), {{"fix.md", "org"}}), true, false));
  EXPECT_EQ(warnings, std::vector<std::string>{at(".claude/commands") +
                                               " exists and is not an org link; skipped"});
  EXPECT_FALSE(fs::exists(tmp_.path() + "/elsewhere/fix.md"));

  // A single-file org unit whose file is not named after the unit is linked as a directory.
  auto l = orgLink(home(), "claude", "skills/x", at(".kavel/org/claude/skills/x"), {"SKILL.md"});
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->path, at(".claude/skills/x"));
  EXPECT_EQ(l->target, at(".kavel/org/claude/skills/x"));
  // Here the file r.md matches the unit name agents/r, so the link is the file path inside the
  // user's agents directory.
  auto f = orgLink(home(), "claude", "agents/r", at(".kavel/org/claude/agents"), {"r.md"});
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->path, at(".claude/agents/r.md"));
}

TEST_F(OrgTest, CustomAgentWithoutUserRoot) {
  writeFile(tmp_.path() + "/agents.json",
            R"([{"name":"tool","sessions":"~/.tool/*.log","config":{"project":[".tool/**"]}}])");
  Syncer s = syncer();
  // A custom agent from agents.json with only a project pattern, given a hand-built org target;
  // with no user root the unit stays in the org directory and a warning says so.
  Target t{"tool", "org", "", agents::ConfigRoot{"org", OrgDir(home(), "tool"), {".tool/**"}, {}}};
  ASSERT_TRUE(s.Pull(t, remote.publish(t.Key(".tool/x"), {{"x", "1"}}), true, false));
  EXPECT_EQ(warnings, std::vector<std::string>{"tool: no user config directory known; org unit "
                                               "left in " +
                                               at(".kavel/org/tool/.tool")});
}

}  // namespace
}  // namespace kavel::skillsync
