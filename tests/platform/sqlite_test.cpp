// The SQLite layer: it opens only existing databases, keeps value types through a round
// trip, and turns a lock held too long into a plain error.
#include "platform/sqlite.h"

#include <gtest/gtest.h>

#include <chrono>

#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::sqlite {
namespace {

using namespace std::chrono_literals;

class SqliteTest : public ::testing::Test {
 protected:
  // Database::Open refuses a missing file, so each test starts from an empty file that SQLite then
  // treats as a new database.
  void SetUp() override { ASSERT_TRUE(fs::writeFile(path(), "", 0644).has_value()); }
  std::string path() { return paths::join(tmp.path(), "t.db"); }
  // Uses EXPECT rather than ASSERT because ASSERT can only be used in a function returning void; a
  // failed open still prints its message.
  Database open(Mode mode = Mode::ReadWrite, std::chrono::milliseconds busy = 1s) {
    auto db = Database::Open(path(), mode, busy);
    EXPECT_TRUE(db.has_value()) << (db ? "" : db.error().message());
    return std::move(*db);
  }
  fs::TempDir tmp;
};

TEST_F(SqliteTest, OpensOnlyExistingDatabases) {
  const std::string missing = paths::join(tmp.path(), "missing.db");
  for (Mode mode : {Mode::ReadOnly, Mode::ReadWrite}) {
    auto db = Database::Open(missing, mode, 1s);
    ASSERT_FALSE(db.has_value());
    EXPECT_EQ(db.error().kind(), ErrorKind::NotFound);
    EXPECT_TRUE(db.error().message().starts_with(missing + ": ")) << db.error().message();
  }
  // A failed open leaves no file behind, in either mode.
  EXPECT_FALSE(fs::exists(missing));
}

TEST_F(SqliteTest, ValuesKeepTheirTypes) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
  // −9007199254740993 lies beyond 2^53 (9007199254740992), so a trip through a double would change
  // it; the empty string must also stay distinct from null, and the blob keeps its zero byte.
  const std::vector<Value> values{
      Value(),
      Value(int64_t{-9007199254740993}),
      Value(2.5),
      Value(std::string("text with \xc3\xa9 and \"quotes\"")),
      Value(Blob{std::string("\0\x01\xff", 3)}),
      Value(std::string()),
  };
  auto insert = db.prepare("INSERT INTO t VALUES (?1)");
  ASSERT_TRUE(insert.has_value());
  for (const auto& v : values) {
    // Resetting lets the same prepared statement run again with the next value.
    insert->reset();
    ASSERT_TRUE(insert->bind(1, v).has_value());
    ASSERT_TRUE(insert->step().has_value());
  }
  auto select = db.prepare("SELECT v FROM t ORDER BY rowid");
  ASSERT_TRUE(select.has_value());
  std::vector<Value> got;
  while (select->step().value()) got.push_back(select->column(0));
  EXPECT_EQ(got, values);
  EXPECT_EQ(db.columns("t").value(), std::vector<std::string>{"v"});
  // A table that does not exist gives an empty list, not an error.
  EXPECT_TRUE(db.columns("no_such_table").value().empty());
}

TEST_F(SqliteTest, ReadOnlyNeverWrites) {
  {
    auto db = open();
    ASSERT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
  }
  auto ro = open(Mode::ReadOnly);
  auto st = ro.exec("INSERT INTO t VALUES (1)");
  ASSERT_FALSE(st.has_value());
  EXPECT_NE(st.error().message().find("readonly"), std::string::npos) << st.error().message();
}

TEST_F(SqliteTest, TransactionRollsBackUnlessCommitted) {
  auto db = open();
  ASSERT_TRUE(db.exec("CREATE TABLE t (v)").has_value());
  {
    auto tx = Transaction::Begin(db, true);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = Transaction::Begin(db, true);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE(db.exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->commit().has_value());
  }
  auto sel = db.prepare("SELECT group_concat(v) FROM t");
  ASSERT_TRUE(sel->step().value());
  // Only the committed row remains, so group_concat yields "2".
  EXPECT_EQ(sel->columnText(0), "2");
}

TEST_F(SqliteTest, LockHeldPastTheTimeoutIsAPlainError) {
  auto holder = open();
  // BEGIN IMMEDIATE takes the write lock and keeps it for the rest of the test, since it is never
  // committed.
  ASSERT_TRUE(holder.exec("CREATE TABLE t (v); BEGIN IMMEDIATE").has_value());
  auto waiter = open(Mode::ReadWrite, 100ms);
  const auto start = std::chrono::steady_clock::now();
  auto tx = Transaction::Begin(waiter, true);
  ASSERT_FALSE(tx.has_value());
  // The 90 ms bound leaves some slack below the 100 ms timeout for clock granularity.
  EXPECT_GE(std::chrono::steady_clock::now() - start, 90ms);
  EXPECT_EQ(tx.error().message(), path() + ": locked by another program for more than 100 ms");
}

TEST(SqliteQuote, IdentifiersAreQuotedWhole) {
  EXPECT_EQ(quoteIdent("part"), "\"part\"");
  // An embedded double quote is doubled and the whole identifier is wrapped in quotes, so the text
  // cannot end the identifier early.
  EXPECT_EQ(quoteIdent("a\"; DROP TABLE x; --"), "\"a\"\"; DROP TABLE x; --\"");
}

}  // namespace
}  // namespace kavel::sqlite
