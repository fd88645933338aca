// Codex CLI's state database: reading a thread's row for push, writing the row of a restored
// rollout, and the schema check both run first.

#include "agents/codex_state.h"

#include <fmt/format.h>

#include <algorithm>
#include <climits>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "agents/agents.h"
#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sqlite.h"
#include "platform/text.h"
#include "platform/timefmt.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kRecordKind = "codex thread";
constexpr int kRecordVersion = 1;
// A name or title is one line a person typed or Codex derived from a prompt.
constexpr size_t kMaxRecordText = 64 * 1024;
// Codex strips this heading, which it puts before the user's words, from titles and previews.
constexpr std::string_view kUserMessageBegin = "## My request for Codex:";
// Codex's preview of a first message that holds only images.
constexpr std::string_view kImageOnlyPreview = "[Image]";
// What a thread restored here may do without asking: Codex's own cautious defaults, never the
// values another machine had (an archive could otherwise grant every command).
constexpr std::string_view kSandboxPolicy = "read-only";
constexpr std::string_view kApprovalMode = "on-request";

// The columns kavel cannot do without: Codex's first migration made them, and its listing
// filters on them.
const std::vector<std::string>& requiredColumns() {
  static const std::vector<std::string> cols{
      "id",  "rollout_path", "created_at",     "updated_at",    "source",  "model_provider",
      "cwd", "title",        "sandbox_policy", "approval_mode", "archived"};
  return cols;
}

struct Column {
  std::string name;
  bool notNull = false;
  bool hasDefault = false;
  bool primaryKey = false;
};

// The `threads` columns in table order, filled by unknownSchema and used to drop row values that
// the table has no column for.
struct Schema {
  std::vector<Column> columns;
  bool has(std::string_view name) const {
    return std::any_of(columns.begin(), columns.end(),
                       [&](const Column& c) { return c.name == name; });
  }
};

// Why kavel will not write to the database: migrations newer than it knows, or a table
// without what it needs. Empty when it may write.
Result<std::string> unknownSchema(sqlite::Database& db, Schema& schema) {
  // Every reason is collected rather than returning at the first, so the user's sentence names all
  // of them.
  std::vector<std::string> unknown;
  // An empty column list means the table is absent, not an error. Only a failing query is an
  // error.
  auto hasMigrations = db.columns("_sqlx_migrations");
  if (!hasMigrations) return fail(hasMigrations.error());
  if (hasMigrations->empty()) {
    unknown.push_back("its migration record (table _sqlx_migrations)");
  } else {
    // Each migration numbered above kCodexKnownMigration becomes one reason, in version order.
    // With 62 known, rows 63 and 64 give two entries.
    auto st = db.prepare(
        "SELECT version, description FROM _sqlx_migrations WHERE version > ?1 ORDER BY version");
    if (!st) return fail(st.error());
    if (auto b = st->bind(1, kCodexKnownMigration); !b) return fail(b.error());
    for (;;) {
      auto row = st->step();
      if (!row) return fail(row.error());
      if (!*row) break;
      unknown.push_back(fmt::format("migration {} ({})", st->columnInt(0), st->columnText(1)));
    }
  }
  auto info = db.prepare(
      "SELECT name, \"notnull\", dflt_value IS NOT NULL, pk FROM pragma_table_info('threads')");
  if (!info) return fail(info.error());
  for (;;) {
    auto row = info->step();
    if (!row) return fail(row.error());
    if (!*row) break;
    // The schema is filled even when reasons were found, so the caller can still use it after an
    // unknown result.
    schema.columns.push_back({info->columnText(0), info->columnInt(1) != 0, info->columnInt(2) != 0,
                              info->columnInt(3) != 0});
  }
  if (schema.columns.empty()) {
    unknown.push_back("table threads");
  } else {
    for (const auto& c : requiredColumns()) {
      if (!schema.has(c)) unknown.push_back("column threads." + c);
    }
  }
  // An empty string, not an error, is the signal that kavel may write.
  if (unknown.empty()) return std::string();
  return fmt::format("Codex's state database {} is of a version kavel does not know (it lacks {})",
                     db.path(), join(unknown, ", "));
}

