// Bringing back this machine's own sessions that the server keeps and that are gone here:
// an agent deletes old transcripts on its own (Claude Code after `cleanupPeriodDays`), or the
// disk was replaced. The daemon never does this by itself, since it would fight the agent's
// cleanup; `kavel recover` does it when asked.
//
// Runs on the caller's thread.
#pragma once

#include <optional>
#include <string>
#include <unordered_set>
#include <vector>

#include "api/records.h"
#include "platform/timefmt.h"

namespace kavel::sessionsync {

// "agent|session id" of a session, as the local and the listed ones are compared.
std::string AgentSessionKey(std::string_view agent, std::string_view sessionID);

// The listed sessions that were pushed from `host`, belong to `project` (every project when
// it is empty), were last changed at or after `since` (when given), and whose agent and
// session id are not among `local`: in list order.
std::vector<api::Session> MissingHere(const std::vector<api::Session>& listed,
                                      const std::string& host, const std::string& project,
                                      std::optional<Time> since,
                                      const std::unordered_set<std::string>& local);

}  // namespace kavel::sessionsync
