/*
 * Wraps the SQLite C API: Database owns a connection closed by Closer, Statement owns a prepared
 * statement finalized by Finalizer, and Transaction rolls back in its destructor unless commit
 * ran. Every failing call passes through errorFor, which turns a result code into an Error with
 * the database path and a kind. Statements come from Database::prepare and carry the path and busy
 * timeout, so their errors read the same way. A statement is bound, stepped until step returns
 * false, and may be reset to run again.
 */
#include "platform/sqlite.h"

#include <sqlite3.h>

#include "platform/text.h"

namespace kavel::sqlite {
namespace {

// "PATH: message"; SQLITE_BUSY and SQLITE_LOCKED mean another program held the database
// longer than we were willing to wait, which deserves words a person can act on.
Error errorFor(sqlite3* db, const std::string& path, int code, std::chrono::milliseconds busy) {
  // Open asks for extended result codes, and their low byte is the primary code, so an extended
  // busy code still reads as SQLITE_BUSY.
  int primary = code & 0xff;
  if (primary == SQLITE_BUSY || primary == SQLITE_LOCKED) {
    return Error(ErrorKind::IO, fmt::format("{}: locked by another program for more than {} ms",
                                            path, busy.count()));
  }
  if (primary == SQLITE_CANTOPEN) {
    return Error(ErrorKind::NotFound, fmt::format("{}: cannot open the database", path));
  }
  // Without a connection handle, only the code's generic text is available.
  const char* msg = db != nullptr ? sqlite3_errmsg(db) : sqlite3_errstr(code);
  // Constraint, type mismatch and generic SQL errors come from the statement or its data, so they
  // are Invalid; everything else is IO.
  ErrorKind kind =
      primary == SQLITE_CONSTRAINT || primary == SQLITE_MISMATCH || primary == SQLITE_ERROR
          ? ErrorKind::Invalid
          : ErrorKind::IO;
  return Error(kind, fmt::format("{}: {}", path, msg));
}

}  // namespace

void Database::Closer::operator()(sqlite3* db) const { sqlite3_close_v2(db); }
void Statement::Finalizer::operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }

Result<Database> Database::Open(const std::string& path, Mode mode,
                                std::chrono::milliseconds busyTimeout) {
  // NOMUTEX leaves serializing to the caller: a connection must not be used by two threads at
  // once.
  int flags = SQLITE_OPEN_NOMUTEX | SQLITE_OPEN_EXRESCODE;
  flags |= mode == Mode::ReadOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE;
  if (mode == Mode::Create) flags |= SQLITE_OPEN_CREATE;
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &raw, flags, nullptr);
  // The handle is wrapped before rc is checked, so a failed open is still closed, and raw stays
  // valid while errorFor reads its message.
  Database db(raw, path, busyTimeout);
  if (rc != SQLITE_OK) return fail(errorFor(raw, path, rc, busyTimeout));
  // Calls wait up to busyTimeout on a lock held elsewhere before returning SQLITE_BUSY, and
  // errorFor reports that same number of milliseconds.
  sqlite3_busy_timeout(raw, static_cast<int>(busyTimeout.count()));
  // Foreign keys stay off (SQLite's default): a restore inserts rows that point at each
  // other in whatever order and must never cascade a delete into another program's rows.
  if (auto st = db.exec("PRAGMA foreign_keys = OFF"); !st) return fail(st.error());
  return db;
}

Database::~Database() = default;

Error Database::lastError(int code) const { return errorFor(db_.get(), path_, code, busy_); }

Status Database::exec(std::string_view sql) {
  // Copied to get the terminating NUL; sqlite3_exec runs every statement in the text.
  std::string text(sql);
  int rc = sqlite3_exec(db_.get(), text.c_str(), nullptr, nullptr, nullptr);
  if (rc != SQLITE_OK) return fail(lastError(rc));
  return {};
}

Result<Statement> Database::prepare(std::string_view sql) {
  sqlite3_stmt* st = nullptr;
  // The explicit length means sql need not end in NUL; only the first statement is compiled.
  int rc = sqlite3_prepare_v2(db_.get(), sql.data(), static_cast<int>(sql.size()), &st, nullptr);
  if (rc != SQLITE_OK) return fail(lastError(rc));
  return Statement(st, path_, busy_);
}

Result<std::vector<std::string>> Database::columns(std::string_view table) {
  // The table name is bound as a parameter, so it needs no quoting.
  auto st = prepare("SELECT name FROM pragma_table_info(?1)");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, std::string(table)); !b) return fail(b.error());
  std::vector<std::string> out;
  for (;;) {
    auto row = st->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    out.push_back(st->columnText(0));
  }
  return out;
}