// A column that must be given a value and that kavel does not fill.
std::vector<std::string> unfillable(const Schema& schema,
                                    const std::map<std::string, sqlite::Value>& values) {
  std::vector<std::string> out;
  for (const Column& c : schema.columns) {
    // Primary-key columns are left out. The id is always in the row, and this check only needs
    // columns that would make the INSERT fail for lack of a value.
    if (c.notNull && !c.hasDefault && !c.primaryKey && !values.contains(c.name)) {
      out.push_back("column threads." + c.name);
    }
  }
  return out;
}

// Gives nothing for a non-object, a missing key or a non-string value, so callers compare or test
// it without checking types.
std::optional<std::string> textMember(const nlohmann::json& obj, const char* key) {
  if (!obj.is_object()) return std::nullopt;
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string stripUserMessagePrefix(std::string_view text) {
  // Everything up to and including the first heading is dropped, then spaces are trimmed. For
  // example, "ctx\n## My request for Codex:\n fix it" becomes "fix it". Text without the heading
  // is only trimmed.
  if (size_t at = text.find(kUserMessageBegin); at != std::string_view::npos) {
    text.remove_prefix(at + kUserMessageBegin.size());
  }
  return std::string(trimSpace(text));
}

// What Codex derives from a rollout for the thread's row.
struct RolloutFacts {
  std::string id;
  std::optional<Time> created;
  std::string cwd;
  std::optional<std::string> originator, cliVersion, source, provider, nickname, role;
  std::optional<std::string> gitSha, gitBranch, gitOrigin;
  std::optional<std::string> model, effort;
  std::optional<std::string> firstUserMessage;
  std::string title;
  int64_t tokensUsed = 0;
  Time modTime = kZeroTime;
};

// Reads the whole rollout (plain or zstd), as Codex does when it indexes one.
Result<RolloutFacts> readRollout(const std::string& path) {
  // metaSeen records that the thread's own meta has been taken. Until then, any meta with an id
  // may name the thread.
  RolloutFacts f;
  bool metaSeen = false;
  // The visitor returns true for every record, malformed ones included, so one bad line never ends
  // the scan early.
  auto visit = [&](const nlohmann::json& rec) {
    auto type = textMember(rec, "type");
    if (!type) return true;
    auto pit = rec.find("payload");
    if (pit == rec.end() || !pit->is_object()) return true;
    const nlohmann::json& p = *pit;
    if (*type == "session_meta") {
      auto id = textMember(p, "id");
      // The first meta names the thread; a forked rollout repeats its source's meta later.
      if (metaSeen && id != f.id) return true;
      // A meta without an id is skipped and does not set metaSeen. A later meta with an id may
      // still name the thread.
      if (!id) return true;
      metaSeen = true;
      f.id = *id;
      if (auto ts = textMember(p, "timestamp")) {
        if (auto t = parseRFC3339(*ts)) f.created = *t;
      }
      if (auto cwd = textMember(p, "cwd"); cwd && !cwd->empty()) f.cwd = *cwd;
      f.originator = textMember(p, "originator");
      if (auto v = textMember(p, "cli_version"); v && !v->empty()) f.cliVersion = v;
      if (auto src = p.find("source"); src != p.end()) {
        // A source that is not a string, such as an object, is kept as its JSON text.
        f.source = src->is_string() ? src->get<std::string>() : src->dump();
      }
      if (auto v = textMember(p, "model_provider")) f.provider = v;
      f.nickname = textMember(p, "agent_nickname");
      f.role = textMember(p, "agent_role");
      if (auto git = p.find("git"); git != p.end() && git->is_object()) {
        f.gitSha = textMember(*git, "commit_hash");
        f.gitBranch = textMember(*git, "branch");
        f.gitOrigin = textMember(*git, "repository_url");
      }
    } else if (*type == "turn_context") {
      // A turn's cwd is used only when no meta gave a non-empty one. Model and effort are
      // overwritten by each turn, so the last turn's values win.
      if (f.cwd.empty()) {
        if (auto cwd = textMember(p, "cwd")) f.cwd = *cwd;
      }
      if (auto m = textMember(p, "model")) f.model = m;
      if (auto e = textMember(p, "effort")) f.effort = e;
    } else if (*type == "event_msg") {
      auto kind = textMember(p, "type");
      if (kind == "token_count") {
        auto info = p.find("info");
        if (info != p.end() && info->is_object()) {
          auto total = info->find("total_token_usage");
          if (total != info->end() && total->is_object()) {
            auto n = total->find("total_tokens");
            if (n != total->end() && n->is_number_integer()) {
              // Each token_count replaces the previous one, so the last total in the file is kept.
              // Negative totals become 0.
              f.tokensUsed = std::max<int64_t>(0, n->get<int64_t>());
            }
          }
        }
      } else if (kind == "user_message") {
        std::string message = stripUserMessagePrefix(textMember(p, "message").value_or(""));
        // Only the first user message that yields a preview is kept. An empty message without
        // images leaves the preview unset, so a later message can still fill it.
        if (!f.firstUserMessage) {
          auto nonEmpty = [&](const char* key) {
            auto it = p.find(key);
            return it != p.end() && it->is_array() && !it->empty();
          };
          if (!message.empty()) {
            f.firstUserMessage = message;
          } else if (nonEmpty("images") || nonEmpty("local_images")) {
            f.firstUserMessage = std::string(kImageOnlyPreview);
          }
        }
        // The title waits for the first message with text. A thread whose first message is
        // image-only has "[Image]" as preview but takes its title from a later text message.
        if (f.title.empty() && !message.empty()) f.title = message;
      }
    }
    return true;
  };
  // The file name alone chooses the decoder. A ".zst" suffix means zstd, and any other name is
  // read as plain JSON lines.
  Status st = path.ends_with(".zst") ? scanZstdJSONLines(path, INT_MAX, visit, &f.modTime)
                                     : scanJSONLines(path, INT_MAX, visit, &f.modTime);
  if (!st) return fail(st.error());
  // A rollout whose metas carry no id fails as Invalid. RegisterCodexThread reports that as
  // NoThread, not as an error.
  if (f.id.empty()) {
    return fail(ErrorKind::Invalid, "rollout {} names no thread", path);
  }
  return f;
}

int64_t unixSeconds(Time t) {
  // floor rounds toward negative infinity, so a time 1.5 s before the epoch gives -2, not -1.
  return std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
}
int64_t unixMillis(Time t) {
  return std::chrono::floor<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

sqlite::Value orNull(const std::optional<std::string>& v) {
  // An absent value becomes the variant's empty alternative, so the column gets no text rather
  // than an empty string.
  if (!v) return std::monostate{};
  return *v;
}

// The working directory moved from the source project to the local one.
std::string movedCwd(const std::string& cwd, const std::string& from, const std::string& to) {
  if (to.empty() || from.empty()) return cwd;
  if (cwd == from) return to;
  // The "/" keeps a sibling from matching. With from "/a/proj" and to "/b/p", "/a/proj/sub"
  // becomes "/b/p/sub", while "/a/project" is left as it is.
  if (cwd.starts_with(from + "/")) return to + cwd.substr(from.size());
  return cwd;
}

// The row Codex would write for the rollout, column by column.
std::map<std::string, sqlite::Value> rowOf(const RolloutFacts& f, const CodexRegistration& r) {
  // Without a modification time from the scan, the registration time is used. A missing creation
  // time then falls back to the same value.
  const Time updated = isZero(f.modTime) ? now() : f.modTime;
  const Time created = f.created.value_or(updated);
  std::string title = f.title;
  std::optional<std::string> name;
  if (r.record) {
    // The pushed title wins over the one derived from the rollout only when it is non-empty. The
    // pushed name is taken as it is, absent included.
    if (r.record->title && !r.record->title->empty()) title = *r.record->title;
    name = r.record->name;
  }
  // The map may name columns that an older table lacks. RegisterCodexThread erases those before
  // writing, so only columns the table has are written.
  std::map<std::string, sqlite::Value> row{
      {"id", f.id},
      {"rollout_path", r.rolloutPath},
      {"created_at", unixSeconds(created)},
      {"updated_at", unixSeconds(updated)},
      {"created_at_ms", unixMillis(created)},
      {"updated_at_ms", unixMillis(updated)},
      {"recency_at", unixSeconds(updated)},
      {"recency_at_ms", unixMillis(updated)},
      // An interactive thread, as Codex records one whose meta names no source.
      {"source", f.source.value_or("vscode")},
      {"originator", orNull(f.originator)},
      {"agent_nickname", orNull(f.nickname)},
      {"agent_role", orNull(f.role)},
      {"model_provider", f.provider.value_or("openai")},
      {"model", orNull(f.model)},
      {"reasoning_effort", orNull(f.effort)},
      {"cwd", movedCwd(f.cwd, r.from, r.to)},
      {"cli_version", f.cliVersion.value_or("")},
      {"title", title},
      {"name", orNull(name)},
      {"preview", f.firstUserMessage.value_or("")},
      {"first_user_message", f.firstUserMessage.value_or("")},
      {"sandbox_policy", std::string(kSandboxPolicy)},
      {"approval_mode", std::string(kApprovalMode)},
      {"tokens_used", f.tokensUsed},
      {"archived", int64_t{r.archived ? 1 : 0}},
      {"archived_at", r.archived ? sqlite::Value(unixSeconds(updated)) : std::monostate{}},
      {"git_sha", orNull(f.gitSha)},
      {"git_branch", orNull(f.gitBranch)},
      {"git_origin_url", orNull(f.gitOrigin)},
      {"memory_mode", std::string("enabled")},
  };
  return row;
}

Result<bool> threadExists(sqlite::Database& db, const std::string& id) {
  auto st = db.prepare("SELECT 1 FROM threads WHERE id = ?1");
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, id); !b) return fail(b.error());
  // The step reports true when a row was found and false when there is none.
  return st->step();
}

