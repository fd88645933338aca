// Agent homes that their users may move through an environment variable.

#include "agents/agents.h"
#include "agents/custom.h"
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

std::optional<MovableHome> MovableHomeOf(std::string_view agent, const std::string& home) {
  if (agent == "codex") return MovableHome{std::string(kCodexHomeName), CodexHome(home)};
  auto described = DescriptionOf(agent);
  if (!described || described->HomeDir.empty()) return std::nullopt;
  return MovableHome{described->HomeDir.substr(2), described->HomeDirIn(home)};
}

}  // namespace kavel::agents
