// Agent homes that their users may move through an environment variable.

#include "agents/agents.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace kavel::agents {

std::string AgentHomeDir(const std::string& home, const char* envVar,
                         std::string_view defaultName) {
  // A relative value means the agent's working directory, which differs between a shell and
  // the daemon: only an absolute one names one place for both.
  if (auto moved = getEnv(envVar); moved && paths::isAbs(*moved)) return paths::clean(*moved);
  return paths::join(home, std::string(defaultName));
}

std::string CodexHome(const std::string& home) {
  return AgentHomeDir(home, "CODEX_HOME", kCodexHomeName);
}

}  // namespace kavel::agents
