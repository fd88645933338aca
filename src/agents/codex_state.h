// Codex CLI's state database: state_5.sqlite in Codex's SQLite home ($CODEX_SQLITE_HOME, else
// Codex's home), in which Codex keeps one row per thread (table `threads`, written by its own
// migrations). `codex resume` and its picker list threads from those rows, not from the
// rollout files, so a rollout restored without its row stays invisible. This header is what
// the rest of kavel needs of that database:
//
// - Push reads the row of the pushed thread (read-only) for what the rollout does not hold,
//   the name a user gave the thread and its title, and carries it in the archive as one
//   small JSON entry below the database file's own path, which no real file can have.
// - Restore writes the row of each restored rollout the way Codex would fill it from that
//   rollout, in one transaction, only when the thread has none (with force: that one row
//   is updated in place), with the working directory moved to this machine's project path.
//   Nothing is ever written to a database Codex has not created, nor to one whose schema
//   kavel does not know (a newer migration, a missing column, a required column it cannot
//   fill): the rollout is restored and the caller is told in plain words why no row was.
//
// Values from an archive are always bound, never put into SQL text. Columns that decide what
// Codex may run without asking (sandbox policy, approval mode) are never taken from an
// archive: a restored thread gets Codex's own cautious defaults. Functions may be called from
// any thread; each opens its own connection.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::agents {

// The state database's file name in the Codex version kavel was written against.
inline constexpr std::string_view kCodexStateFile = "state_5.sqlite";
// The newest migration of that database whose effect on `threads` kavel knows.
inline constexpr int64_t kCodexKnownMigration = 62;
// How long a restore waits for Codex to let go of the database.
inline constexpr std::chrono::milliseconds kCodexBusyTimeout{5000};

// $CODEX_SQLITE_HOME/state_5.sqlite when that is an absolute path, else the file in Codex's
// home (CodexHome).
std::string CodexStateDatabase(const std::string& home);

// The archive entry that carries a thread's row, relative to the home directory:
// ".codex/state_5.sqlite/<thread id>.json".
std::string CodexThreadEntry(std::string_view threadID);

// What a thread's row holds beyond its rollout.
struct CodexThreadRecord {
  std::optional<std::string> name;   // the name the user gave the thread
  std::optional<std::string> title;  // the title Codex shows (derived, may be edited)
  bool operator==(const CodexThreadRecord&) const = default;
};

// The row of the thread in the database of this home, read-only; none when there is no
// database, no such row, no column kavel carries, or an id that is not one plain name. Errors: a
// database that cannot be read.
Result<std::optional<CodexThreadRecord>> ReadCodexThread(
    const std::string& home, std::string_view threadID,
    std::chrono::milliseconds busy = kCodexBusyTimeout);

// The record as the JSON text of its archive entry, and back. Decoding refuses (Invalid) a
// text that is not such a record of this thread, or holds an over-long value.
std::string EncodeCodexThread(std::string_view threadID, const CodexThreadRecord& record);
Result<CodexThreadRecord> DecodeCodexThread(std::string_view text, std::string_view threadID);

// One restored rollout to register.
struct CodexRegistration {
  std::string rolloutPath;  // absolute path of the rollout on this machine
  bool archived = false;    // the rollout lies in archived_sessions/
  // The project path the session was pushed from and the one it has here; a working
  // directory at or below `from` moves below `to`. Empty `to`: kept as recorded.
  std::string from, to;
  // The session's own thread: a rollout of another thread is not registered (an archive from
  // any token holder must not claim another thread's row). Empty: any.
  std::string thread;
  std::optional<CodexThreadRecord> record;  // the thread's row as pushed
  bool force = false;                       // update the thread's row when it has one
};

struct CodexRegistered {
  enum class Outcome {
    Inserted,       // the row was written
    Replaced,       // force: the thread's existing row was updated
    Present,        // the thread has a row already; nothing written
    NoThread,       // the rollout names no thread, or not the session's; nothing written
    NoDatabase,     // Codex has not created its database here; nothing written
    UnknownSchema,  // the schema is not one kavel knows; nothing written
  };
  Outcome outcome = Outcome::Present;
  std::string threadID;
  std::string note;  // for NoDatabase and UnknownSchema: one plain sentence for the user
};

// Registers the restored rollout's thread in the database of this home. Errors (nothing is
// written): a rollout that cannot be read, a lock held past the busy time-out, a failing
// write.
Result<CodexRegistered> RegisterCodexThread(const std::string& home,
                                            const CodexRegistration& registration,
                                            std::chrono::milliseconds busy = kCodexBusyTimeout);

// For `kavel agents`: a sentence saying that the database here has a schema kavel does not
// know, or empty (no database, or one kavel can write to). Read-only.
std::string CodexStateNotice(const std::string& home);

}  // namespace kavel::agents
