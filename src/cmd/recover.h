// Bringing back this machine's own sessions that are missing here, shared by `kavel recover`
// and `kavel pull --project-id ID --mine`.
#pragma once

#include <string>
#include <unordered_set>
#include <vector>

#include "api/records.h"
#include "client/client.h"
#include "platform/error.h"

namespace kavel::cmd {

// "agent|session id" of the sessions found here for the project (every project when empty)
// and, for the agents that keep sessions inside a project, in the listed sessions' projects.
std::unordered_set<std::string> sessionsHere(const std::string& home, const std::string& project,
                                             const std::vector<api::Session>& listed);

// Restores each session where the agent looks (under the path it was pushed with, or for the
// project directory `into` when not empty), one line each and a count; fails when any
// failed, after trying all.
Status recoverSessions(client::Client& c, const std::string& home, const std::string& host,
                       const std::vector<api::Session>& missing, const std::string& into);

}  // namespace kavel::cmd
