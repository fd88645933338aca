// Codex CLI sessions through real archives: packed on one machine as push packs them and
// restored on another, with Codex's home moved by CODEX_HOME on either side or on neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "../agents/codex_state_fixture.h"
#include "agents/agents.h"
#include "agents/codex_state.h"
#include "api/records.h"
#include "archive/archive.h"
#include "archive_of.h"
#include "client/client.h"
#include "env_guard.h"
#include "fake_server.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "sessionsync/push.h"
#include "sessionsync/reconcile.h"
#include "sessionsync/restore.h"

namespace kavel::sessionsync {
namespace {

using kavel::testing::archiveOf;
using kavel::testing::makeCodexStateDatabase;
using kavel::testing::openDatabase;
using kavel::testing::rows;
using kavel::testing::sql;

// The columns a restore fills that `codex resume` lists and filters by.
constexpr const char* kListed =
    "SELECT id, rollout_path, cwd, title, name, preview, first_user_message, archived, "
    "sandbox_policy, approval_mode, source, model_provider, cli_version, tokens_used, "
    "created_at, git_sha, git_branch FROM threads ORDER BY id";

// A row of another thread that every restore must leave exactly as it is.
constexpr const char* kOtherRow =
    "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, model_provider, cwd, "
    "title, sandbox_policy, approval_mode, tokens_used, name, preview) VALUES "
    "('0000aaaa-0000-7000-8000-000000000001', '/elsewhere/r.jsonl', 5, 6, 'cli', 'openai', "
    "'/elsewhere', 'other work', 'workspace-write', 'never', 77, 'mine', 'other work')";

constexpr std::string_view kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kRolloutName =
    "sessions/2026/12/01/rollout-2026-12-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

// A rollout as Codex writes one: its meta, the turn's context (run with every command
// allowed, which a restore must not pass on), the first prompt and a token count.
std::string rolloutText(const std::string& cwd) {
  return fmt::format(
      R"({{"timestamp":"2026-12-01T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-12-01T10:00:00.000Z","cwd":"{}","originator":"codex_cli_rs","cli_version":"0.80.0","source":"cli","model_provider":"openai","git":{{"commit_hash":"abc123","branch":"main"}}}}}})"
      "\n"
      R"({{"timestamp":"2026-12-01T10:00:00.500Z","type":"turn_context","payload":{{"cwd":"{}","approval_policy":"never","sandbox_policy":{{"type":"danger-full-access"}},"model":"gpt-5.2-codex","effort":"high"}}}})"
      "\n"
      R"({{"timestamp":"2026-12-01T10:00:01.000Z","type":"event_msg","payload":{{"type":"user_message","message":"## My request for Codex:\nspeed up the parser","images":[]}}}})"
      "\n"
      R"({{"timestamp":"2026-12-01T10:00:09.000Z","type":"event_msg","payload":{{"type":"token_count","info":{{"total_token_usage":{{"total_tokens":1234}}}}}}}})"
      "\n",
      kThread, cwd, cwd);
}

std::vector<std::string> entryNames(const std::string& bytes) {
  std::vector<std::string> names;
  auto source = archive::Source::callback([&bytes, pos = size_t{0}](char* buf, size_t cap) mutable {
    size_t n = std::min(cap, bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, buf);
    pos += n;
    return Result<size_t>(n);
  });
  EXPECT_TRUE(archive::ListEntries(source, [&](const archive::EntryInfo& e) {
                names.push_back(e.name);
              }).has_value());
  return names;
}

class CodexRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KAVEL_AGENTS", paths::join(work.path(), "agents.json"));
    env.unset("CODEX_HOME");
    env.unset("CODEX_SQLITE_HOME");
    useHomes("one");
    dirB = paths::join(work.path(), "code/app");
    d.state = &state;
    d.client = &client;
    d.host = "b";
    d.log = [this](std::string_view line) { logs.emplace_back(line); };
  }

  // Two fresh homes named after `name`, the project at its path on the first.
  void useHomes(const std::string& name) {
    homeA = paths::join({work.path(), name, "a"});
    homeB = paths::join({work.path(), name, "b"});
    ASSERT_TRUE(fs::makeDirs(homeA, 0700).has_value());
    ASSERT_TRUE(fs::makeDirs(homeB, 0700).has_value());
    srcProject = paths::join(homeA, "src/app");
    d.home = homeB;
    state.Restored.clear();
  }

