/*
 * Picks the server-listed sessions pushed from this host that have no local copy, matching local
 * and listed sessions by the agent|session-id key that AgentSessionKey builds.
 */
#include "sessionsync/recover.h"

#include <fmt/format.h>

namespace kavel::sessionsync {

std::string AgentSessionKey(std::string_view agent, std::string_view sessionID) {
  // For agent "codex" and session "s1" the key is "codex|s1".
  return fmt::format("{}|{}", agent, sessionID);
}

std::vector<api::Session> MissingHere(const std::vector<api::Session>& listed,
                                      const std::string& host, const std::string& project,
                                      std::optional<Time> since,
                                      const std::unordered_set<std::string>& local) {
  std::vector<api::Session> out;
  for (const auto& s : listed) {
    if (s.Host != host) continue;
    if (!project.empty() && s.Project != project) continue;
    // Only strictly older sessions are skipped, so one changed exactly at since is kept.
    if (since && s.ModTime < *since) continue;
    // The local set must hold keys built by AgentSessionKey too, or nothing matches.
    if (local.contains(AgentSessionKey(s.Agent, s.SessionID))) continue;
    out.push_back(s);
  }
  return out;
}

}  // namespace kavel::sessionsync