// INSERT (or with force, INSERT ... ON CONFLICT DO UPDATE) of the given columns, every value
// a bound parameter; the column names are kavel's own, quoted all the same.
Status writeRow(sqlite::Database& db, const std::map<std::string, sqlite::Value>& row, bool force) {
  std::vector<std::string> names, marks, updates;
  // Placeholders are numbered in the map's key order. The bind loop walks the same map in the same
  // order, so ?n always meets the n-th value.
  int i = 1;
  for (const auto& [name, value] : row) {
    names.push_back(sqlite::quoteIdent(name));
    marks.push_back(fmt::format("?{}", i++));
    // The id is the conflict target, so it is never among the updated columns.
    if (name != "id") {
      updates.push_back(fmt::format("{0} = excluded.{0}", sqlite::quoteIdent(name)));
    }
  }
  std::string sql =
      fmt::format("INSERT INTO threads ({}) VALUES ({})", join(names, ", "), join(marks, ", "));
  // Without force, an existing row is left as it is and the statement still succeeds.
  sql += force ? " ON CONFLICT(id) DO UPDATE SET " + join(updates, ", ")
               : std::string(" ON CONFLICT(id) DO NOTHING");
  auto st = db.prepare(sql);
  if (!st) return fail(st.error());
  i = 1;
  for (const auto& [name, value] : row) {
    if (auto b = st->bind(i++, value); !b) return fail(b.error());
  }
  auto done = st->step();
  if (!done) return fail(done.error());
  return {};
}

}  // namespace