  // Writes the rollout into Codex's home on the first machine and returns the session that
  // discovery there reports.
  agents::LocalSession pushed(const std::string& codexHomeA) {
    const std::string path = paths::join(codexHomeA, std::string(kRolloutName));
    EXPECT_TRUE(fs::makeDirs(paths::dir(path), 0700).has_value());
    EXPECT_TRUE(fs::writeFile(path, rolloutText(srcProject), 0600).has_value());
    auto found = agents::Detect({"codex"}, homeA, "");
    EXPECT_EQ(found.sessions.size(), 1u);
    return found.sessions.empty() ? agents::LocalSession{} : found.sessions[0];
  }

  std::string pack(const agents::LocalSession& s) {
    std::string out;
    auto n = PackSession(archive::Sink::callback([&out](std::string_view chunk) -> Status {
                           out.append(chunk);
                           return {};
                         }),
                         s);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return out;
  }

  api::Session stored(const agents::LocalSession& s) {
    api::Session meta;
    meta.ID = "0123456789abcdef";
    meta.Agent = s.Agent;
    meta.SessionID = s.SessionID;
    meta.Project = s.Project;
    meta.ProjectID = "app";
    meta.Host = "a";
    meta.Base = s.Base;
    return meta;
  }

  void serve(const api::Session& s, const std::string& bytes) {
    server.route("/v1/sessions/" + s.ID + "/archive", bytes);
  }

  testing::EnvGuard env;
  fs::TempDir work;
  std::string homeA, homeB;
  testing::FakeServer server;
  client::Client client{server.url(), "t"};
  State state;
  Restorer d;
  std::vector<std::string> logs;
  std::string srcProject, dirB;
};

// Whether Codex's home is moved on the pushing machine, the restoring one, both or neither,
// the rollout travels under .codex/ and lands, byte for byte, where Codex looks.
TEST_F(CodexRoundTrip, MovedHomesOnEitherSide) {
  struct Case {
    const char* name;
    bool movedA, movedB;
    bool insideB = false;  // the restoring machine's moved home lies below its home
  };
  for (const Case& c :
       {Case{"neither", false, false}, Case{"pushing", true, false}, Case{"restoring", false, true},
        Case{"both", true, true}, Case{"restoring inside home", false, true, true}}) {
    SCOPED_TRACE(c.name);
    useHomes(c.name);
    const std::string codexA =
        c.movedA ? paths::join(homeA, "var/codex-a") : paths::join(homeA, ".codex");
    const std::string codexB = !c.movedB   ? paths::join(homeB, ".codex")
                               : c.insideB ? paths::join(homeB, "var/codex-b")
                                           : paths::join(work.path(), std::string(c.name) + "-b");
    if (c.movedA) env.set("CODEX_HOME", codexA);
    auto s = pushed(codexA);
    EXPECT_EQ(s.Project, srcProject);
    const std::string bytes = pack(s);
    env.unset("CODEX_HOME");
    EXPECT_EQ(entryNames(bytes), std::vector<std::string>{".codex/" + std::string(kRolloutName)});

    if (c.movedB) env.set("CODEX_HOME", codexB);
    auto meta = stored(s);
    serve(meta, bytes);
    auto written = d.restore(dirB, meta);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, 1);
    EXPECT_EQ(fs::readFile(paths::join(codexB, std::string(kRolloutName))).value(),
              rolloutText(srcProject));
    if (c.movedB) {
      EXPECT_FALSE(fs::exists(paths::join(homeB, ".codex")));
    }
    env.unset("CODEX_HOME");
  }
}

// With the home moved, an archive entry outside .codex/ (which would otherwise name a place
// below the moved home) or climbing out of it is refused, and nothing is written.
TEST_F(CodexRoundTrip, MovedHomeRefusesEntriesOutsideCodexStorage) {
  const std::string codexB = paths::join(work.path(), "codex-b");
  env.set("CODEX_HOME", codexB);
  for (const char* name : {"sessions/x.jsonl", ".codex/config.toml", ".bashrc"}) {
    SCOPED_TRACE(name);
    api::Session meta;
    meta.ID = "0123456789abcdef";
    meta.Agent = "codex";
    meta.SessionID = std::string(kThread);
    meta.Base = "home";
    meta.Project = "/src/app";
    serve(meta, archiveOf({{name, "x"}}));
    auto written = d.restore(dirB, meta);
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(fs::exists(paths::join(codexB, "sessions/x.jsonl")));
    EXPECT_FALSE(fs::exists(paths::join(codexB, "config.toml")));
  }
  EXPECT_FALSE(fs::exists(paths::join(homeB, ".bashrc")));
}

