// Restoring an opencode session export into the local opencode.db. The export comes from the
// server, that is from any token holder, so it is checked row by row as it streams in:
// every row must belong to the session being restored, every column it fills must be a
// column of the local table (names in the SQL text come from the local schema, never from
// the export), and everything happens inside one write transaction that is rolled back on
// the first problem. Nothing is ever updated or deleted, except the session's own rows
// when the caller forces a replacement, and no column that makes opencode run a command or
// grants a tool a right is taken from the export.

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "agents/opencode_db.h"
#include "agents/opencode_export_format.h"
#include "agents/opencode_schema.h"
#include "platform/fs.h"
#include "platform/sqlite.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

using json = nlohmann::json;

// Splits the export into lines without holding more than one line (and one read) at a time.
class LineReader {
 public:
  explicit LineReader(const ExportSource& in) : in_(in) {}

  // The next line without its "\n", or nullopt at the end of the export.
  Result<std::optional<std::string>> next() {
    for (;;) {
      size_t nl = buf_.find('\n', scanned_);
      if (nl != std::string::npos) {
        std::string out = buf_.substr(0, nl);
        buf_.erase(0, nl + 1);
        scanned_ = 0;
        return out;
      }
      scanned_ = buf_.size();
      if (buf_.size() > kMaxExportLine) {
        return fail(ErrorKind::TooLarge, "a line of the export is longer than {} bytes",
                    kMaxExportLine);
      }
      if (eof_) {
        if (buf_.empty()) return std::optional<std::string>();
        std::string out = std::move(buf_);
        buf_.clear();
        scanned_ = 0;
        return out;
      }
      char chunk[64 * 1024];
      auto n = in_(chunk, sizeof chunk);
      if (!n) return fail(n.error());
      if (*n == 0) eof_ = true;
      buf_.append(chunk, *n);
    }
  }

 private:
  const ExportSource& in_;
  std::string buf_;
  size_t scanned_ = 0;  // bytes of buf_ known to hold no "\n"
  bool eof_ = false;
};

std::unexpected<Error> malformed(std::string_view what) {
  return fail(ErrorKind::Invalid, "malformed session export: {}", what);
}

Result<sqlite::Value> fromJSON(const json& v) {
  switch (v.type()) {
    case json::value_t::null:
      return sqlite::Value();
    case json::value_t::number_integer:
      return sqlite::Value(v.get<int64_t>());
    case json::value_t::number_unsigned:
      if (v.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX)) break;
      return sqlite::Value(static_cast<int64_t>(v.get<uint64_t>()));
    case json::value_t::number_float:
      return sqlite::Value(v.get<double>());
    case json::value_t::string:
      return sqlite::Value(v.get<std::string>());
    case json::value_t::object: {
      auto it = v.find(kBlobKey);
      if (v.size() != 1 || it == v.end() || !it->is_string()) break;
      auto bytes = hexDecode(it->get<std::string>());
      if (!bytes) break;
      return sqlite::Value(sqlite::Blob{std::move(*bytes)});
    }
    default:
      break;
  }
  return malformed(fmt::format("a column value {} is not one SQLite can hold", v.dump()));
}

// A text member of a row; an error names the member when it is missing or not text.
Result<std::string> textMember(const json& row, std::string_view table, const char* key) {
  auto it = row.find(key);
  if (it == row.end() || !it->is_string() || it->get_ref<const std::string&>().empty()) {
    return malformed(fmt::format("a {} row has no {}", table, key));
  }
  return it->get<std::string>();
}

// `p` with the prefix `from` replaced by `to` when it is `from` or lies below it.
std::string movePath(const std::string& p, const std::string& from, const std::string& to) {
  if (from.empty() || to.empty()) return p;
  if (p == from) return to;
  if (p.size() > from.size() && p.starts_with(from) && p[from.size()] == '/') {
    return to + p.substr(from.size());
  }
  return p;
}

