// Builds Codex CLI state databases (state_5.sqlite) for tests from the SQL of Codex's own
// state migrations that shape the `threads` table, with the migration record that sqlx keeps
// beside them, so that kavel meets the schema a real Codex leaves.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "opencode_fixture.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/sqlite.h"

namespace kavel::testing {

// The table sqlx records applied migrations in.
inline constexpr const char* kSqlxMigrations = R"(
CREATE TABLE _sqlx_migrations (
    version BIGINT PRIMARY KEY,
    description TEXT NOT NULL,
    installed_on TIMESTAMP NOT NULL DEFAULT CURRENT_TIMESTAMP,
    success BOOLEAN NOT NULL,
    checksum BLOB NOT NULL,
    execution_time BIGINT NOT NULL
);
)";

// Codex's migrations of the threads table, in order (the rest of its migrations make other
// tables, which kavel never reads).
inline constexpr const char* kCodexThreadsSchema = R"(
CREATE TABLE threads (
    id TEXT PRIMARY KEY,
    rollout_path TEXT NOT NULL,
    created_at INTEGER NOT NULL,
    updated_at INTEGER NOT NULL,
    source TEXT NOT NULL,
    model_provider TEXT NOT NULL,
    cwd TEXT NOT NULL,
    title TEXT NOT NULL,
    sandbox_policy TEXT NOT NULL,
    approval_mode TEXT NOT NULL,
    tokens_used INTEGER NOT NULL DEFAULT 0,
    archived INTEGER NOT NULL DEFAULT 0,
    archived_at INTEGER,
    git_sha TEXT,
    git_branch TEXT,
    git_origin_url TEXT
);

CREATE INDEX idx_threads_created_at ON threads(created_at DESC, id DESC);
CREATE INDEX idx_threads_updated_at ON threads(updated_at DESC, id DESC);
CREATE INDEX idx_threads_archived ON threads(archived);
CREATE INDEX idx_threads_source ON threads(source);
CREATE INDEX idx_threads_provider ON threads(model_provider);

ALTER TABLE threads ADD COLUMN has_user_event INTEGER NOT NULL DEFAULT 0;

ALTER TABLE threads ADD COLUMN cli_version TEXT NOT NULL DEFAULT '';

ALTER TABLE threads ADD COLUMN first_user_message TEXT NOT NULL DEFAULT '';

UPDATE threads
SET first_user_message = title
WHERE first_user_message = '' AND has_user_event = 1 AND title <> '';

ALTER TABLE threads ADD COLUMN preview TEXT NOT NULL DEFAULT '';

UPDATE threads
SET preview = first_user_message
WHERE preview = '' AND first_user_message <> '';

ALTER TABLE threads ADD COLUMN name TEXT;
)";

// A migration record for every version up to `newest`, as Codex leaves it.
inline std::string codexMigrationRows(int newest) {
  std::string out;
  for (int v = 1; v <= newest; ++v) {
    out +=
        "INSERT INTO _sqlx_migrations (version, description, success, checksum, "
        "execution_time) VALUES (" +
        std::to_string(v) + ", 'migration " + std::to_string(v) + "', 1, x'00', 1);\n";
  }
  return out;
}

// A Codex state database at path (its directory created) with the threads schema, the
// migration record up to `newest`, then `extra` SQL.
inline sqlite::Database makeCodexStateDatabase(const std::string& path, int newest = 62,
                                               const std::string& extra = "",
                                               const char* threads = kCodexThreadsSchema) {
  std::string schema = std::string(kSqlxMigrations) + threads + codexMigrationRows(newest) + extra;
  return makeOpencodeDatabase(path, "", schema.c_str());
}

}  // namespace kavel::testing