// The thread's row on the second machine: the rollout's path and the project's path there,
// the name the user gave it on the first, Codex's cautious defaults instead of what the first
// ran with, and the other thread's row untouched; a second restore writes nothing.
TEST_F(CodexRoundTrip, ThreadRowUnderTheLocalPaths) {
  struct Case {
    const char* name;
    bool movedB;
    bool insideB = false;  // the moved home lies below the restoring machine's home
  };
  for (const Case& c :
       {Case{"default", false}, Case{"moved", true}, Case{"moved inside home", true, true}}) {
    SCOPED_TRACE(c.name);
    useHomes(c.name);
    const std::string codexA = paths::join(homeA, ".codex");
    const std::string codexB = !c.movedB ? paths::join(homeB, ".codex")
                               : c.insideB
                                   ? paths::join(homeB, "profiles/codex")
                                   : paths::join(work.path(), std::string(c.name) + "-codex");
    {
      auto a = makeCodexStateDatabase(paths::join(codexA, "state_5.sqlite"));
      sql(a, std::string(
                 "INSERT INTO threads (id, rollout_path, created_at, updated_at, source, "
                 "model_provider, cwd, title, sandbox_policy, approval_mode, name) VALUES ('") +
                 std::string(kThread) + "', '" + paths::join(codexA, std::string(kRolloutName)) +
                 "', 1, 2, 'cli', 'openai', '" + srcProject +
                 "', 'Parser speed-up', 'danger-full-access', 'never', 'parser work')");
    }
    auto s = pushed(codexA);
    const std::string bytes = pack(s);
    EXPECT_EQ(entryNames(bytes), (std::vector<std::string>{
                                     ".codex/" + std::string(kRolloutName),
                                     ".codex/state_5.sqlite/" + std::string(kThread) + ".json"}));
    EXPECT_EQ(pack(s), bytes);

    if (c.movedB) env.set("CODEX_HOME", codexB);
    auto b = makeCodexStateDatabase(paths::join(codexB, "state_5.sqlite"), 62, kOtherRow);
    const auto otherBefore = rows(b, "SELECT * FROM threads");
    auto meta = stored(s);
    serve(meta, bytes);
    auto written = d.restore(dirB, meta);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, 2);  // the rollout, and the thread record taken into the database
    const std::string rollout = paths::join(codexB, std::string(kRolloutName));
    EXPECT_EQ(fs::readFile(rollout).value(), rolloutText(srcProject));
    EXPECT_FALSE(
        fs::exists(paths::join(codexB, "state_5.sqlite/" + std::string(kThread) + ".json")));
    const std::vector<std::string> want{
        otherBefore.empty() ? "" : rows(b, std::string(kListed) + " LIMIT 1").at(0),
        std::string(kThread) + "|" + rollout + "|" + dirB +
            "|Parser speed-up|parser work|speed up the parser|speed up the parser|0|read-only|"
            "on-request|cli|openai|0.80.0|1234|1796119200|abc123|main"};
    EXPECT_EQ(rows(b, kListed), want);
    EXPECT_EQ(rows(b, "SELECT * FROM threads WHERE id LIKE '0000aaaa%'"), otherBefore);

    // Restored again (a lost state file): the row is there, nothing changes.
    const auto after = rows(b, "SELECT * FROM threads");
    state.Restored.clear();
    ASSERT_TRUE(d.restore(dirB, meta).has_value());
    EXPECT_EQ(rows(b, "SELECT * FROM threads"), after);
    env.unset("CODEX_HOME");
  }
}

