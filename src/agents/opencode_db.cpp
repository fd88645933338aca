// Discovery of the sessions in opencode.db, and the schema check that every reader and
// writer of that database runs first.

#include "agents/opencode_db.h"

#include <algorithm>

#include "agents/builtin.h"
#include "agents/opencode_schema.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kExportExt = ".jsonl";

struct SessionRow {
  std::string id;
  std::string directory;
  std::string title;
  int64_t updated = 0;  // milliseconds since the Unix epoch
};

// The session rows for the project, read by one statement that is finished before anything
// else is asked, so that the read transaction covers the session table alone.
Result<std::vector<SessionRow>> sessionRows(sqlite::Database& db, const std::string& project) {
  // A session without a directory belongs to every project, as in the storage/ layout.
  auto st = db.prepare(
      "SELECT id, directory, title, time_updated FROM session "
      "WHERE ?1 = '' OR directory = ?1 OR directory IS NULL OR directory = '' ORDER BY id");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, project); !b) return fail(b.error());
  std::vector<SessionRow> rows;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    rows.push_back({st->columnText(0), st->columnText(1), st->columnText(2), st->columnInt(3)});
  }
  return rows;
}

// The number of rows of one session in a table; each count is its own short read.
Result<int64_t> countRows(sqlite::Statement& count, const std::string& sessionID) {
  count.reset();
  if (auto b = count.bind(1, sessionID); !b) return fail(b.error());
  auto row = count.step();
  if (!row) return fail(row.error());
  int64_t n = *row ? count.columnInt(0) : 0;
  count.reset();
  return n;
}

}  // namespace

std::string OpencodeDatabasePath(const std::string& home) {
  return paths::join(opencodeDataDir(home), "opencode.db");
}

std::string OpencodeExportEntry(const std::string& home, std::string_view sessionID) {
  return paths::join(OpencodeDatabasePath(home), std::string(sessionID) + std::string(kExportExt));
}

const std::vector<std::pair<std::string, std::vector<std::string>>>& OpencodeRequiredColumns() {
  static const std::vector<std::pair<std::string, std::vector<std::string>>> columns{
      {"project", {"id", "worktree"}},
      {"session", {"id", "project_id", "directory", "title", "time_created", "time_updated"}},
      {"message", {"id", "session_id", "time_created", "time_updated", "data"}},
      {"part", {"id", "message_id", "session_id", "time_created", "time_updated", "data"}},
  };
  return columns;
}

Result<OpencodeSchema> readOpencodeSchema(sqlite::Database& db) {
  OpencodeSchema schema;
  std::vector<std::string> missing;
  for (const auto& [table, required] : OpencodeRequiredColumns()) {
    auto cols = db.columns(table);
    if (!cols) return fail(cols.error());
    if (cols->empty()) {
      missing.push_back("table " + table);
      continue;
    }
    for (const auto& c : required) {
      if (std::find(cols->begin(), cols->end(), c) == cols->end()) {
        missing.push_back("column " + table + "." + c);
      }
    }
    schema.columns[table] = std::move(*cols);
  }
  if (!missing.empty()) {
    return fail(ErrorKind::Invalid, "{} lacks {} (written by another opencode version?)", db.path(),
                join(missing, ", "));
  }
  return schema;
}

Result<std::vector<LocalSession>> DetectOpencodeDatabase(const std::string& home,
                                                         const std::string& project,
                                                         std::chrono::milliseconds busy) {
  std::vector<LocalSession> sessions;
  const std::string path = OpencodeDatabasePath(home);
  if (!fs::isRegular(path)) return sessions;
  // As with storage/: a data directory outside home cannot be restored anywhere, so its
  // sessions are not reported.
  auto rel = paths::rel(home, path);
  if (!rel || !paths::isLocal(*rel)) return sessions;

  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadOnly, busy);
  if (!db) return fail(db.error());
  if (auto schema = readOpencodeSchema(*db); !schema) return fail(schema.error());
  auto rows = sessionRows(*db, project);
  if (!rows) return fail(rows.error());

  auto messages = db->prepare("SELECT COUNT(*) FROM message WHERE session_id = ?1");
  if (!messages) return fail(messages.error());
  auto parts = db->prepare("SELECT COUNT(*) FROM part WHERE session_id = ?1");
  if (!parts) return fail(parts.error());

  for (const SessionRow& row : *rows) {
    // The id becomes a file name inside the archive; anything but one plain name is not
    // opencode's and is passed over.
    if (!plainName(row.id)) continue;
    auto nMessages = countRows(*messages, row.id);
    if (!nMessages) return fail(nMessages.error());
    auto nParts = countRows(*parts, row.id);
    if (!nParts) return fail(nParts.error());

    LocalSession s;
    s.Agent = "opencode";
    s.SessionID = row.id;
    s.Project = row.directory;
    s.Base = kBaseHome;
    s.BaseDir = home;
    s.Files = {OpencodeExportEntry(home, row.id)};
    s.Title = cleanTitle(row.title);
    s.ModTime =
        row.updated > 0 ? Time(std::chrono::milliseconds(row.updated)) : newestMtime({path});
    s.Database = path;
    s.RowCounts = {*nMessages, *nParts};
    sessions.push_back(std::move(s));
  }
  return sessions;
}

}  // namespace kavel::agents
