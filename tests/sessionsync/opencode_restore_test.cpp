// opencode sessions kept in opencode.db, through real archives: packed on one home as push
// packs them, restored by the daemon into another home where the project has another path.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "../agents/opencode_fixture.h"
#include "agents/agents.h"
#include "agents/opencode_db.h"
#include "api/records.h"
#include "archive/archive.h"
#include "archive_of.h"
#include "client/client.h"
#include "env_guard.h"
#include "fake_server.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "sessionsync/fingerprint.h"
#include "sessionsync/push.h"
#include "sessionsync/reconcile.h"
#include "sessionsync/restore.h"

namespace kavel::sessionsync {
namespace {

using kavel::testing::addProject;
using kavel::testing::addSession;
using kavel::testing::archiveOf;
using kavel::testing::makeOpencodeDatabase;
using kavel::testing::rows;

// homeA holds an opencode database with one project at /home/a/app and its session ses_x, packed
// as push packs it. homeB is where the restorer writes, and there the project lives at dirB
// instead.
class OpencodeRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    // With XDG_DATA_HOME unset, the databases and archive entries sit below each home's
    // .local/share/opencode, as the entry names checked below expect.
    env.unset("XDG_DATA_HOME");
    env.set("KAVEL_AGENTS", paths::join(work.path(), "agents.json"));
    auto db = makeOpencodeDatabase(agents::OpencodeDatabasePath(homeA.path()));
    addProject(db, "repo1", "/home/a/app");
    addSession(db, "ses_x", "repo1", "/home/a/app", "port the parser", 1700000000000, 2, 3);

    d.state = &state;
    d.client = &client;
    d.home = homeB.path();
    d.host = "b";
    // Every line the restorer reports is kept, so the tests can compare exact messages and count
    // them.
    d.log = [this](std::string_view line) { logs.emplace_back(line); };
    dirB = paths::join(work.path(), "code/app");
  }