// Without force a row the thread has is left; with force that row alone is rewritten.
TEST_F(CodexRoundTrip, ForceReplacesOnlyThatThreadsRow) {
  auto s = pushed(paths::join(homeA, ".codex"));
  const std::string bytes = pack(s);
  auto b = makeCodexStateDatabase(paths::join(homeB, ".codex/state_5.sqlite"), 62,
                                  std::string(kOtherRow) + ";" +
                                      "INSERT INTO threads (id, rollout_path, created_at, "
                                      "updated_at, source, model_provider, cwd, title, "
                                      "sandbox_policy, approval_mode) VALUES ('" +
                                      std::string(kThread) +
                                      "', '/old/r.jsonl', 1, 2, 'cli', 'openai', '/old', 'old', "
                                      "'read-only', 'on-request')");
  const auto before = rows(b, "SELECT * FROM threads ORDER BY id");
  auto meta = stored(s);
  for (bool force : {false, true}) {
    SCOPED_TRACE(force);
    serve(meta, bytes);
    auto body = client.Download(meta.ID);
    ASSERT_TRUE(body.has_value());
    auto unpacked = unpackSession(*body, meta, homeB, homeB, force, nullptr, dirB);
    ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
    auto now = rows(b, "SELECT * FROM threads ORDER BY id");
    ASSERT_EQ(now.size(), 2u);
    EXPECT_EQ(now[0], before[0]);  // the other thread
    if (!force) {
      EXPECT_EQ(now[1], before[1]);
    } else {
      EXPECT_EQ(rows(b, "SELECT cwd, rollout_path, title FROM threads WHERE id = '" +
                            std::string(kThread) + "'"),
                std::vector<std::string>{dirB + "|" +
                                         paths::join(homeB, ".codex/" + std::string(kRolloutName)) +
                                         "|speed up the parser"});
    }
  }
}

// Codex holding the write lock: the registration waits its time-out, then fails naming the
// database, and writes nothing.
TEST_F(CodexRoundTrip, LockedDatabaseWaitsThenFailsCleanly) {
  const std::string rollout = paths::join(homeB, ".codex/" + std::string(kRolloutName));
  ASSERT_TRUE(fs::makeDirs(paths::dir(rollout), 0700).has_value());
  ASSERT_TRUE(fs::writeFile(rollout, rolloutText("/src/app"), 0600).has_value());
  auto b = makeCodexStateDatabase(agents::CodexStateDatabase(homeB));
  auto holder = openDatabase(agents::CodexStateDatabase(homeB));
  sql(holder, "BEGIN IMMEDIATE");
  agents::CodexRegistration r;
  r.rolloutPath = rollout;
  const auto start = std::chrono::steady_clock::now();
  auto done = agents::RegisterCodexThread(homeB, r, std::chrono::milliseconds(300));
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(done.has_value());
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_NE(done.error().message().find("locked by another program"), std::string::npos)
      << done.error().message();
  EXPECT_NE(done.error().message().find(std::string(kThread)), std::string::npos);
  sql(holder, "ROLLBACK");
  EXPECT_TRUE(rows(b, "SELECT id FROM threads").empty());
  // Once Codex lets go, the same registration goes through.
  auto again = agents::RegisterCodexThread(homeB, r, std::chrono::milliseconds(300));
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->outcome, agents::CodexRegistered::Outcome::Inserted);
}

// A schema kavel does not know (a newer migration, a column it needs missing, a required
// column it cannot fill): the rollout is restored, one warning names what is unknown, and
// the database is left byte for byte as it was.
TEST_F(CodexRoundTrip, UnknownSchemaWritesNothing) {
  struct Case {
    const char* name;
    int newest;
    std::string extra;
    std::string threads;
    std::string named;
  };
  const std::string noCwd =
      "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT NULL, created_at INTEGER "
      "NOT NULL, updated_at INTEGER NOT NULL, source TEXT NOT NULL, model_provider TEXT NOT NULL, "
      "title TEXT NOT NULL, sandbox_policy TEXT NOT NULL, approval_mode TEXT NOT NULL, archived "
      "INTEGER NOT NULL DEFAULT 0);";
  const std::string mustFill = std::string(testing::kCodexThreadsSchema) +
                               "CREATE TABLE t2 AS SELECT * FROM threads;"
                               "DROP TABLE threads;"
                               "CREATE TABLE threads (id TEXT PRIMARY KEY, rollout_path TEXT NOT "
                               "NULL, created_at INTEGER NOT NULL, updated_at INTEGER NOT NULL, "
                               "source TEXT NOT NULL, model_provider TEXT NOT NULL, cwd TEXT NOT "
                               "NULL, title TEXT NOT NULL, sandbox_policy TEXT NOT NULL, "
                               "approval_mode TEXT NOT NULL, archived INTEGER NOT NULL DEFAULT 0, "
                               "owner_account TEXT NOT NULL);";
  for (const Case& c :
       {Case{"newer migration", 62,
             "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
             "execution_time) VALUES (63, 'threads pinned order', 1, x'00', 1);",
             testing::kCodexThreadsSchema, "migration 63 (threads pinned order)"},
        Case{"missing column", 62, "", noCwd, "column threads.cwd"},
        Case{"unfillable column", 62, "", mustFill, "column threads.owner_account"}}) {
    SCOPED_TRACE(c.name);
    useHomes(std::string("unknown-") + c.name);
    logs.clear();
    auto s = pushed(paths::join(homeA, ".codex"));
    const std::string path = agents::CodexStateDatabase(homeB);
    { auto b = makeCodexStateDatabase(path, c.newest, c.extra, c.threads.c_str()); }
    const std::string before = fs::readFile(path).value();
    auto meta = stored(s);
    serve(meta, pack(s));
    auto written = d.restore(dirB, meta);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, 1);
    EXPECT_TRUE(fs::exists(paths::join(homeB, ".codex/" + std::string(kRolloutName))));
    std::vector<std::string> warnings;
    for (const auto& l : logs) {
      if (l.starts_with("warning: ")) warnings.push_back(l);
    }
    ASSERT_EQ(warnings.size(), 1u) << fmt::format("{}", fmt::join(logs, "\n"));
    EXPECT_NE(warnings[0].find(c.named), std::string::npos) << warnings[0];
    EXPECT_EQ(fs::readFile(path).value(), before);
  }
}