// The project's worktree here. opencode keeps the repository root as the worktree and the
// directory it ran in as the session's directory, so the worktree is the project path or
// lies above it; above it, it moves only when the local path ends in the same subdirectory.
std::string moveWorktree(const std::string& worktree, const std::string& from,
                         const std::string& to) {
  std::string moved = movePath(worktree, from, to);
  if (moved != worktree || from.empty() || to.empty()) return moved;
  if (worktree == "/" || !from.starts_with(worktree) || from.size() <= worktree.size() ||
      from[worktree.size()] != '/') {
    return worktree;
  }
  std::string tail = from.substr(worktree.size());  // "/sub/dir"
  if (to.size() > tail.size() && to.ends_with(tail)) return to.substr(0, to.size() - tail.size());
  return worktree;
}

// Columns that hold what opencode runs or allows rather than what was said: a project's
// start command and worktree set-up (symbolic links, copies), a session's tool permissions.
// An export comes from any token holder, so these keep the local defaults (no command, no
// extra rights) instead of the exported values; the restored session asks as a new one does.
bool grantsRights(std::string_view table, std::string_view column) {
  return (table == "project" && (column == "commands" || column == "worktree_settings")) ||
         (table == "session" && column == "permission");
}

class Importer {
 public:
  Importer(sqlite::Database& db, OpencodeSchema schema, const ImportOptions& opt)
      : db_(db), schema_(std::move(schema)), opt_(opt) {}

  Status header(const std::string& text) {
    json h = json::parse(text, nullptr, false);
    if (h.is_discarded() || !h.is_object()) return malformed("the first line is not an object");
    auto kind = h.find("export");
    if (kind == h.end() || !kind->is_string() || *kind != kExportKind) {
      return malformed("the first line does not describe an opencode session export");
    }
    auto version = h.find("version");
    if (version == h.end() || !version->is_number_integer()) return malformed("no version");
    if (version->get<int64_t>() != kExportVersion) {
      return fail(ErrorKind::Invalid, "session export version {} is not one this kavel reads",
                  version->get<int64_t>());
    }
    auto id = h.find("session_id");
    if (id == h.end() || !id->is_string() || *id != opt_.sessionID) {
      return fail(ErrorKind::Invalid, "the session export is not one of session {}",
                  opt_.sessionID);
    }
    auto rows = h.find("rows");
    if (rows == h.end() || !rows->is_object()) return malformed("no row counts");
    for (const auto& [table, _] : OpencodeRequiredColumns()) {
      auto n = rows->find(table);
      if (n == rows->end() || !n->is_number_integer() || n->get<int64_t>() < 0) {
        return malformed(fmt::format("no row count for {}", table));
      }
      expected_[table] = n->get<int64_t>();
    }
    if (expected_["session"] != 1 || expected_["project"] > 1) {
      return malformed("it must hold one session and at most one project");
    }
    return {};
  }