std::string CodexStateDatabase(const std::string& home) {
  std::string dir = CodexHome(home);
  // A relative CODEX_SQLITE_HOME is ignored and the database stays in Codex's home.
  if (auto moved = getEnv("CODEX_SQLITE_HOME"); moved && paths::isAbs(*moved)) {
    dir = paths::clean(*moved);
  }
  return paths::join(dir, std::string(kCodexStateFile));
}

std::string CodexThreadEntry(std::string_view threadID) {
  // The entry is built with "/" separators and the database file's name as a directory,
  // independent of this machine's path rules.
  return fmt::format("{}/{}/{}.json", kCodexHomeName, kCodexStateFile, threadID);
}

Result<std::optional<CodexThreadRecord>> ReadCodexThread(const std::string& home,
                                                         std::string_view threadID,
                                                         std::chrono::milliseconds busy) {
  const std::string path = CodexStateDatabase(home);
  // The id names the record's entry in the archive.
  if (!plainName(threadID) || !fs::isRegular(path)) return std::optional<CodexThreadRecord>();
  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadOnly, busy);
  if (!db) return fail(db.error());
  auto cols = db->columns("threads");
  if (!cols) return fail(cols.error());
  auto has = [&](std::string_view c) {
    return std::find(cols->begin(), cols->end(), c) != cols->end();
  };
  // A table without id, or with neither carried column, yields no record instead of a query that
  // would fail.
  if (!has("id") || (!has("name") && !has("title"))) return std::optional<CodexThreadRecord>();
  // An absent column is selected as NULL, so name stays at index 0 and title at index 1 whichever
  // columns exist.
  auto st =
      db->prepare(fmt::format("SELECT {}, {} FROM threads WHERE id = ?1",
                              has("name") ? "name" : "NULL", has("title") ? "title" : "NULL"));
  if (!st) return fail(st.error());
  if (auto b = st->bind(1, std::string(threadID)); !b) return fail(b.error());
  auto row = st->step();
  if (!row) return fail(row.error());
  if (!*row) return std::optional<CodexThreadRecord>();
  CodexThreadRecord rec;
  auto text = [&](int i) -> std::optional<std::string> {
    auto v = st->column(i);
    // Only text values count. NULL or any other stored type reads as absent.
    if (auto* s = std::get_if<std::string>(&v)) return *s;
    return std::nullopt;
  };
  rec.name = text(0);
  rec.title = text(1);
  // A row with both values absent gives no record, so push carries no empty entry.
  if (!rec.name && !rec.title) return std::optional<CodexThreadRecord>();
  return std::optional<CodexThreadRecord>(std::move(rec));
}

