// A small layer over SQLite for reading and writing other programs' databases (the agents
// keep their sessions in them) and kavel's own derived databases (the search index). Other
// programs' databases are opened as they exist, never created; only Mode::Create makes a new
// file. It waits for another writer up to a busy time-out, and reports every failure as an
// Error that names the database. A Database and its Statements belong to one thread at a time.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "platform/error.h"

struct sqlite3;
struct sqlite3_stmt;

namespace kavel::sqlite {

// The bytes of a BLOB column, kept apart from text so that a round trip keeps the type.
struct Blob {
  std::string bytes;
  bool operator==(const Blob&) const = default;
};

// One column value as SQLite stores it: NULL, INTEGER, REAL, TEXT or BLOB.
using Value = std::variant<std::monostate, int64_t, double, std::string, Blob>;

// Create opens for writing and makes the file when it is missing.
enum class Mode { ReadOnly, ReadWrite, Create };

class Statement;

class Database {
 public:
  // Opens an existing database file. ReadOnly never writes to it (it may still create the
  // -shm file a WAL database reads through); ReadWrite writes but never creates the
  // database. Waits up to busyTimeout whenever another connection holds a lock.
  static Result<Database> Open(const std::string& path, Mode mode,
                               std::chrono::milliseconds busyTimeout);

  Database(Database&&) noexcept = default;
  Database& operator=(Database&&) noexcept = default;
  ~Database();

  // Runs statements that return no rows.
  Status exec(std::string_view sql);
  Result<Statement> prepare(std::string_view sql);

  // The names of the columns of a table, in table order; empty when the table is missing.
  Result<std::vector<std::string>> columns(std::string_view table);

  const std::string& path() const { return path_; }
  // The connection itself, for what this layer does not wrap (registering extensions).
  sqlite3* handle() const { return db_.get(); }

  // An error for the last failed call on this connection, "PATH: message"; a lock held past
  // the busy time-out says so plainly.
  Error lastError(int code) const;

 private:
  Database(sqlite3* db, std::string path, std::chrono::milliseconds busy)
      : db_(db), path_(std::move(path)), busy_(busy) {}
  struct Closer {
    void operator()(sqlite3* db) const;
  };
  std::unique_ptr<sqlite3, Closer> db_;
  std::string path_;
  std::chrono::milliseconds busy_{0};
  friend class Statement;
};

class Statement {
 public:
  Statement(Statement&&) noexcept = default;
  Statement& operator=(Statement&&) noexcept = default;
  ~Statement();

  // Parameters are numbered from 1.
  Status bind(int index, const Value& v);
  // One step: true when a row is ready to be read, false when the statement is done.
  Result<bool> step();
  // Back to the start, keeping the bound values; ends the statement's read of the database.
  void reset();

  int columnCount() const;
  std::string columnName(int i) const;
  Value column(int i) const;
  int64_t columnInt(int i) const;
  std::string columnText(int i) const;

 private:
  Statement(sqlite3_stmt* st, std::string path, std::chrono::milliseconds busy)
      : st_(st), path_(std::move(path)), busy_(busy) {}
  Error lastError(int code) const;
  struct Finalizer {
    void operator()(sqlite3_stmt* st) const;
  };
  std::unique_ptr<sqlite3_stmt, Finalizer> st_;
  std::string path_;
  std::chrono::milliseconds busy_{0};
  friend class Database;
};

// A table or column name as an SQL identifier in double quotes, inner quotes doubled.
std::string quoteIdent(std::string_view name);

// A transaction that is rolled back unless committed.
class Transaction {
 public:
  // BEGIN IMMEDIATE (takes the write lock at once, waiting up to the busy time-out) for
  // writers; BEGIN (a read snapshot) for readers.
  static Result<Transaction> Begin(Database& db, bool write);
  Transaction(Transaction&& o) noexcept : db_(std::exchange(o.db_, nullptr)) {}
  Transaction& operator=(Transaction&&) = delete;
  ~Transaction();
  Status commit();

 private:
  explicit Transaction(Database* db) : db_(db) {}
  Database* db_;
};

}  // namespace kavel::sqlite
