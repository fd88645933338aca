// opencode 1.2 and later keep every session in one SQLite database, opencode.db in
// opencode's data directory, rather than in JSON files under storage/. A session there is
// rows of four tables: its `session` row, the `project` row it belongs to, and its
// `message` and `part` rows. This header is what the rest of kavel needs of that database:
//
// - Discovery reads it read-only, one short read transaction per question, and reports each
//   session as a LocalSession whose one file is the session's export entry, a path below
//   opencode.db itself, which no real file can ever have.
// - Push writes a session's rows as that export: a JSON-lines file whose first line
//   describes it, then one line per row, each row an object of column name to value.
// - Restore reads such an export back into the local opencode.db in one transaction, and only
//   when the session is not there yet (with force: in place of the session's own rows).
//
// Only the tables and columns in OpencodeRequiredColumns are relied on; every other column
// travels as it is. Functions are safe to call from any thread; each opens its own
// connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "platform/error.h"

namespace kavel::agents {

// The database file: opencode.db in opencode's data directory.
std::string OpencodeDatabasePath(const std::string& home);

// The directory-like path below the database that export entries are named under
// (".../opencode.db/<session id>.jsonl"); no file of opencode's can lie there.
std::string OpencodeExportEntry(const std::string& home, std::string_view sessionID);

// The tables and columns kavel reads and writes, in the order they are checked.
const std::vector<std::pair<std::string, std::vector<std::string>>>& OpencodeRequiredColumns();

// How long discovery and restore wait for opencode to let go of the database.
inline constexpr std::chrono::milliseconds kOpencodeBusyTimeout{5000};

// The sessions in the database for the project (every project when empty). A missing
// database gives none; one whose schema lacks a table or column kavel relies on is an
// Invalid error naming them all, before any session is read.
Result<std::vector<LocalSession>> DetectOpencodeDatabase(
    const std::string& home, const std::string& project,
    std::chrono::milliseconds busy = kOpencodeBusyTimeout);

// Writes the export of one session of the database to `out` (called with each piece in
// order). The rows are read in one read transaction, so the export is one consistent
// state of the session. Returns the number of rows written.
using ExportSink = std::function<Status(std::string_view)>;
Result<int64_t> ExportOpencodeSession(const std::string& database, const std::string& sessionID,
                                      const ExportSink& out,
                                      std::chrono::milliseconds busy = kOpencodeBusyTimeout);

// Reads the export up to its end: fills buf with up to cap bytes, 0 at the end.
using ExportSource = std::function<Result<size_t>(char* buf, size_t cap)>;

struct ImportOptions {
  // The session the export must hold; every row naming another session refuses it.
  std::string sessionID;
  // The project path the session was pushed from and the path it has here. When `to` is
  // set, the session's directory and its project's worktree move from `from` to `to`, and
  // the session joins the local project row of that path when there is one.
  std::string from, to;
  // Replace the session's own rows when it is already in the database.
  bool force = false;
  std::chrono::milliseconds busy = kOpencodeBusyTimeout;
};

// Inserts the exported session into the database in one transaction. Returns true when it
// wrote the session, false when the session was there already and force was not given (then
// nothing is written). Errors (and then nothing is written): a missing database (NotFound),
// a schema without a column kavel relies on or one the export carries a value in, a lock
// held past the busy time-out, an export that is malformed, truncated or names another
// session in any row (Invalid), or a row that collides with another session's row.
Result<bool> ImportOpencodeSession(const std::string& database, const ExportSource& in,
                                   const ImportOptions& options);

}  // namespace kavel::agents
