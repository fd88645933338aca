// Builds opencode.db files for tests: the project, session, message and part tables as
// opencode 1.2 defines them (with a few of its other columns, so that the rows carry more
// than kavel relies on), and small helpers to fill and query them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace kavel::testing {

inline constexpr const char* kOpencodeSchema = R"(
CREATE TABLE project (
  id text PRIMARY KEY NOT NULL,
  worktree text NOT NULL,
  vcs text,
  name text,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  time_initialized integer,
  sandboxes text NOT NULL,
  commands text
);
CREATE TABLE session (
  id text PRIMARY KEY NOT NULL,
  project_id text NOT NULL REFERENCES project(id) ON DELETE cascade,
  parent_id text,
  slug text NOT NULL,
  directory text NOT NULL,
  title text NOT NULL,
  version text NOT NULL,
  share_url text,
  summary_additions integer,
  permission text,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  time_archived integer
);
CREATE INDEX session_project_idx ON session (project_id);
CREATE TABLE message (
  id text PRIMARY KEY NOT NULL,
  session_id text NOT NULL REFERENCES session(id) ON DELETE cascade,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  data text NOT NULL
);
CREATE INDEX message_session_idx ON message (session_id);
CREATE TABLE part (
  id text PRIMARY KEY NOT NULL,
  message_id text NOT NULL REFERENCES message(id) ON DELETE cascade,
  session_id text NOT NULL,
  time_created integer NOT NULL,
  time_updated integer NOT NULL,
  data text NOT NULL
);
CREATE INDEX part_message_idx ON part (message_id);
CREATE INDEX part_session_idx ON part (session_id);
CREATE TABLE todo (
  session_id text NOT NULL REFERENCES session(id) ON DELETE cascade,
  content text NOT NULL,
  position integer NOT NULL,
  PRIMARY KEY (session_id, position)
);
PRAGMA journal_mode = WAL;
)";

// An opencode database at path (its directory created), with opencode's schema followed by
// `extra` SQL (to alter the schema or add rows).
inline sqlite::Database makeOpencodeDatabase(const std::string& path, const std::string& extra = "",
                                             const char* schema = kOpencodeSchema) {
  EXPECT_TRUE(fs::makeDirs(paths::dir(path), 0755).has_value());
  // An empty file is an empty database; the wrapper never creates one itself.
  EXPECT_TRUE(fs::writeFile(path, "", 0644).has_value());
  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadWrite, std::chrono::seconds(5));
  EXPECT_TRUE(db.has_value()) << path;
  // Tests need no durability; without it the many small commits cost nothing.
  auto st = db->exec("PRAGMA synchronous = OFF;" + std::string(schema) + extra);
  EXPECT_TRUE(st.has_value()) << (st ? "" : st.error().message());
  return std::move(*db);
}

inline void sql(sqlite::Database& db, const std::string& text) {
  auto st = db.exec(text);
  ASSERT_TRUE(st.has_value()) << text << ": " << st.error().message();
}

// One project at a worktree.
inline void addProject(sqlite::Database& db, const std::string& id, const std::string& worktree) {
  sql(db,
      "INSERT INTO project (id, worktree, vcs, time_created, time_updated, sandboxes) VALUES "
      "('" +
          id + "', '" + worktree + "', 'git', 1, 2, '[]')");
}

// One session with `messages` messages of `partsEach` parts each; the ids are the session
// id with "_m<i>" and "_m<i>_p<j>" appended.
inline void addSession(sqlite::Database& db, const std::string& id, const std::string& project,
                       const std::string& directory, const std::string& title, int64_t updated,
                       int messages = 0, int partsEach = 0) {
  sql(db,
      "INSERT INTO session (id, project_id, slug, directory, title, version, "
      "time_created, time_updated) VALUES ('" +
          id + "', '" + project + "', 'slug', '" + directory + "', '" + title + "', '1.2.0', 1, " +
          std::to_string(updated) + ")");
  for (int m = 0; m < messages; ++m) {
    const std::string msg = id + "_m" + std::to_string(m);
    sql(db, "INSERT INTO message VALUES ('" + msg + "', '" + id + "', " + std::to_string(10 + m) +
                ", 20, '{\"role\":\"user\",\"n\":" + std::to_string(m) + "}')");
    for (int p = 0; p < partsEach; ++p) {
      sql(db, "INSERT INTO part VALUES ('" + msg + "_p" + std::to_string(p) + "', '" + msg +
                  "', '" + id + "', 30, 40, '{\"type\":\"text\",\"text\":\"hi " +
                  std::to_string(p) + "\"}')");
    }
  }
}

// Every row of a query, each as its columns' text joined with "|".
inline std::vector<std::string> rows(sqlite::Database& db, const std::string& query) {
  std::vector<std::string> out;
  auto st = db.prepare(query);
  EXPECT_TRUE(st.has_value()) << query;
  if (!st) return out;
  for (;;) {
    auto more = st->step();
    EXPECT_TRUE(more.has_value()) << query;
    if (!more || !*more) break;
    std::string row;
    for (int i = 0; i < st->columnCount(); ++i) {
      if (i > 0) row += "|";
      row += st->columnText(i);
    }
    out.push_back(row);
  }
  return out;
}

inline sqlite::Database openDatabase(const std::string& path) {
  auto db = sqlite::Database::Open(path, sqlite::Mode::ReadWrite, std::chrono::seconds(5));
  EXPECT_TRUE(db.has_value()) << path;
  return std::move(*db);
}

}  // namespace kavel::testing