  Result<bool> present() {
    auto st = db_.prepare("SELECT 1 FROM session WHERE id = ?1");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, opt_.sessionID); !b) return fail(b.error());
    return st->step();
  }

  // With force: the session's own rows go, so that the export takes their place.
  Status removeSession() {
    for (const char* sql :
         {"DELETE FROM part WHERE session_id = ?1", "DELETE FROM message WHERE session_id = ?1",
          "DELETE FROM session WHERE id = ?1"}) {
      auto st = db_.prepare(sql);
      if (!st) return fail(st.error());
      if (auto b = st->bind(1, opt_.sessionID); !b) return fail(b.error());
      if (auto r = st->step(); !r) return fail(r.error());
    }
    return {};
  }

  Status row(const std::string& text) {
    json entry = json::parse(text, nullptr, false);
    if (entry.is_discarded() || !entry.is_object()) return malformed("a line is not an object");
    auto table = entry.find("table");
    auto row = entry.find("row");
    if (table == entry.end() || !table->is_string() || row == entry.end() || !row->is_object()) {
      return malformed("a line is not a table row");
    }
    const std::string name = table->get<std::string>();
    if (!expected_.contains(name)) return malformed(fmt::format("unknown table {}", name));
    if (++seen_[name] > expected_[name]) {
      return malformed(fmt::format("more {} rows than it announces", name));
    }
    if (name == "project") return projectRow(*row);
    if (name == "session") return sessionRow(*row);
    if (!sessionDone_) return malformed(fmt::format("a {} row comes before the session", name));
    if (name == "message") return messageRow(*row);
    return partRow(*row);
  }

  Status finish() {
    for (const auto& [table, n] : expected_) {
      if (seen_[table] != n) {
        return malformed(
            fmt::format("it announces {} {} rows and holds {}", n, table, seen_[table]));
      }
    }
    return {};
  }

 private:
  Status projectRow(const json& row) {
    if (sessionDone_) return malformed("the project row comes after the session");
    project_ = row;
    return {};
  }

  Status sessionRow(json row) {
    auto id = textMember(row, "session", "id");
    if (!id) return fail(id.error());
    if (*id != opt_.sessionID) return foreign("session", *id);
    auto projectID = textMember(row, "session", "project_id");
    if (!projectID) return fail(projectID.error());
    if (auto d = row.find("directory"); d != row.end() && d->is_string()) {
      *d = movePath(d->get<std::string>(), opt_.from, opt_.to);
    }
    auto local = localProject(*projectID);
    if (!local) return fail(local.error());
    row["project_id"] = *local;
    if (auto st = insert("session", row); !st) return st;
    sessionDone_ = true;
    return {};
  }

  // The id of the project row the session joins here: the local project of the session's
  // path when there is one, else the exported project, inserted when it is not here yet.
  Result<std::string> localProject(const std::string& projectID) {
    if (project_) {
      auto id = textMember(*project_, "project", "id");
      if (!id) return fail(id.error());
      if (*id != projectID) {
        return malformed(
            fmt::format("its project row {} is not the session's project {}", *id, projectID));
      }
      if (auto w = project_->find("worktree"); w != project_->end() && w->is_string()) {
        *w = moveWorktree(w->get<std::string>(), opt_.from, opt_.to);
        auto byPath = lookup(
            "SELECT id FROM project WHERE worktree = ?1 ORDER BY time_updated DESC, id LIMIT 1",
            w->get<std::string>());
        if (!byPath) return fail(byPath.error());
        if (*byPath) return **byPath;
      }
    }
    auto byID = lookup("SELECT id FROM project WHERE id = ?1", projectID);
    if (!byID) return fail(byID.error());
    if (*byID) return projectID;
    if (!project_) {
      return malformed(fmt::format("it lacks the row of its project {}", projectID));
    }
    if (auto st = insert("project", *project_); !st) return fail(st.error());
    return projectID;
  }

  Result<std::optional<std::string>> lookup(const char* sql, const std::string& arg) {
    auto st = db_.prepare(sql);
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, arg); !b) return fail(b.error());
    auto r = st->step();
    if (!r) return fail(r.error());
    if (!*r) return std::optional<std::string>();
    return std::optional<std::string>(st->columnText(0));
  }

  Status messageRow(const json& row) {
    auto id = textMember(row, "message", "id");
    if (!id) return fail(id.error());
    auto session = textMember(row, "message", "session_id");
    if (!session) return fail(session.error());
    if (*session != opt_.sessionID) return foreign("message", *session);
    messages_.insert(*id);
    return insert("message", row);
  }

  Status partRow(const json& row) {
    if (auto id = textMember(row, "part", "id"); !id) return fail(id.error());
    auto session = textMember(row, "part", "session_id");
    if (!session) return fail(session.error());
    if (*session != opt_.sessionID) return foreign("part", *session);
    auto message = textMember(row, "part", "message_id");
    if (!message) return fail(message.error());
    if (!messages_.contains(*message)) {
      return fail(ErrorKind::Invalid,
                  "the session export has a part of message {}, which is not one of its own",
                  *message);
    }
    return insert("part", row);
  }

  std::unexpected<Error> foreign(std::string_view table, const std::string& id) {
    return fail(ErrorKind::Invalid, "the export of session {} has a {} row of session {}; refused",
                opt_.sessionID, table, id);
  }

  // Inserts the row's values into the local table's columns of the same names. A column
  // the local table lacks may only be null in the export: a value there would be lost.
  Status insert(const std::string& table, const json& row) {
    const std::vector<std::string>& local = schema_.columns.at(table);
    std::vector<std::string> cols;
    std::vector<sqlite::Value> values;
    for (const auto& [key, v] : row.items()) {
      if (grantsRights(table, key)) continue;
      auto it = std::find(local.begin(), local.end(), key);
      if (it == local.end()) {
        if (v.is_null()) continue;
        return fail(ErrorKind::Invalid,
                    "{} has no column {}.{}, which the exported session has a value in "
                    "(is opencode older here than where the session was pushed from?)",
                    db_.path(), table, key);
      }
      auto value = fromJSON(v);
      if (!value) return fail(value.error());
      cols.push_back(*it);  // the local schema's spelling of the name
      values.push_back(std::move(*value));
    }
    std::string key = table + "(" + join(cols, ",") + ")";
    auto cached = inserts_.find(key);
    if (cached == inserts_.end()) {
      std::vector<std::string> quoted, params;
      for (size_t i = 0; i < cols.size(); ++i) {
        quoted.push_back(sqlite::quoteIdent(cols[i]));
        params.push_back(fmt::format("?{}", i + 1));
      }
      auto st =
          db_.prepare(fmt::format("INSERT INTO {} ({}) VALUES ({})", sqlite::quoteIdent(table),
                                  join(quoted, ", "), join(params, ", ")));
      if (!st) return fail(st.error());
      cached = inserts_.emplace(key, std::move(*st)).first;
    }
    sqlite::Statement& st = cached->second;
    st.reset();
    for (size_t i = 0; i < values.size(); ++i) {
      if (auto b = st.bind(static_cast<int>(i + 1), values[i]); !b) return b;
    }
    auto done = st.step();
    st.reset();
    if (!done) return fail(done.error());
    return {};
  }

  sqlite::Database& db_;
  OpencodeSchema schema_;
  const ImportOptions& opt_;
  std::map<std::string, int64_t> expected_, seen_;
  std::optional<json> project_;
  bool sessionDone_ = false;
  std::set<std::string> messages_;
  std::map<std::string, sqlite::Statement> inserts_;
};

}  // namespace