  // The session as discovery on the first home reports it.
  agents::LocalSession local() {
    auto found = agents::Detect({"opencode"}, homeA.path(), "");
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

  // Each call may take its own server ID, so that each hostile case gets its own archive route and
  // its own key in state.Restored.
  api::Session stored(const agents::LocalSession& s, std::string id = "0123456789abcdef") {
    api::Session meta;
    meta.ID = std::move(id);
    meta.Agent = s.Agent;
    meta.SessionID = s.SessionID;
    meta.Project = s.Project;
    meta.ProjectID = "app";
    meta.Host = "a";
    meta.Base = s.Base;
    return meta;
  }

  // The route is the path the client downloads a session's archive from.
  void serve(const api::Session& s, const std::string& bytes) {
    server.route("/v1/sessions/" + s.ID + "/archive", bytes);
  }

  std::string databaseB() { return agents::OpencodeDatabasePath(homeB.path()); }

  testing::EnvGuard env;
  fs::TempDir homeA, homeB, work;
  testing::FakeServer server;
  client::Client client{server.url(), "t"};
  State state;
  Restorer d;
  std::vector<std::string> logs;
  std::string dirB;
};

TEST_F(OpencodeRoundTrip, PackedExportIsOneStableEntryBelowTheDatabase) {
  auto s = local();
  // The fingerprint is pinned, so any change in how it is derived from the fixture shows up here.
  EXPECT_EQ(fingerprint(s), "1700000000000000000-2-6");
  const std::string bytes = pack(s);
  // Packing twice must give the same bytes, so an unchanged session always yields an identical
  // archive.
  EXPECT_EQ(pack(s), bytes);

  std::vector<std::string> names;
  // Feeds the packed bytes to the reader in pieces of at most `cap`. Once `pos` reaches the end it
  // returns 0, which ends the stream.
  auto source = archive::Source::callback([&bytes, pos = size_t{0}](char* buf, size_t cap) mutable {
    size_t n = std::min(cap, bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, buf);
    pos += n;
    return Result<size_t>(n);
  });
  ASSERT_TRUE(archive::ListEntries(source, [&](const archive::EntryInfo& e) {
                names.push_back(e.name);
                // The entry's time is the session's 1700000000000 from the fixture, read back as
                // 1700000000 seconds.
                EXPECT_EQ(e.modTime, Time(std::chrono::seconds(1700000000)));
              }).has_value());
  EXPECT_EQ(names, std::vector<std::string>{".local/share/opencode/opencode.db/ses_x.jsonl"});
}

TEST_F(OpencodeRoundTrip, DaemonRestoresRowsUnderTheLocalProjectPath) {
  // The restore only fills an existing database; see the missing-database test below.
  auto db = makeOpencodeDatabase(databaseB());
  auto s = stored(local());
  serve(s, pack(local()));

  EXPECT_EQ(d.reconcile(dirB, "app", {s}), 1);
  EXPECT_TRUE(state.Restored.at(s.ID));
  EXPECT_EQ(logs, std::vector<std::string>{"restored opencode ses_x (app) into " + dirB});
  // Both the session's directory and its project's worktree are moved from /home/a/app to the
  // local path.
  EXPECT_EQ(rows(db,
                 "SELECT s.directory, p.worktree FROM session s JOIN project p "
                 "ON p.id = s.project_id"),
            std::vector<std::string>{dirB + "|" + dirB});
  auto a = kavel::testing::openDatabase(agents::OpencodeDatabasePath(homeA.path()));
  // Messages and parts must arrive exactly as they are on the first home, IDs and data alike.
  for (const char* q : {"SELECT id, session_id, time_created, data FROM message ORDER BY id",
                        "SELECT id, message_id, session_id, data FROM part ORDER BY id"}) {
    EXPECT_EQ(rows(db, q), rows(a, q)) << q;
  }
  // Discovery on the second home now finds the session under the local path.
  auto found = agents::Detect({"opencode"}, homeB.path(), dirB);
  ASSERT_EQ(found.sessions.size(), 1u);
  EXPECT_EQ(found.sessions[0].SessionID, "ses_x");

  // Restored again (as after a lost state file): the session is there, nothing is written.
  state.Restored.clear();
  logs.clear();
  EXPECT_EQ(d.reconcile(dirB, "app", {s}), 0);
  EXPECT_EQ(logs,
            std::vector<std::string>{"restore 01234567: 1 files already present, left unchanged"});
}

// The confinement admits the database's own path and what lies below it; only the one entry
// named for the session is ever read, and nothing there is written as a file.
TEST_F(OpencodeRoundTrip, HostileEntriesBelowTheDatabaseAreRefused) {
  auto db = makeOpencodeDatabase(databaseB());
  // The genuine export of ses_x is used as content under wrong names, so a refusal can only come
  // from the entry's name.
  const std::string exportOfX = [&] {
    std::string out;
    EXPECT_TRUE(agents::ExportOpencodeSession(agents::OpencodeDatabasePath(homeA.path()), "ses_x",
                                              [&out](std::string_view c) -> Status {
                                                out.append(c);
                                                return {};
                                              })
                    .has_value());
    return out;
  }();
  struct Case {
    std::string entry, content, error;
  } cases[] = {
      {".local/share/opencode/opencode.db", "not a database",
       "archive entry \".local/share/opencode/opencode.db\" is not the export of session ses_x"},
      {".local/share/opencode/opencode.db/ses_y.jsonl", exportOfX,
       "is not the export of session ses_x"},
      {".local/share/opencode/opencode.db/ses_x.jsonl/../../x", exportOfX,
       "outside the opencode session storage"},
      {".local/share/opencode/opencode.db-wal", "junk", "outside the opencode session storage"},
  };
  int i = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.entry);
    auto s = stored(local(), "bad0000000000" + std::to_string(i++));
    serve(s, archiveOf({{c.entry, c.content}}));
    logs.clear();
    // A refused archive counts as nothing restored, is reported in exactly one log line, and
    // leaves the session unmarked so it is tried again later.
    EXPECT_EQ(d.reconcile(dirB, "app", {s}), 0);
    ASSERT_EQ(logs.size(), 1u);
    EXPECT_NE(logs[0].find(c.error), std::string::npos) << logs[0];
    EXPECT_FALSE(state.Restored.contains(s.ID));
  }
  // No case may add a session row, and the climbing entry must not land as a file.
  EXPECT_EQ(rows(db, "SELECT COUNT(*) FROM session"), std::vector<std::string>{"0"});
  EXPECT_FALSE(fs::exists(paths::join(homeB.path(), ".local/share/opencode/x")));
}

TEST_F(OpencodeRoundTrip, MissingDatabaseFailsAndTheSessionStaysUnmarked) {
  auto s = stored(local());
  serve(s, pack(local()));
  // With no database on this home, the restore fails rather than create one, and the session stays
  // unmarked.
  EXPECT_EQ(d.reconcile(dirB, "app", {s}), 0);
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_NE(logs[0].find(databaseB() + " does not exist"), std::string::npos) << logs[0];
  EXPECT_FALSE(fs::exists(databaseB()));
  EXPECT_FALSE(state.Restored.contains(s.ID));
}

}  // namespace
}  // namespace kavel::sessionsync
