/*
 * Tests how sessions stored on the server are chosen and written onto this machine. confinementOf
 * maps an agent and base to the path prefixes its archive entries may occupy. The Reconcile
 * fixture wires a Restorer to a fake server, a State, a temporary home and a log collector. It
 * then checks what reconcile, toReconcile and restore write, log and mark in State::Restored.
 * Sessions from foreign() come from host "there" with project "/src/app", so restored paths must
 * be remapped onto the local directory. A failure must stay confined to its own session and leave
 * that session unmarked.
 */
#include "sessionsync/restore.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "api/json_codec.h"
#include "api/records.h"
#include "archive/archive.h"
#include "archive_of.h"
#include "client/client.h"
#include "fake_server.h"
#include "gitrepo/identity_cache.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "sessionsync/reconcile.h"

namespace kavel::sessionsync {
namespace {

using testing::archiveOf;

// All sessions share one server ID and agent session id; tests needing distinct sessions override
// ID.
api::Session session(std::string agent, std::string project, std::string base = "home") {
  api::Session s;
  s.ID = "0123456789abcdef";
  s.Agent = std::move(agent);
  s.SessionID = "5e55-1011-aaaa";
  s.Project = std::move(project);
  s.Base = std::move(base);
  return s;
}

// An agent's storage fixes both its allowed base and its prefixes. A base the agent does not use,
// or an unknown agent, yields no confinement.
TEST(Confinement, FollowsTheAgentsStorage) {
  struct Case {
    const char* agent;
    const char* base;
    bool ok;
    std::vector<std::string> prefixes;
  };
  // Prefixes are compared in order and relative to the base; aider's are file names rather than
  // directories.
  const Case cases[] = {
      {"claude", "home", true, {".claude/projects/", ".claude/todos/", ".claude/file-history/"}},
      {"codex",
       "home",
       true,
       {".codex/sessions/", ".codex/archived_sessions/", ".codex/state_5.sqlite/"}},
      {"gemini", "home", true, {".gemini/tmp/"}},
      {"cursor", "home", true, {".cursor/chats/", ".cursor/projects/*/agent-transcripts/"}},
      {"aider", "project", true, {".aider.chat.history.md", ".aider.input.history"}},
      // A Claude Code session cannot claim the project directory as its base.
      {"claude", "project", false, {}},
      {"aider", "home", false, {}},
      {"no-such-agent", "home", false, {}},
  };
  for (const auto& c : cases) {
    // The home passed is /home/u, yet every prefix comes back relative to it.
    auto got = confinementOf(session(c.agent, "/p", c.base), "/home/u");
    ASSERT_EQ(got.has_value(), c.ok) << c.agent << " " << c.base;
    if (!c.ok) continue;
    EXPECT_EQ(got->agent, c.agent);
    EXPECT_EQ(got->prefixes, c.prefixes) << c.agent;
  }
}

class Reconcile : public ::testing::Test {
 protected:
  void SetUp() override {
    // The Restorer borrows state and client by pointer and logs through a lambda capturing this,
    // so these fixture members must outlive every call. dir is the local checkout under work,
    // distinct from the remote /src/app.
    d.state = &state;
    d.client = &client;
    d.home = home.path();
    d.host = "here";
    d.log = [this](std::string_view line) { logs.emplace_back(line); };
    dir = paths::join(work.path(), "code/app");
  }

  // Serves the sessions as the list and each archive under its id.
  void serve(const std::vector<std::pair<api::Session, std::string>>& stored) {
    // Only the archives are served over HTTP; the list reaches reconcile through the sessions
    // member, not from the server.
    std::vector<api::Session> list;
    for (const auto& [s, bytes] : stored) {
      list.push_back(s);
      server.route("/v1/sessions/" + s.ID + "/archive", bytes);
    }
    sessions = list;
  }

  // Host "there" differs from the fixture's "here", so these sessions count as foreign; the title
  // shows up in the restore log.
  api::Session foreign(std::string id, std::string agent, std::string base = "home") {
    api::Session s = session(std::move(agent), "/src/app", std::move(base));
    s.ID = std::move(id);
    s.ProjectID = "app";
    s.Host = "there";
    s.Title = "fix the build";
    return s;
  }

