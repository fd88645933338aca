// Writing a downloaded session archive onto this machine, shared by `kavel pull` and the
// reconcile step: the confinement of every restored file to its agent's session storage,
// and the unpacking itself (an opencode export goes into the local database instead).
//
// A session archive comes from the server, that is from any holder of a token, so every
// restore writes only inside the directories where that agent keeps its sessions, and only
// through the archive module's link-safe writes.
#pragma once

#include <functional>
#include <string>
#include <string_view>

#include "api/records.h"
#include "archive/archive.h"
#include "client/client.h"
#include "platform/error.h"

namespace kavel::sessionsync {

// The confinement of a restore of session s: the agent's session storage under home (for
// base "home") or the project directory (for base "project"). An agent whose storage is not
// known here, or whose storage lies under the other base, is refused.
Result<archive::Confinement> confinementOf(const api::Session& s, const std::string& home);

// Takes one line for the user about what a restore could not do beyond writing the files
// ("note: ..." or "warning: ...").
using NoteFn = std::function<void(std::string_view line)>;

// Unpacks a downloaded session archive into dest (renaming entries with rename when given)
// confined to the agent's session storage; existing files are skipped unless force. An
// opencode session exported from opencode.db goes into the local opencode.db instead, its
// paths moved from the session's project to localProject when that is given (else kept).
// The restore is held to the budget: an archive that would expand past it is refused before
// anything is written ("refusing to restore AGENT session ID: its files would take ...").
// A Codex CLI session's threads are then registered in Codex's state database (with force,
// their rows updated), the working directory moved to localProject when that is given; a
// database that is missing or of an unknown schema gets no row and one line through note,
// and a database locked past its busy time-out fails the restore after the files are
// written.
Result<archive::Unpacked> unpackSession(client::Body& body, const api::Session& s,
                                        const std::string& dest, const std::string& home,
                                        bool force, const archive::RenameFn& rename = nullptr,
                                        const std::string& localProject = {},
                                        const archive::Budget& budget = {},
                                        const NoteFn& note = nullptr);

}  // namespace kavel::sessionsync
