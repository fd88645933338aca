// A daemon pass against a stand-in server: what is asked of the server and of git, and what
// is logged, when sessions are unchanged, links are damaged or the server refuses.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "api/json_codec.h"
#include "api/records.h"
#include "client/client.h"
#include "client/config.h"
#include "daemon/daemon.h"
#include "daemon/passes.h"
#include "sessionsync/fingerprint.h"
#include "../sessionsync/archive_of.h"
#include "../sessionsync/env_guard.h"
#include "../sessionsync/fake_server.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {
namespace {

// A home with Claude Code sessions, settings pointed inside a temporary directory, and a
// Daemon talking to the stand-in server.
class PassTest : public ::testing::Test {
 protected:
  void SetUp() override {
    home_ = paths::join(tmp_.path(), "home");
    ASSERT_TRUE(fs::makeDirs(home_, 0700));
    env_.set("HOME", home_);
    env_.set("XDG_CONFIG_HOME", paths::join(home_, ".config"));
    env_.set("XDG_CACHE_HOME", paths::join(home_, ".cache"));
    env_.set("KAVEL_SYNC_SKILLS", "0");
    env_.unset("KAVEL_STATE");
    env_.unset("KAVEL_CONFIG");
    env_.unset("KAVEL_AGENTS");
  }

  std::string project(const std::string& name) {
    std::string dir = paths::join(tmp_.path(), name);
    EXPECT_TRUE(fs::makeDirs(dir, 0755));
    return dir;
  }

  void claudeSession(const std::string& projectDir, const std::string& id) {
    std::string dir = paths::join({home_, ".claude/projects", agents::MungeClaudePath(projectDir)});
    ASSERT_TRUE(fs::makeDirs(dir, 0700));
    std::string line =
        "{\"cwd\":\"" + projectDir + "\",\"type\":\"user\",\"message\":{\"content\":\"hello\"}}\n";
    ASSERT_TRUE(fs::writeFile(paths::join(dir, id + ".jsonl"), line, 0600));
  }

  Daemon daemon() {
    auto d = New(client_, home_, "here", [this](std::string_view l) { lines_.emplace_back(l); });
    EXPECT_TRUE(d);
    return std::move(*d);
  }

  // Records every session of the home as pushed with its current fingerprint.
  void markAllPushed(Daemon& d) {
    for (const auto& s : agents::Detect({}, home_, "").sessions) {
      d.state.Pushed[s.Key(d.host)] = sessionsync::fingerprint(s);
    }
  }

  // Pass memory whose git lookups find no remote and are counted in gitRuns_.
  std::shared_ptr<PassMemory> countingGit() {
    return std::make_shared<PassMemory>([this](const std::string&) -> std::optional<std::string> {
      ++gitRuns_;
      return std::nullopt;
    });
  }

  std::string linkedAppWithTwoChats();