Statement::~Statement() = default;

Error Statement::lastError(int code) const {
  return errorFor(sqlite3_db_handle(st_.get()), path_, code, busy_);
}

Status Statement::bind(int index, const Value& v) {
  sqlite3_stmt* st = st_.get();
  int rc = SQLITE_OK;
  if (std::holds_alternative<std::monostate>(v)) {
    rc = sqlite3_bind_null(st, index);
  } else if (const auto* i = std::get_if<int64_t>(&v)) {
    rc = sqlite3_bind_int64(st, index, *i);
  } else if (const auto* d = std::get_if<double>(&v)) {
    rc = sqlite3_bind_double(st, index, *d);
  } else if (const auto* s = std::get_if<std::string>(&v)) {
    // SQLITE_TRANSIENT makes SQLite copy the bytes, so v may go away before step.
    rc = sqlite3_bind_text64(st, index, s->data(), s->size(), SQLITE_TRANSIENT, SQLITE_UTF8);
  } else {
    // Any other alternative is taken to be a Blob and bound as bytes rather than text.
    const std::string& b = std::get<Blob>(v).bytes;
    rc = sqlite3_bind_blob64(st, index, b.data(), b.size(), SQLITE_TRANSIENT);
  }
  if (rc != SQLITE_OK) return fail(lastError(rc));
  return {};
}

Result<bool> Statement::step() {
  int rc = sqlite3_step(st_.get());
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // The statement's own code is the one to report; reset makes it usable again.
  Error err = lastError(rc);
  // Resetting leaves the statement ready to run again after the error.
  sqlite3_reset(st_.get());
  return fail(std::move(err));
}

void Statement::reset() { sqlite3_reset(st_.get()); }

int Statement::columnCount() const { return sqlite3_column_count(st_.get()); }

std::string Statement::columnName(int i) const {
  const char* name = sqlite3_column_name(st_.get(), i);
  return name != nullptr ? name : "";
}

Value Statement::column(int i) const {
  sqlite3_stmt* st = st_.get();
  switch (sqlite3_column_type(st, i)) {
    case SQLITE_INTEGER:
      return static_cast<int64_t>(sqlite3_column_int64(st, i));
    case SQLITE_FLOAT:
      return sqlite3_column_double(st, i);
    case SQLITE_TEXT:
      return columnText(i);
    case SQLITE_BLOB: {
      const void* p = sqlite3_column_blob(st, i);
      int n = sqlite3_column_bytes(st, i);
      // A zero-length blob comes back as a null pointer, which becomes an empty string.
      return Blob{std::string(static_cast<const char*>(p), p != nullptr ? n : 0)};
    }
    default:
      return std::monostate{};
  }
}

int64_t Statement::columnInt(int i) const { return sqlite3_column_int64(st_.get(), i); }

std::string Statement::columnText(int i) const {
  // The text is fetched before its byte count, so the count matches the text returned; a NULL
  // column gives "".
  const unsigned char* p = sqlite3_column_text(st_.get(), i);
  int n = sqlite3_column_bytes(st_.get(), i);
  return p != nullptr ? std::string(reinterpret_cast<const char*>(p), n) : std::string();
}

// Doubles each quote inside the name: a"b becomes "a""b" with the outer quotes.
std::string quoteIdent(std::string_view name) {
  std::string out = "\"";
  for (char c : name) {
    if (c == '"') out += '"';
    out += c;
  }
  out += '"';
  return out;
}

Result<Transaction> Transaction::Begin(Database& db, bool write) {
  // BEGIN IMMEDIATE takes the write lock at once, so a busy database fails here, within the busy
  // timeout, rather than at the first write.
  if (auto st = db.exec(write ? "BEGIN IMMEDIATE" : "BEGIN"); !st) return fail(st.error());
  return Transaction(&db);
}

Transaction::~Transaction() {
  // db_ is still set only when commit has not run; a failed rollback is ignored.
  if (db_ != nullptr) (void)db_->exec("ROLLBACK");
}

Status Transaction::commit() {
  // db_ is cleared first, so the destructor never issues a second statement; a failed COMMIT is
  // rolled back here instead.
  Database* db = std::exchange(db_, nullptr);
  if (auto st = db->exec("COMMIT"); !st) {
    (void)db->exec("ROLLBACK");
    return st;
  }
  return {};
}

}  // namespace kavel::sqlite