  std::string homeFile(const std::string& rel) { return paths::join(home.path(), rel); }

  fs::TempDir home, work;
  testing::FakeServer server;
  client::Client client{server.url(), "t"};
  State state;
  Restorer d;
  std::vector<std::string> logs;
  std::string dir;
  std::vector<api::Session> sessions;
};

TEST_F(Reconcile, ClaudeTranscriptLandsUnderTheLocalProjectPath) {
  const std::string transcript = "{\"type\":\"user\"}\n{\"type\":\"assistant\"}\n";
  auto s = foreign("aaaa000011112222", "claude");
  // The archive keeps the transcript under the remote munged path.
  serve({{s, archiveOf({{".claude/projects/-src-app/5e55.jsonl", transcript},
                        {".claude/todos/5e55-agent.json", "[]"}})}});

  EXPECT_EQ(d.reconcile(dir, "app", sessions), 1);
  const std::string local = ".claude/projects/" + agents::MungeClaudePath(dir) + "/5e55.jsonl";
  EXPECT_EQ(fs::readFile(homeFile(local)).value(), transcript);
  EXPECT_EQ(fs::readFile(homeFile(".claude/todos/5e55-agent.json")).value(), "[]");
  EXPECT_FALSE(fs::exists(homeFile(".claude/projects/-src-app")));
  EXPECT_TRUE(state.Restored.at("aaaa000011112222"));
  // The log shows the agent, the first eight characters of the session id (5e55-1011-aaaa becomes
  // 5e55-101), the title and the target directory.
  EXPECT_EQ(logs, std::vector<std::string>{"restored claude 5e55-101 (fix the build) into " + dir});

  // Marked: the next reconcile does not even download it.
  logs.clear();
  // Restored marks the server ID, so a second pass returns 0 and the archive is still fetched only
  // once.
  EXPECT_EQ(d.reconcile(dir, "app", sessions), 0);
  EXPECT_EQ(server.count("/v1/sessions/aaaa000011112222/archive"), 1);
  EXPECT_TRUE(logs.empty());
}

// Everything under the remote project folder moves with the transcript, including subfolders and
// files such as agent-old.jsonl not named after the session. file-history sits outside the project
// folder and keeps its path.
TEST_F(Reconcile, ClaudeSessionFolderMovesWithItsTranscript) {
  auto s = foreign("aaaa000011112223", "claude");
  serve({{s, archiveOf({{".claude/projects/-src-app/5e55.jsonl", "{}\n"},
                        {".claude/projects/-src-app/5e55/subagents/agent-a.jsonl", "{}\n"},
                        {".claude/projects/-src-app/5e55/tool-results/r.txt", "out"},
                        {".claude/projects/-src-app/agent-old.jsonl", "{}\n"},
                        {".claude/file-history/5e55/f@v1", "backup"}})}});

  EXPECT_EQ(d.reconcile(dir, "app", sessions), 1);
  const std::string local = ".claude/projects/" + agents::MungeClaudePath(dir) + "/";
  for (const char* rel : {"5e55.jsonl", "5e55/subagents/agent-a.jsonl", "5e55/tool-results/r.txt",
                          "agent-old.jsonl"}) {
    EXPECT_TRUE(fs::isRegular(homeFile(local + rel))) << rel;
  }
  EXPECT_EQ(fs::readFile(homeFile(".claude/file-history/5e55/f@v1")).value(), "backup");
  EXPECT_FALSE(fs::exists(homeFile(".claude/projects/-src-app")));
}

// Covers three remapping styles. Gemini hash folders are renamed to the hash of the local path,
// and Gemini named folders are re-registered. Cursor folders use both a hash and a projects name
// derived from the path.
TEST_F(Reconcile, GeminiAndCursorFoldersFollowTheLocalProjectPath) {
  const std::string hashFrom = agents::GeminiProjectHash("/src/app");
  auto hashed = foreign("e1e1e1e1e1e1e1e1", "gemini");
  auto named = foreign("e2e2e2e2e2e2e2e2", "gemini");
  auto cursor = foreign("e3e3e3e3e3e3e3e3", "cursor");
  // Here another project already owns the folder name "app".
  ASSERT_TRUE(fs::makeDirs(homeFile(".gemini/tmp/app"), 0700).has_value());
  ASSERT_TRUE(
      fs::writeFile(homeFile(".gemini/tmp/app/.project_root"), "/other/app", 0600).has_value());
  ASSERT_TRUE(
      fs::writeFile(homeFile(".gemini/projects.json"), R"({"projects":{"/other/app":"app"}})", 0600)
          .has_value());
  serve({{hashed, archiveOf({{".gemini/tmp/" + hashFrom + "/logs.json", "[]"}})},
         {named, archiveOf({{".gemini/tmp/app/.project_root", "/src/app"},
                            {".gemini/tmp/app/chats/session-1.jsonl", "{}\n"}})},
         {cursor,
          archiveOf(
              {{".cursor/chats/" + agents::CursorProjectHash("/src/app") + "/c1/store.db", "db"},
               {".cursor/projects/src-app/agent-transcripts/c1/c1.jsonl", "{}\n"}})}});

  // All three sessions restore, so the count is 3.
  EXPECT_EQ(d.reconcile(dir, "app", sessions), 3);
  EXPECT_TRUE(
      fs::isRegular(homeFile(".gemini/tmp/" + agents::GeminiProjectHash(dir) + "/logs.json")));
  // The folder named after the remote hash must not remain beside the remapped one.
  EXPECT_FALSE(fs::exists(homeFile(".gemini/tmp/" + hashFrom)));
  // The named folder takes the next free name and records the local path.
  EXPECT_TRUE(fs::isRegular(homeFile(".gemini/tmp/app-1/chats/session-1.jsonl")));
  EXPECT_EQ(fs::readFile(homeFile(".gemini/tmp/app-1/.project_root")).value(), dir);
  // The folder already owned by the other project, and its registration, are untouched.
  EXPECT_EQ(fs::readFile(homeFile(".gemini/tmp/app/.project_root")).value(), "/other/app");
  auto reg = nlohmann::json::parse(fs::readFile(homeFile(".gemini/projects.json")).value());
  EXPECT_EQ(reg["projects"][dir], "app-1");
  EXPECT_EQ(reg["projects"]["/other/app"], "app");
  EXPECT_TRUE(
      fs::isRegular(homeFile(".cursor/chats/" + agents::CursorProjectHash(dir) + "/c1/store.db")));
  EXPECT_TRUE(fs::isRegular(homeFile(".cursor/projects/" + agents::CursorProjectsName(dir) +
                                     "/agent-transcripts/c1/c1.jsonl")));
  // None of these sessions may fall back to the verbatim restore that skips remapping.
  for (const auto& l : logs) EXPECT_EQ(l.find("verbatim"), std::string::npos) << l;
}

// Of four sessions only wanted qualifies: mine was pushed from this host, other has another
// project id, and done is already in Restored.
TEST_F(Reconcile, SelectsForeignUnrestoredSessionsOfTheProject) {
  auto mine = foreign("1111111111111111", "codex");
  mine.Host = "here";
  auto other = foreign("2222222222222222", "codex");
  other.ProjectID = "other";
  auto done = foreign("3333333333333333", "codex");
  state.Restored["3333333333333333"] = true;
  auto wanted = foreign("4444444444444444", "codex");
  wanted.Title = "";
  const std::string bytes = archiveOf({{".codex/sessions/2025/01/01/r.jsonl", "{}\n"}});
  serve({{mine, bytes}, {other, bytes}, {done, bytes}, {wanted, bytes}});

  EXPECT_EQ(d.reconcile(dir, "app", sessions), 1);
  // Only the selected session's archive is requested, so the filtering happens before any
  // download.
  EXPECT_EQ(server.requests(), std::vector<std::string>{"/v1/sessions/4444444444444444/archive"});
  // done stays marked and wanted is added, giving 2.
  EXPECT_EQ(state.Restored.size(), 2u);
  // No rename exists for Codex CLI sessions; the title falls back to the project id. Codex
  // never ran on this home, so its thread is not registered anywhere.
  EXPECT_EQ(
      logs,
      (std::vector<std::string>{
          "note: Codex has no state database at " + homeFile(".codex/state_5.sqlite") +
              " (not run on this machine yet): " + homeFile(".codex/sessions/2025/01/01/r.jsonl") +
              " was restored as a rollout only",
          "restoring codex session 44444444 verbatim (no cross-machine path remap)",
          "restored codex 5e55-101 (app) into " + dir,
      }));
  EXPECT_EQ(fs::readFile(homeFile(".codex/sessions/2025/01/01/r.jsonl")).value(), "{}\n");
}

TEST_F(Reconcile, SessionsOfAnotherRepositoryWithTheSameProjectIDStayOut) {
  // Here the directory is a clone of example.com/a/app; b/app shares the project id "app".
  gitrepo::IdentityCache clone(
      [](const std::string&) { return std::optional<std::string>("example.com/a/app"); });
  // The identity cache reports this directory's remote. A session whose Repo differs is dropped,
  // while one with no Repo set is kept.
  d.identities = &clone;
  auto same = foreign("1212121212121212", "codex");
  same.Repo = "example.com/a/app";
  auto other = foreign("3434343434343434", "codex");
  other.Repo = "example.com/b/app";
  auto noRemote = foreign("5656565656565656", "codex");
  const std::string bytes = archiveOf({{".codex/sessions/r.jsonl", "{}\n"}});
  serve({{same, bytes}, {other, bytes}, {noRemote, bytes}});

  std::vector<std::string> picked;
  // Selection order follows the order of the list.
  for (const api::Session* s : d.toReconcile(dir, "app", sessions)) picked.push_back(s->ID);
  EXPECT_EQ(picked, (std::vector<std::string>{"1212121212121212", "5656565656565656"}));

  // A directory without a remote takes every session of the id, as before.
  gitrepo::IdentityCache withoutRemote([](const std::string&) { return std::nullopt; });
  d.identities = &withoutRemote;
  EXPECT_EQ(d.toReconcile(dir, "app", sessions).size(), 3u);
}

// An existing local file wins over the archive's copy. The session is still marked so it is not
// fetched again, but it is not counted because nothing was written.
TEST_F(Reconcile, FilesAlreadyPresentAreLeftAndTheSessionIsMarkedButNotCounted) {
  ASSERT_TRUE(fs::makeDirs(homeFile(".codex/sessions"), 0755).has_value());
  ASSERT_TRUE(fs::writeFile(homeFile(".codex/sessions/r.jsonl"), "mine\n", 0644).has_value());
  auto s = foreign("5555555555555555", "codex");
  serve({{s, archiveOf({{".codex/sessions/r.jsonl", "theirs\n"}})}});

  EXPECT_EQ(d.reconcile(dir, "app", sessions), 0);
  EXPECT_EQ(fs::readFile(homeFile(".codex/sessions/r.jsonl")).value(), "mine\n");
  EXPECT_TRUE(state.Restored.at("5555555555555555"));
  EXPECT_EQ(logs.back(), "restore 55555555: 1 files already present, left unchanged");
}

// A project base puts entries relative to the local directory instead of the home.
TEST_F(Reconcile, ProjectBasedSessionsGoIntoTheDirectory) {
  auto s = foreign("6666666666666666", "aider", "project");
  serve({{s, archiveOf({{".aider.chat.history.md", "# chat\n"}})}});
  EXPECT_EQ(d.reconcile(dir, "app", sessions), 1);
  EXPECT_EQ(fs::readFile(paths::join(dir, ".aider.chat.history.md")).value(), "# chat\n");
}

// Each session fails for its own reason while the rest still run. None is marked, so each is tried
// again on a later reconcile, and the entries outside the agent's storage are not written.
TEST_F(Reconcile, HostileOrUnplaceableSessionsFailAloneAndStayUnmarked) {
  struct Case {
    api::Session s;
    std::string bytes;
    std::string error;  // the end of the logged line
  };
  auto planted = foreign("7777777777777777", "claude");
  auto settings = foreign("8888888888888888", "claude");
  auto unknown = foreign("9999999999999999", "mystery");
  auto badBase = foreign("aaaaaaaaaaaaaaaa", "codex", "root");
  auto gone = foreign("bbbbbbbbbbbbbbbb", "codex");
  const std::vector<Case> cases = {
      {planted, archiveOf({{".claude/projects/-src-app/ok.jsonl", "{}\n"}, {".bashrc", "evil"}}),
       "archive entry \".bashrc\" is outside the claude session storage"},
      // Claude Code runs the hooks of its settings: not a place a session may write.
      {settings, archiveOf({{".claude/settings.json", "{\"hooks\":{}}"}}),
       "archive entry \".claude/settings.json\" is outside the claude session storage"},
      {unknown, archiveOf({{"x", "y"}}),
       "refusing to restore a mystery session: no known session storage for agent \"mystery\""},
      {badBase, archiveOf({{".codex/sessions/r.jsonl", "y"}}), "unknown archive base \"root\""},
      {gone, "", "server: no such session"},
  };
  std::vector<std::pair<api::Session, std::string>> stored;
  for (const auto& c : cases) {
    // gone gets no archive route, so its download fails at the server.
    if (!c.bytes.empty()) stored.emplace_back(c.s, c.bytes);
  }
  serve(stored);
  sessions.push_back(gone);  // listed, but its archive is not on the server

  EXPECT_EQ(d.reconcile(dir, "app", sessions), 0);
  EXPECT_TRUE(state.Restored.empty());
  EXPECT_FALSE(fs::exists(homeFile(".bashrc")));
  EXPECT_FALSE(fs::exists(homeFile(".claude/settings.json")));
  for (const auto& c : cases) {
    // Each failure line begins with "reconcile", the project id and the first eight characters of
    // the session ID.
    const std::string want = "reconcile app: " + c.s.ID.substr(0, 8) + ": " + c.error;
    bool found = false;
    for (const auto& l : logs) {
      // Matching by prefix and suffix allows the middle of the line to carry any wording.
      if (l.starts_with("reconcile app: " + c.s.ID.substr(0, 8))) {
        found = true;
        EXPECT_TRUE(l.ends_with(c.error)) << l << "\nwant: " << want;
      }
    }
    EXPECT_TRUE(found) << want;
  }
}

// An empty and a relative directory are both refused. The missing file in the working directory
// shows nothing was written there.
TEST_F(Reconcile, AProjectBasedSessionNeedsAnAbsoluteProjectDirectory) {
  auto s = foreign("abababababababab", "aider", "project");
  serve({{s, archiveOf({{".aider.chat.history.md", "# chat\n"}})}});
  for (const char* where : {"", "relative/app"}) {
    auto written = d.restore(where, s);
    ASSERT_FALSE(written.has_value()) << where;
    EXPECT_EQ(written.error().message(),
              "no project directory to restore a project-based aider session into");
  }
  EXPECT_FALSE(fs::exists(".aider.chat.history.md"));
  // With an absolute directory the same session restores its one file.
  EXPECT_EQ(d.restore(dir, s).value(), 1);
}

// With an empty home, home-based sessions fail and stay unmarked while project-based ones still
// restore, so the count is 1.
TEST_F(Reconcile, NoHomeDirectoryFailsHomeSessionsOnly) {
  d.home = "";
  auto home = foreign("cccccccccccccccc", "codex");
  auto proj = foreign("dddddddddddddddd", "aider", "project");
  serve({{home, archiveOf({{".codex/sessions/r.jsonl", "y"}})},
         {proj, archiveOf({{".aider.input.history", "h"}})}});
  EXPECT_EQ(d.reconcile(dir, "app", sessions), 1);
  EXPECT_FALSE(state.Restored.contains("cccccccccccccccc"));
  EXPECT_TRUE(state.Restored.at("dddddddddddddddd"));
  EXPECT_EQ(logs.front(),
            "reconcile app: cccccccc: no home directory to restore a home-based session into");
}

}  // namespace
}  // namespace kavel::sessionsync