Result<bool> ImportOpencodeSession(const std::string& database, const ExportSource& in,
                                   const ImportOptions& options) {
  auto wrap = [&](const Error& e) {
    return std::unexpected(e.wrap(fmt::format("restore opencode session {}", options.sessionID)));
  };
  if (!fs::exists(database)) {
    return fail(ErrorKind::NotFound,
                "restore opencode session {}: {} does not exist (opencode 1.2 or later "
                "creates it when it first starts)",
                options.sessionID, database);
  }
  auto db = sqlite::Database::Open(database, sqlite::Mode::ReadWrite, options.busy);
  if (!db) return wrap(db.error());
  auto schema = readOpencodeSchema(*db);
  if (!schema) return wrap(schema.error());

  Importer importer(*db, std::move(*schema), options);
  LineReader lines(in);
  auto first = lines.next();
  if (!first) return wrap(first.error());
  if (!*first) return wrap(Error(ErrorKind::Invalid, "the session export is empty"));
  if (auto st = importer.header(**first); !st) return wrap(st.error());

  auto tx = sqlite::Transaction::Begin(*db, /*write=*/true);
  if (!tx) return wrap(tx.error());
  auto present = importer.present();
  if (!present) return wrap(present.error());
  if (*present) {
    if (!options.force) return false;  // the transaction rolls back; nothing was written
    if (auto st = importer.removeSession(); !st) return wrap(st.error());
  }
  for (;;) {
    auto line = lines.next();
    if (!line) return wrap(line.error());
    if (!*line) break;
    if (auto st = importer.row(**line); !st) return wrap(st.error());
  }
  if (auto st = importer.finish(); !st) return wrap(st.error());
  if (auto st = tx->commit(); !st) return wrap(st.error());
  return true;
}

}  // namespace kavel::agents
