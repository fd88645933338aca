// Bringing server sessions back onto this machine: the daemon's restore of one session, the
// reconcile step over a project's sessions (Daemon::restore and Daemon::reconcile are
// declared in daemon.h), the Claude Code transcript rename, and the confinement of every
// restored file to its agent's session storage.
//
// A session archive comes from the server, that is from any holder of a token, so every
// restore writes only inside the directories where that agent keeps its sessions, and only
// through the archive module's link-safe writes.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "archive/archive.h"
#include "client/client.h"
#include "daemon/daemon.h"
#include "platform/error.h"

namespace kavel::daemon {

// Maps an archive entry name to the name to write under; "" skips the entry.
using RenameFunc = archive::RenameFn;

// For a Claude Code session whose project lives under another path here, the rename of
// ".claude/projects/<munged source>/..." to ".claude/projects/<munged localDir>/...".
// None when the session is not Claude Code's, has no project, localDir is empty, or both
// paths munge to the same name.
std::optional<RenameFunc> remapHome(const std::string& localDir, const api::Session& s);

// How a restore of session s into the known project directory localDir places its files
// so that the agent on this machine finds them there: the rename of the agent's folders
// named after the project path (Claude Code's munged path, Gemini CLI's digest or named
// folder, Cursor CLI's digest and flattened path), and what must be written once the
// archive is unpacked (Gemini CLI's record of which project a named folder belongs to).
struct Placement {
  std::optional<RenameFunc> rename;  // none: the entries keep their names
  std::function<Status()> finish;    // empty when there is nothing to write afterwards
  // Whether the files land where the agent here looks (renamed or already right); false
  // when the agent keeps the project path inside its files, or the session names no project.
  bool placed = false;
};
Placement placementOf(const std::string& localDir, const api::Session& s, const std::string& home);

// The confinement of a restore of session s: the agent's session storage under home (for
// base "home") or the project directory (for base "project"). An agent whose storage is not
// known here, or whose storage lies under the other base, is refused.
Result<archive::Confinement> confinementOf(const api::Session& s, const std::string& home);

// Unpacks a downloaded session archive into dest (renaming entries with rename when given)
// confined to the agent's session storage; existing files are skipped unless force. An
// opencode session exported from opencode.db goes into the local opencode.db instead, its
// paths moved from the session's project to localProject when that is given (else kept).
// The restore is held to the budget: an archive that would expand past it is refused before
// anything is written ("refusing to restore AGENT session ID: its files would take ...").
// Shared by `kavel pull` and Daemon::restore.
Result<archive::Unpacked> unpackSession(client::Body& body, const api::Session& s,
                                        const std::string& dest, const std::string& home,
                                        bool force, const std::optional<RenameFunc>& rename,
                                        const std::string& localProject = {},
                                        const archive::Budget& budget = {});

// The first 8 characters of an id (the whole id when shorter), as output lines show ids.
std::string shortID(std::string_view id);

// One reconcile of one directory for `kavel link` and `kavel pull --project-id`: loads the
// State, lists the server's sessions, restores what is missing and saves the State. Logs
// through log. Returns the number of sessions restored (with at least one file written).
Result<int> ReconcileOnce(client::Client& c, const std::string& home, const std::string& host,
                          const std::string& dir, const std::string& projectID, Logger log);

}  // namespace kavel::daemon