  std::atomic<int> gitRuns_ = 0;
  fs::TempDir tmp_;
  testing::EnvGuard env_;
  testing::FakeServer server_;
  client::Client client_{server_.url(), "tok"};
  std::string home_;
  std::vector<std::string> lines_;
  api::Session first_, second_;  // of linkedAppWithTwoChats
};

// An aider session pushed from another host for project "app", with its archive routed: one
// file, `name`, holding content ("# NAME\n" unless given).
api::Session foreignChat(testing::FakeServer& server, const std::string& id,
                         const std::string& name, int second, std::string content = "") {
  if (content.empty()) content = "# " + name + "\n";
  server.route("/v1/sessions/" + id + "/archive", testing::archiveOf({{name, content}}));
  api::Session s;
  s.ID = id;
  s.Agent = "aider";
  s.SessionID = name;
  s.Project = "/src/app";
  s.ProjectID = "app";
  s.Host = "there";
  s.Base = "project";
  s.UpdatedAt = Time{} + std::chrono::seconds(second);
  return s;
}

TEST_F(PassTest, UnchangedSessionsAreNotSentAndGitIsAskedOncePerDirectory) {
  const std::string tool = project("tool"), other = project("other");
  claudeSession(tool, "s1");
  claudeSession(tool, "s2");
  claudeSession(other, "s3");
  Daemon d = daemon();
  markAllPushed(d);
  d.passes = countingGit();

  for (int pass = 0; pass < 3; ++pass) {
    auto projects = d.pushPass();
    EXPECT_EQ(projects, (ProjectMap{{tool, "tool"}, {other, "other"}}));
  }
  EXPECT_EQ(gitRuns_, 2) << "identities are remembered across passes";
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(lines_.empty());

  // A repository appearing in a directory changes what git answers: asked again.
  ASSERT_TRUE(fs::makeDirs(paths::join(tool, ".git"), 0755));
  ASSERT_TRUE(fs::writeFile(paths::join(tool, ".git/config"), "[core]\n", 0644));
  d.pushPass();
  EXPECT_EQ(gitRuns_, 3);
}

TEST_F(PassTest, SessionsInsideProjectDirectoriesArePushedToo) {
  // aider and a custom agent with a project-relative pattern keep their sessions in the
  // project: in a directory known from a Claude Code session, and in a linked directory.
  const std::string tool = project("tool"), linked = project("linked"), idle = project("idle");
  claudeSession(tool, "s1");
  ASSERT_TRUE(fs::writeFile(paths::join(tool, ".aider.chat.history.md"), "# chat\n", 0644));
  ASSERT_TRUE(fs::writeFile(paths::join(linked, ".aider.input.history"), "+q\n", 0644));
  ASSERT_TRUE(fs::makeDirs(paths::join(linked, ".notes"), 0755));
  ASSERT_TRUE(fs::writeFile(paths::join(linked, ".notes/log.txt"), "n\n", 0644));
  ASSERT_TRUE(fs::writeFile(paths::join(idle, ".aider.input.history"), "+q\n", 0644));
  const std::string agentsFile = paths::join(tmp_.path(), "agents.json");
  ASSERT_TRUE(fs::writeFile(agentsFile, R"([{"name":"notes","sessions":".notes/*.txt"}])", 0644));
  env_.set("KAVEL_AGENTS", agentsFile);
  Daemon d = daemon();
  d.passes = countingGit();

  auto projects = d.pushPass({linked});
  // Nothing answers a push here: each attempt shows as a failed push of that session.
  std::vector<std::string> attempted;
  for (const auto& l : lines_) attempted.push_back(l.substr(0, l.find(':')));
  std::sort(attempted.begin(), attempted.end());
  EXPECT_EQ(attempted, (std::vector<std::string>{"push aider history", "push aider history",
                                                 "push claude s1", "push notes log"}));
  EXPECT_EQ(projects.count(tool), 1u);
  EXPECT_EQ(projects.count(linked), 1u);
  EXPECT_EQ(projects.count(idle), 0u) << "a directory nothing points at is not searched";
}

TEST_F(PassTest, OlderCopyOfASessionIsNotPushedAndOwnSessionsAreNotRestored) {
  // The same session under two transcript directories (as after a restore from a host
  // where the project lives elsewhere): one key, two fingerprints.
  const std::string tool = project("tool");
  claudeSession(tool, "s1");
  std::string copyDir = paths::join({home_, ".claude/projects", "-elsewhere-tool"});
  ASSERT_TRUE(fs::makeDirs(copyDir, 0700));
  ASSERT_TRUE(fs::writeFile(paths::join(copyDir, "s1.jsonl"),
                            "{\"cwd\":\"" + tool + "\",\"type\":\"user\"}\n", 0600));
  auto found = agents::Detect({}, home_, "").sessions;
  ASSERT_EQ(found.size(), 2u);
  ASSERT_EQ(found[0].Key("here"), found[1].Key("here"));

  {
    // Never pushed before: only the newest copy is tried (nothing answers a push here).
    Daemon fresh = daemon();
    fresh.pushPass();
    ASSERT_EQ(lines_.size(), 1u);
    EXPECT_TRUE(lines_[0].starts_with("push claude s1: ")) << lines_[0];
    lines_.clear();
  }

  const size_t tried = server_.requests().size();
  Daemon d = daemon();
  d.state.Pushed[found[0].Key("here")] = sessionsync::fingerprint(found[0]);
  d.pushPass();
  EXPECT_EQ(server_.requests().size(), tried) << "the older copy is not pushed over the newer";
  EXPECT_TRUE(lines_.empty());

  auto session = [](std::string agent, std::string id, std::string projectID) {
    api::Session s;
    s.Agent = std::move(agent);
    s.SessionID = std::move(id);
    s.ProjectID = std::move(projectID);
    return s;
  };
  auto kept = withoutLocalCopies({session("claude", "s1", "tool"), session("claude", "s1", "other"),
                                  session("codex", "s1", "tool"), session("claude", "s2", "tool")},
                                 d.passes->localIdentities());
  ASSERT_EQ(kept.size(), 3u);
  EXPECT_EQ(kept[0].ProjectID, "other");
  EXPECT_EQ(kept[1].Agent, "codex");
  EXPECT_EQ(kept[2].SessionID, "s2");
}

TEST_F(PassTest, ManySessionsAreComparedOnSeveralThreadsAndOnlyChangedOnesArePushed) {
  // Enough sessions for the comparison to be split into blocks run on several threads.
  const std::string tool = project("tool");
  constexpr int kSessions = 1500;
  auto id = [](int i) { return fmt::format("s{:04}", i); };
  for (int i = 0; i < kSessions; ++i) claudeSession(tool, id(i));
  Daemon d = daemon();
  markAllPushed(d);
  // Grown since their last push: one near each end of the list.
  const std::string dir = paths::join({home_, ".claude/projects", agents::MungeClaudePath(tool)});
  for (int i : {3, 1400}) {
    ASSERT_TRUE(fs::writeFile(paths::join(dir, id(i) + ".jsonl"),
                              "{\"cwd\":\"" + tool + "\",\"type\":\"user\"}\n{}\n", 0600));
  }
  // An older copy of an unchanged session and a never-pushed session with an older copy too:
  // neither older copy is pushed.
  const std::string copyDir = paths::join({home_, ".claude/projects", "-elsewhere-tool"});
  ASSERT_TRUE(fs::makeDirs(copyDir, 0700));
  const std::string line = "{\"cwd\":\"" + tool + "\",\"type\":\"user\"}\n";
  ASSERT_TRUE(fs::writeFile(paths::join(copyDir, id(700) + ".jsonl"), line + line, 0600));
  ASSERT_TRUE(fs::writeFile(paths::join(copyDir, "new1.jsonl"), line + line, 0600));
  claudeSession(tool, "new1");
  for (const char* name : {"s0700.jsonl", "new1.jsonl"}) {
    const timespec anHourAgo[2] = {{::time(nullptr) - 3600, 0}, {::time(nullptr) - 3600, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, paths::join(copyDir, name).c_str(), anHourAgo, 0), 0);
  }

  d.pushPass();
  // Nothing answers a push here: each attempt shows as a failed push of that session.
  std::vector<std::string> attempted;
  for (const auto& l : lines_) attempted.push_back(l.substr(0, l.find(':')));
  std::sort(attempted.begin(), attempted.end());
  EXPECT_EQ(attempted, (std::vector<std::string>{"push claude new1", "push claude s0003",
                                                 "push claude s1400"}));
}

TEST_F(PassTest, ManyProjectDirectoriesAreLookedUpAndSearchedOnSeveralThreads) {
  // Enough directories for their identities and their project-based sessions to be looked
  // up on several threads; every fourth one holds an aider history, never pushed yet.
  constexpr int kDirs = 80;
  ProjectMap want;
  for (int i = 0; i < kDirs; ++i) {
    const std::string name = fmt::format("p{:02}", i);
    const std::string dir = project(name);
    claudeSession(dir, "s" + name);
    if (i % 4 == 0) {
      ASSERT_TRUE(fs::writeFile(paths::join(dir, ".aider.input.history"), "+q\n", 0644));
    }
    want[dir] = name;
  }
  Daemon d = daemon();
  markAllPushed(d);
  d.passes = countingGit();

  EXPECT_EQ(d.pushPass(), want);
  EXPECT_EQ(gitRuns_, kDirs);
  // Nothing answers a push here: each attempt shows as a failed push of that session.
  ASSERT_EQ(lines_.size(), size_t(kDirs / 4));
  for (const auto& l : lines_) EXPECT_TRUE(l.starts_with("push aider history: ")) << l;
}

TEST_F(PassTest, FailedPushIsLoggedAndNotRecorded) {
  const std::string tool = project("tool");
  claudeSession(tool, "0123456789abcdef");
  Daemon d = daemon();
  d.pushPass();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("push claude 01234567: ")) << lines_[0];
  EXPECT_TRUE(d.state.Pushed.empty());
}

TEST_F(PassTest, SyncOnceSurvivesDamagedLinksAndSavesState) {
  ASSERT_TRUE(fs::makeDirs(paths::join(home_, ".config/kavel"), 0700));
  ASSERT_TRUE(fs::writeFile(paths::join(home_, ".config/kavel/links.json"), "[{", 0600));
  Daemon d = daemon();
  d.SyncOnce();
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("links: ")) << lines_[0];
  // No project is known, so the server is not asked for its list.
  EXPECT_TRUE(server_.requests().empty());
  EXPECT_TRUE(fs::exists(paths::join(home_, ".cache/kavel/sync-state.json")));
}

TEST_F(PassTest, LinkedProjectIsReconciledWithOneListing) {
  ASSERT_TRUE(client::SaveLinks({{project("a"), "alpha"}, {project("b"), "beta"}}));
  server_.route("/v1/sessions", "[]");
  Daemon d = daemon();
  d.SyncOnce();
  EXPECT_EQ(server_.requests(), std::vector<std::string>{"/v1/sessions"});
  EXPECT_TRUE(lines_.empty());
}

TEST_F(PassTest, EveryPassListsOnceAndSeesWhatArrivedSinceTheLastOne) {
  const std::string app = project("app");
  ASSERT_TRUE(client::SaveLinks({{app, "app"}}));
  server_.route("/v1/sessions", "[]");
  Daemon d = daemon();
  d.SyncOnce();
  EXPECT_EQ(server_.count("/v1/sessions"), 1);

  // Pushed by another host after that pass. The next pass asks for its listing before its
  // push pass; the listing must still be this pass's own and show the new session.
  api::Session s = foreignChat(server_, "6666666666666666", ".aider.chat.history.md", 0, "# chat\n");
  s.SessionID = "chat";
  const std::string archivePath = "/v1/sessions/" + s.ID + "/archive";
  server_.route("/v1/sessions", api::replyBody(std::vector<api::Session>{s}));
  d.SyncOnce();
  EXPECT_EQ(fs::readFile(paths::join(app, ".aider.chat.history.md")).value(), "# chat\n");
  // The restored history is now also a session of this machine, which the push pass finds in
  // the linked directory; pushing it is not what this test watches, so it counts as pushed.
  for (const auto& local : agents::DetectProjectBased(home_, {app}).sessions) {
    d.state.Pushed[local.Key(d.host)] = sessionsync::fingerprint(local);
  }
  d.SyncOnce();
  EXPECT_EQ(server_.count("/v1/sessions"), 3);
  EXPECT_EQ(server_.count(archivePath), 1);

  // With no project left, listing stops: the pass that finds out still had its listing
  // asked for ahead (and drops it), the passes after it ask nothing.
  ASSERT_TRUE(client::SaveLinks({}));
  d.SyncOnce();
  d.SyncOnce();
  d.SyncOnce();
  EXPECT_EQ(server_.count("/v1/sessions"), 4);
  EXPECT_EQ(lines_.size(), 1u) << "only the restore is logged";
}

// An archive refused as too large is downloaded and refused once, not on every pass; a new
// version of the session is tried again, and restored once it fits.
TEST_F(PassTest, RefusedRestoreIsNotFetchedAgainUntilTheSessionChanges) {
  const std::string app = project("app");
  ASSERT_TRUE(client::SaveLinks({{app, "app"}}));
  api::Session s = foreignChat(server_, "7777777777777777", ".aider.chat.history.md", 0,
                               "# a chat of some length\n");
  s.SessionID = "chat";
  s.SHA256 = std::string(64, 'a');
  const std::string archivePath = "/v1/sessions/" + s.ID + "/archive";
  server_.route("/v1/sessions", api::replyBody(std::vector<api::Session>{s}));

  Daemon d = daemon();
  uint64_t free = 8;  // bytes: nothing fits
  d.restoreBudget.freeSpace = [&free](const std::string&) -> Result<uint64_t> { return free; };
  d.SyncOnce();
  d.SyncOnce();
  d.SyncOnce();
  EXPECT_EQ(server_.count(archivePath), 1);
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_TRUE(lines_[0].starts_with("reconcile app: 77777777: refusing to restore aider session "
                                    "chat: ")) << lines_[0];
  EXPECT_FALSE(fs::exists(paths::join(app, ".aider.chat.history.md")));

  // A new version of the session: tried again, and restored now that it fits.
  free = uint64_t{1} << 40;
  s.SHA256 = std::string(64, 'b');
  server_.route("/v1/sessions", api::replyBody(std::vector<api::Session>{s}));
  d.SyncOnce();
  EXPECT_EQ(server_.count(archivePath), 2);
  EXPECT_EQ(fs::readFile(paths::join(app, ".aider.chat.history.md")).value(),
            "# a chat of some length\n");
  EXPECT_TRUE(d.state.Restored.contains(s.ID));
}

TEST_F(PassTest, FailedListingIsLogged) {
  Daemon d = daemon();
  d.reconcilePass({{project("a"), "alpha"}});
  ASSERT_EQ(lines_.size(), 1u);
  EXPECT_EQ(lines_[0], "reconcile: list failed: server: no such session");
}

// The project "app" linked here, two foreign chats of it (first_, second_) with their
// archives routed, and a server list that holds the first with cursor "c1".
std::string PassTest::linkedAppWithTwoChats() {
  const std::string app = project("app");
  EXPECT_TRUE(client::SaveLinks({{app, "app"}}));
  first_ = foreignChat(server_, "1111111111111111", ".aider.chat.history.md", 1);
  second_ = foreignChat(server_, "2222222222222222", ".aider.input.history", 2);
  server_.route("/v1/sessions", api::replyBody(std::vector<api::Session>{first_}),
                {"Kavel-Cursor: c1"});
  return app;
}

std::string changesBody(std::string cursor, bool full, std::vector<api::Session> sessions,
                        std::vector<std::string> deleted = {}) {
  return api::replyBody(
      api::SessionChanges{std::move(cursor), full, std::move(sessions), std::move(deleted)});
}

TEST_F(PassTest, PassesAskOnlyForChangesWhileTheServerGivesACursor) {
  const std::string app = linkedAppWithTwoChats();
  server_.route("/v1/sessions?since=c1", changesBody("c2", false, {second_}), {"Kavel-Cursor: c2"});
  server_.route("/v1/sessions?since=c2", changesBody("c3", false, {}, {first_.ID}),
                {"Kavel-Cursor: c3"});
  server_.route("/v1/sessions?since=c3", changesBody("c3", false, {}), {"Kavel-Cursor: c3"});

  Daemon d = daemon();
  for (int pass = 0; pass < 4; ++pass) d.SyncOnce();
  EXPECT_EQ(server_.gets(), (std::vector<std::string>{
                                "/v1/sessions", "/v1/sessions/1111111111111111/archive",
                                "/v1/sessions?since=c1", "/v1/sessions/2222222222222222/archive",
                                "/v1/sessions?since=c2", "/v1/sessions?since=c3"}));
  EXPECT_TRUE(fs::exists(paths::join(app, ".aider.chat.history.md")));
  EXPECT_TRUE(fs::exists(paths::join(app, ".aider.input.history")));
  EXPECT_EQ(std::count_if(lines_.begin(), lines_.end(),
                          [](const std::string& l) { return l.starts_with("restored "); }),
            2);
  ASSERT_EQ(d.passes->listing.sessions().size(), 1u);
  EXPECT_EQ(d.passes->listing.sessions()[0].ID, second_.ID);
}

TEST_F(PassTest, WithoutACursorInTheAnswerPassesTakeTheWholeListAgain) {
  // A server that gave a cursor once and then answers as one without the change feed (an
  // older server put back in its place) ignores "since" and sends the whole list.
  const std::string app = project("app");
  ASSERT_TRUE(client::SaveLinks({{app, "app"}}));
  api::Session chat = foreignChat(server_, "3333333333333333", ".aider.chat.history.md", 1);
  server_.route("/v1/sessions", "[]", {"Kavel-Cursor: c1"});
  Daemon d = daemon();
  d.SyncOnce();
  server_.route("/v1/sessions?since=c1", api::replyBody(std::vector<api::Session>{chat}));
  server_.route("/v1/sessions", api::replyBody(std::vector<api::Session>{chat}));
  d.SyncOnce();
  EXPECT_TRUE(fs::exists(paths::join(app, ".aider.chat.history.md")));
  EXPECT_EQ(d.passes->listing.cursor(), "");
  d.SyncOnce();
  EXPECT_EQ(server_.gets(),
            (std::vector<std::string>{"/v1/sessions", "/v1/sessions?since=c1",
                                      "/v1/sessions/3333333333333333/archive", "/v1/sessions"}));
}

TEST_F(PassTest, FreshDaemonAsksOnlyForWhatChangedSinceTheListAnEarlierOneKept) {
  const std::string app = linkedAppWithTwoChats();
  {
    Daemon d = daemon();
    d.SyncOnce();
  }
  server_.route("/v1/sessions?since=c1", changesBody("c2", false, {second_}), {"Kavel-Cursor: c2"});
  {
    Daemon restarted = daemon();
    restarted.SyncOnce();
    ASSERT_EQ(restarted.passes->listing.sessions().size(), 2u);
  }
  EXPECT_EQ(server_.gets(), (std::vector<std::string>{
                                "/v1/sessions", "/v1/sessions/1111111111111111/archive",
                                "/v1/sessions?since=c1", "/v1/sessions/2222222222222222/archive"}));
  EXPECT_TRUE(fs::exists(paths::join(app, ".aider.input.history")));

  // The server restarted meanwhile: the stale cursor gets the whole list, which replaces the
  // kept one. A session deleted meanwhile is gone from it, and nothing is restored twice.
  api::Session third = foreignChat(server_, "3333333333333333", "notes.md", 3);
  server_.route("/v1/sessions?since=c2", changesBody("d1", true, {third, first_}),
                {"Kavel-Cursor: d1"});
  {
    Daemon restarted = daemon();
    restarted.SyncOnce();
    EXPECT_EQ(restarted.passes->listing.cursor(), "d1");
  }
  EXPECT_EQ(server_.count("/v1/sessions/3333333333333333/archive"), 1);
  EXPECT_EQ(server_.count("/v1/sessions/1111111111111111/archive"), 1);

  // Another login (another token) does not take this one's list.
  client::Client otherLogin{server_.url(), "another-token"};
  auto other = New(otherLogin, home_, "here", [](std::string_view) {});
  ASSERT_TRUE(other);
  other->SyncOnce();
  EXPECT_EQ(server_.gets().back(), "/v1/sessions");
}

TEST_F(PassTest, FreshDaemonReusesTheProjectIdentitiesAnEarlierOneKept) {
  const std::string tool = project("tool"), other = project("other");
  claudeSession(tool, "s1");
  claudeSession(other, "s2");
  server_.route("/v1/sessions", "[]");
  {
    Daemon d = daemon();
    markAllPushed(d);
    d.passes = countingGit();
    d.SyncOnce();
  }
  EXPECT_EQ(gitRuns_, 2);
  EXPECT_TRUE(fs::exists(paths::join(home_, ".cache/kavel/project-identities.json")));

  Daemon restarted = daemon();
  restarted.passes = countingGit();
  EXPECT_EQ(restarted.pushPass(), (ProjectMap{{tool, "tool"}, {other, "other"}}));
  EXPECT_EQ(gitRuns_, 2) << "the first pass of a new daemon runs no git for unchanged projects";
}

}  // namespace
}  // namespace kavel::daemon