// Codex never ran here: the rollout is restored, a note says so, and no database appears.
TEST_F(CodexRoundTrip, NoDatabaseIsNeverCreated) {
  auto s = pushed(paths::join(homeA, ".codex"));
  auto meta = stored(s);
  serve(meta, pack(s));
  auto written = d.restore(dirB, meta);
  ASSERT_TRUE(written.has_value()) << written.error().message();
  EXPECT_EQ(*written, 1);
  const std::string path = agents::CodexStateDatabase(homeB);
  for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
    EXPECT_FALSE(fs::exists(path + suffix)) << suffix;
  }
  ASSERT_FALSE(logs.empty());
  EXPECT_TRUE(std::any_of(logs.begin(), logs.end(), [&](const std::string& l) {
    return l.starts_with("note: Codex has no state database at " + path);
  })) << fmt::format("{}", fmt::join(logs, "\n"));
}

// A thread record that is not the session's own fails the restore.
TEST_F(CodexRoundTrip, RecordOfAnotherThreadIsRefused) {
  api::Session meta;
  meta.ID = "0123456789abcdef";
  meta.Agent = "codex";
  meta.SessionID = std::string(kThread);
  meta.Base = "home";
  agents::CodexThreadRecord rec{"n", "t"};
  const std::string other = "0000bbbb-0000-7000-8000-000000000002";
  serve(meta,
        archiveOf({{".codex/" + std::string(kRolloutName), rolloutText("/src/app")},
                   {agents::CodexThreadEntry(other), agents::EncodeCodexThread(other, rec)}}));
  auto b = makeCodexStateDatabase(agents::CodexStateDatabase(homeB));
  auto written = d.restore(dirB, meta);
  ASSERT_FALSE(written.has_value());
  EXPECT_NE(written.error().message().find("is not the thread record of session"),
            std::string::npos)
      << written.error().message();
  EXPECT_TRUE(rows(b, "SELECT id FROM threads").empty());
}

// A rollout of another thread than the session's own, restored with force, claims no row:
// the other thread's row stays as it was and none is added.
TEST_F(CodexRoundTrip, RolloutOfAnotherThreadClaimsNoRow) {
  auto b = makeCodexStateDatabase(agents::CodexStateDatabase(homeB), 62, kOtherRow);
  const auto before = rows(b, "SELECT * FROM threads");
  api::Session meta;
  meta.ID = "0123456789abcdef";
  meta.Agent = "codex";
  meta.SessionID = std::string(kThread);
  meta.Base = "home";
  std::string text = rolloutText("/src/app");
  text.replace(text.find(kThread), kThread.size(), "0000aaaa-0000-7000-8000-000000000001");
  serve(meta, archiveOf({{".codex/" + std::string(kRolloutName), text}}));
  auto body = client.Download(meta.ID);
  ASSERT_TRUE(body.has_value());
  auto unpacked = unpackSession(*body, meta, homeB, homeB, /*force=*/true, nullptr, dirB);
  ASSERT_TRUE(unpacked.has_value()) << unpacked.error().message();
  EXPECT_EQ(unpacked->written, 1);
  EXPECT_EQ(rows(b, "SELECT * FROM threads"), before);
}

}  // namespace
}  // namespace kavel::sessionsync