std::string EncodeCodexThread(std::string_view threadID, const CodexThreadRecord& record) {
  // ordered_json keeps the keys in insertion order: export, version, thread, then name and title
  // when present.
  nlohmann::ordered_json doc;
  doc["export"] = kRecordKind;
  doc["version"] = kRecordVersion;
  doc["thread"] = threadID;
  if (record.name) doc["name"] = *record.name;
  if (record.title) doc["title"] = *record.title;
  // The replace handler substitutes invalid UTF-8 in a name or title instead of throwing.
  return doc.dump(2, ' ', false, nlohmann::json::error_handler_t::replace) + "\n";
}

Result<CodexThreadRecord> DecodeCodexThread(std::string_view text, std::string_view threadID) {
  // Parsing does not throw: bad JSON becomes a discarded value, which the next check rejects.
  auto doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded() || !doc.is_object() || textMember(doc, "export") != kRecordKind) {
    return fail(ErrorKind::Invalid, "not a Codex thread record");
  }
  auto version = doc.find("version");
  // Only the integer 1 is accepted. A float or a string version is refused too.
  if (version == doc.end() || !version->is_number_integer() ||
      version->get<int64_t>() != kRecordVersion) {
    return fail(ErrorKind::Invalid, "a Codex thread record of an unknown version");
  }
  if (textMember(doc, "thread") != threadID) {
    return fail(ErrorKind::Invalid, "the Codex thread record is not the record of thread {}",
                threadID);
  }
  CodexThreadRecord rec;
  // A missing or null key leaves that member absent. Any other non-string, or text over 64 KiB,
  // rejects the whole record.
  for (auto [key, out] : {std::pair{"name", &rec.name}, std::pair{"title", &rec.title}}) {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) continue;
    if (!it->is_string() || it->get_ref<const std::string&>().size() > kMaxRecordText) {
      return fail(ErrorKind::Invalid,
                  "the Codex thread record's {} is not a text of at most {} bytes", key,
                  kMaxRecordText);
    }
    *out = it->get<std::string>();
  }
  return rec;
}

