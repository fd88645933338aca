// Codex CLI's state database as kavel reads it: the thread record a push carries, its
// encoding, and the notice `kavel agents` gives for a schema kavel does not know.
#include "agents/codex_state.h"

#include <gtest/gtest.h>

#include "codex_state_fixture.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using kavel::testing::makeCodexStateDatabase;
using kavel::testing::sql;

constexpr const char* kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";

class CodexStateTest : public testing::HomeFixture {
 protected:
  std::string database() { return CodexStateDatabase(home()); }
};

TEST_F(CodexStateTest, DatabaseFollowsCodexHomeAndSqliteHome) {
  EXPECT_EQ(database(), at(".codex/state_5.sqlite"));
  {
    testing::ScopedEnv moved("CODEX_HOME", "/srv/codex");
    EXPECT_EQ(database(), "/srv/codex/state_5.sqlite");
    testing::ScopedEnv sqliteHome("CODEX_SQLITE_HOME", "/var/codex-db/");
    EXPECT_EQ(database(), "/var/codex-db/state_5.sqlite");
  }
  testing::ScopedEnv relative("CODEX_SQLITE_HOME", "db");
  EXPECT_EQ(database(), at(".codex/state_5.sqlite"));
}

// A push carries the name and title of the thread's row; a thread without a row, a missing
// database and an id that is no plain name carry nothing.
TEST_F(CodexStateTest, ReadsTheThreadRecord) {
  EXPECT_EQ(ReadCodexThread(home(), kThread).value(), std::nullopt);
  auto db = makeCodexStateDatabase(database());
  sql(db,
      std::string("INSERT INTO threads (id, rollout_path, created_at, updated_at, source, "
                  "model_provider, cwd, title, sandbox_policy, approval_mode, name) VALUES ('") +
          kThread +
          "', '/r.jsonl', 1, 2, 'cli', 'openai', '/p', 'speed up the parser', 'read-only', "
          "'on-request', 'parser work')");
  auto rec = ReadCodexThread(home(), kThread);
  ASSERT_TRUE(rec.has_value()) << rec.error().message();
  ASSERT_TRUE(rec->has_value());
  EXPECT_EQ((*rec)->name, "parser work");
  EXPECT_EQ((*rec)->title, "speed up the parser");
  EXPECT_EQ(ReadCodexThread(home(), "0199a1b2-0000-7000-8000-000000000000").value(), std::nullopt);
  EXPECT_EQ(ReadCodexThread(home(), "../x").value(), std::nullopt);
}

TEST_F(CodexStateTest, RecordRoundTripAndRefusals) {
  CodexThreadRecord rec{"parser work", "speed up the parser"};
  auto back = DecodeCodexThread(EncodeCodexThread(kThread, rec), kThread);
  ASSERT_TRUE(back.has_value());
  EXPECT_EQ(*back, rec);
  EXPECT_EQ(CodexThreadEntry(kThread), std::string(".codex/state_5.sqlite/") + kThread + ".json");

  const std::string big(70 * 1024, 'x');
  for (const std::string& text :
       {std::string("[]"), std::string("not json"),
        std::string(R"({"export":"opencode session","version":1,"thread":"T"})"),
        std::string(R"({"export":"codex thread","version":2,"thread":"T"})"),
        std::string(R"({"export":"codex thread","version":1,"thread":"other"})"),
        std::string(R"({"export":"codex thread","version":1,"thread":"T","name":7})"),
        R"({"export":"codex thread","version":1,"thread":"T","title":")" + big + "\"}"}) {
    SCOPED_TRACE(text.substr(0, 80));
    EXPECT_FALSE(DecodeCodexThread(text, "T").has_value());
  }
  // Members other than name and title are never taken, whatever they say.
  auto only = DecodeCodexThread(
      R"({"export":"codex thread","version":1,"thread":"T","name":"n","sandbox_policy":"danger-full-access","approval_mode":"never"})",
      "T");
  ASSERT_TRUE(only.has_value());
  EXPECT_EQ(*only, (CodexThreadRecord{"n", std::nullopt}));
}

// `kavel agents` speaks up only for a database whose schema kavel does not know, naming what
// it does not know.
TEST_F(CodexStateTest, NoticeNamesWhatIsUnknown) {
  EXPECT_EQ(CodexStateNotice(home()), "");
  {
    auto db = makeCodexStateDatabase(database());
    EXPECT_EQ(CodexStateNotice(home()), "");
    sql(db,
        "INSERT INTO _sqlx_migrations (version, description, success, checksum, execution_time) "
        "VALUES (63, 'threads pinned order', 1, x'00', 1)");
  }
  std::string notice = CodexStateNotice(home());
  EXPECT_NE(notice.find("migration 63 (threads pinned order)"), std::string::npos) << notice;
  EXPECT_NE(notice.find(database()), std::string::npos) << notice;
  EXPECT_NE(notice.find("codex resume"), std::string::npos) << notice;
}

// An archived rollout's row is archived, as `codex archive` leaves it; a file that names no
// thread is no thread and gets no row; a working directory below the pushed project moves
// with it, one elsewhere stays.
TEST_F(CodexStateTest, ArchivedRowsMovedSubdirectoriesAndFilesWithoutThreads) {
  auto db = makeCodexStateDatabase(database());
  const std::string archived = at(".codex/archived_sessions/rollout-x.jsonl");
  testing::writeFile(archived, std::string(R"({"type":"session_meta","payload":{"id":")") +
                                   kThread + R"(","cwd":"/src/app/pkg/lexer"}})" + "\n");
  CodexRegistration r;
  r.rolloutPath = archived;
  r.archived = true;
  r.from = "/src/app";
  r.to = "/work/app";
  auto done = RegisterCodexThread(home(), r);
  ASSERT_TRUE(done.has_value()) << done.error().message();
  EXPECT_EQ(done->outcome, CodexRegistered::Outcome::Inserted);
  EXPECT_EQ(kavel::testing::rows(
                db, "SELECT cwd, archived, archived_at = updated_at, preview FROM threads"),
            std::vector<std::string>{"/work/app/pkg/lexer|1|1|"});

  const std::string elsewhere = at(".codex/sessions/rollout-y.jsonl");
  testing::writeFile(
      elsewhere,
      R"({"type":"session_meta","payload":{"id":"0199a1b2-0000-7000-8000-00000000000e","cwd":"/src/application"}})"
      "\n");
  r.rolloutPath = elsewhere;
  r.archived = false;
  ASSERT_TRUE(RegisterCodexThread(home(), r).has_value());
  EXPECT_EQ(kavel::testing::rows(db, "SELECT cwd FROM threads WHERE id LIKE '%000e'"),
            std::vector<std::string>{"/src/application"});

  const std::string notOne = at(".codex/sessions/notes.jsonl");
  testing::writeFile(notOne, "{}\n");
  r.rolloutPath = notOne;
  auto none = RegisterCodexThread(home(), r);
  ASSERT_TRUE(none.has_value());
  EXPECT_EQ(none->outcome, CodexRegistered::Outcome::NoThread);
  EXPECT_EQ(kavel::testing::rows(db, "SELECT COUNT(*) FROM threads"),
            std::vector<std::string>{"2"});
}

}  // namespace
}  // namespace kavel::agents
