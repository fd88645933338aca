// The export of one opencode.db session: the JSON-lines file that push archives in place of
// the session's rows. Its first line describes the export and says how many rows of each
// table follow; every further line is one row, {"table": NAME, "row": {COLUMN: VALUE, ...}},
// with the columns in table order. Rows come in a fixed order (the project, the session,
// the messages by creation time, the parts by message and id), so an unchanged session
// exports to the same bytes and the server recognises it as unchanged.

#include <nlohmann/json.hpp>

#include "agents/opencode_db.h"
#include "agents/opencode_export_format.h"
#include "agents/opencode_schema.h"
#include "platform/digest.h"
#include "platform/sqlite.h"

namespace kavel::agents {
namespace {

using ordered_json = nlohmann::ordered_json;

ordered_json toJSON(const sqlite::Value& v) {
  if (const auto* i = std::get_if<int64_t>(&v)) return *i;
  if (const auto* d = std::get_if<double>(&v)) return *d;
  if (const auto* s = std::get_if<std::string>(&v)) return *s;
  if (const auto* b = std::get_if<sqlite::Blob>(&v)) {
    return ordered_json{{std::string(kBlobKey), hexEncode(b->bytes)}};
  }
  return nullptr;
}

std::string line(const ordered_json& j) {
  // Text that is not valid UTF-8 cannot be written as JSON; opencode writes only UTF-8, so
  // anything else is replaced rather than failing the push.
  return j.dump(-1, ' ', false, ordered_json::error_handler_t::replace) + "\n";
}

Result<int64_t> count(sqlite::Database& db, const std::string& sql, const std::string& id) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  return *row ? st->columnInt(0) : 0;
}

// Writes every row the query returns as one line of the export.
Result<int64_t> writeRows(sqlite::Database& db, std::string_view table, const std::string& sql,
                          const std::string& id, const ExportSink& out) {
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  int64_t n = 0;
  for (;;) {
    auto more = st->step();
    if (!more) return fail(more.error());
    if (!*more) break;
    ordered_json row = ordered_json::object();
    for (int i = 0; i < st->columnCount(); ++i) row[st->columnName(i)] = toJSON(st->column(i));
    ordered_json entry{{"table", std::string(table)}, {"row", std::move(row)}};
    if (auto w = out(line(entry)); !w) return fail(w.error());
    ++n;
  }
  return n;
}

}  // namespace

Status ExportDatabaseSession(const LocalSession& s,
                             const std::function<Status(std::string_view)>& out) {
  if (s.Agent != "opencode" || s.Database.empty()) {
    return fail(ErrorKind::Invalid, "{} session {} is not kept in a database", s.Agent,
                s.SessionID);
  }
  auto rows = ExportOpencodeSession(s.Database, s.SessionID, out);
  if (!rows) return fail(rows.error());
  return {};
}

Result<int64_t> ExportOpencodeSession(const std::string& database, const std::string& sessionID,
                                      const ExportSink& out, std::chrono::milliseconds busy) {
  auto db = sqlite::Database::Open(database, sqlite::Mode::ReadOnly, busy);
  if (!db) return fail(db.error());
  if (auto schema = readOpencodeSchema(*db); !schema) return fail(schema.error());

  // One read transaction over the session's rows: the export is one state of the session,
  // and opencode may write again as soon as it ends.
  auto tx = sqlite::Transaction::Begin(*db, /*write=*/false);
  if (!tx) return fail(tx.error());

  auto project = db->prepare("SELECT project_id FROM session WHERE id = ?1");
  if (!project) return fail(project.error());
  if (auto b = project->bind(1, sessionID); !b) return fail(b.error());
  auto found = project->step();
  if (!found) return fail(found.error());
  if (!*found) {
    return fail(ErrorKind::NotFound, "{}: no session {}", database, sessionID);
  }
  const std::string projectID = project->columnText(0);
  project->reset();

  auto projects = count(*db, "SELECT COUNT(*) FROM project WHERE id = ?1", projectID);
  if (!projects) return fail(projects.error());
  auto messages = count(*db, "SELECT COUNT(*) FROM message WHERE session_id = ?1", sessionID);
  if (!messages) return fail(messages.error());
  auto parts = count(*db, "SELECT COUNT(*) FROM part WHERE session_id = ?1", sessionID);
  if (!parts) return fail(parts.error());

  ordered_json header{
      {"export", std::string(kExportKind)},
      {"version", kExportVersion},
      {"session_id", sessionID},
      {"rows", {{"project", *projects}, {"session", 1}, {"message", *messages}, {"part", *parts}}},
  };
  if (auto w = out(line(header)); !w) return fail(w.error());

  int64_t written = 0;
  struct Query {
    std::string_view table;
    const char* sql;
    const std::string& id;
  } queries[] = {
      {"project", "SELECT * FROM project WHERE id = ?1", projectID},
      {"session", "SELECT * FROM session WHERE id = ?1", sessionID},
      {"message", "SELECT * FROM message WHERE session_id = ?1 ORDER BY time_created, id",
       sessionID},
      {"part", "SELECT * FROM part WHERE session_id = ?1 ORDER BY message_id, id", sessionID},
  };
  for (const Query& q : queries) {
    auto n = writeRows(*db, q.table, q.sql, q.id, out);
    if (!n) return fail(n.error());
    written += *n;
  }
  if (auto st = tx->commit(); !st) return fail(st.error());
  return written;
}

}  // namespace kavel::agents