Result<CodexRegistered> RegisterCodexThread(const std::string& home, const CodexRegistration& r,
                                            std::chrono::milliseconds busy) {
  CodexRegistered out;
  const std::string path = CodexStateDatabase(home);
  // Codex creates and migrates its database itself; one that is not there is not made here.
  if (!fs::isRegular(path)) {
    out.outcome = CodexRegistered::Outcome::NoDatabase;
    out.note = fmt::format(
        "Codex has no state database at {} (not run on this machine yet): {} was restored as "
        "a rollout only",
        path, r.rolloutPath);
    return out;
  }
  // The rollout is read before the database is opened, so a rollout that names no thread never
  // touches the database.
  auto facts = readRollout(r.rolloutPath);
  if (!facts) {
    // Nothing Codex could list either: a rollout without a thread id is no thread.
    if (facts.error().is(ErrorKind::Invalid)) {
      out.outcome = CodexRegistered::Outcome::NoThread;
      return out;
    }
    return fail(facts.error());
  }
  // The id is reported even when the rollout belongs to another thread, so the caller can name it.
  out.threadID = facts->id;
  if (!r.thread.empty() && facts->id != r.thread) {
    out.outcome = CodexRegistered::Outcome::NoThread;
    return out;
  }
  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadWrite, busy);
  if (!db) return fail(db.error());
  // The write lock is taken before the schema is read, so that what is checked is what is
  // written to.
  auto tx = sqlite::Transaction::Begin(*db, /*write=*/true);
  // Every return after this point leaves the write transaction open until tx goes out of scope.
  // Only the commit below keeps any change.
  if (!tx) return wrapErr(tx.error(), "register Codex thread {}", facts->id);
  Schema schema;
  auto unknown = unknownSchema(*db, schema);
  if (!unknown) return fail(unknown.error());
  std::map<std::string, sqlite::Value> row = rowOf(*facts, r);
  // Columns the table lacks are dropped before unfillable, so a required column is checked only
  // against values that will really be written.
  std::erase_if(row, [&](const auto& kv) { return !schema.has(kv.first); });
  // Unfillable columns are looked for only when the schema is otherwise known, so the first
  // reasons found are kept.
  if (unknown->empty()) {
    if (auto missing = unfillable(schema, row); !missing.empty()) {
      *unknown = fmt::format(
          "Codex's state database {} is of a version kavel does not know (it cannot fill {})", path,
          join(missing, ", "));
    }
  }
  if (!unknown->empty()) {
    out.outcome = CodexRegistered::Outcome::UnknownSchema;
    out.note = fmt::format(
        "{}: thread {} was restored as its rollout only, not registered for "
        "`codex resume`",
        *unknown, facts->id);
    return out;  // the transaction rolls back; nothing was written
  }
  auto exists = threadExists(*db, facts->id);
  if (!exists) return fail(exists.error());
  // Without force, an existing row ends the call as Present and the transaction is not committed.
  if (*exists && !r.force) {
    out.outcome = CodexRegistered::Outcome::Present;
    return out;
  }
  if (auto st = writeRow(*db, row, r.force); !st) {
    return wrapErr(st.error(), "register Codex thread {}", facts->id);
  }
  if (auto st = tx->commit(); !st)
    return wrapErr(st.error(), "register Codex thread {}", facts->id);
  // exists was read before the write, so a forced write over an existing row reports Replaced and
  // a first write reports Inserted.
  out.outcome = *exists ? CodexRegistered::Outcome::Replaced : CodexRegistered::Outcome::Inserted;
  return out;
}

std::string CodexStateNotice(const std::string& home) {
  const std::string path = CodexStateDatabase(home);
  if (!fs::isRegular(path)) return {};
  // Each failure returns an empty string, so a notice appears only when the schema was read and
  // found unknown.
  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadOnly, kCodexBusyTimeout);
  if (!db) return {};
  // A read transaction gives unknownSchema one consistent view of the migrations and the table.
  auto tx = sqlite::Transaction::Begin(*db, /*write=*/false);
  if (!tx) return {};
  Schema schema;
  auto unknown = unknownSchema(*db, schema);
  if (!unknown || unknown->empty()) return {};
  return *unknown + ": sessions restored here are not registered for `codex resume`";
}

}  // namespace kavel::agents
