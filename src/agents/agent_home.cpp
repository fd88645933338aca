// Agent homes that their users may move through an environment variable, and how files in a
// moved home are named inside an archive: always as if the home lay at its default place
// under the home directory, so that a session lands in the agent's home on any machine,
// wherever that machine keeps it.

#include <algorithm>
#include <array>

#include "agents/agents.h"
#include "agents/custom.h"
#include "platform/env.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

// An absolute, cleaned directory from the variable; none for a relative or empty value. A
// relative value would mean the agent's working directory, which differs between a shell
// and the daemon: only an absolute one names one place for both.
std::optional<std::string> absoluteEnvDir(const char* envVar) {
  auto value = getEnv(envVar);
  if (!value || !paths::isAbs(*value)) return std::nullopt;
  return paths::clean(*value);
}

}  // namespace

std::string AgentHomeDir(const std::string& home, const char* envVar,
                         std::string_view defaultName) {
  if (auto moved = absoluteEnvDir(envVar)) return *moved;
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

std::string ClaudeHome(const std::string& home) {
  return AgentHomeDir(home, "CLAUDE_CONFIG_DIR", kClaudeHomeName);
}

std::string GeminiHome(const std::string& home) {
  // GEMINI_CLI_HOME stands for the whole home directory: .gemini hangs below it.
  if (auto moved = absoluteEnvDir("GEMINI_CLI_HOME")) {
    return paths::join(*moved, std::string(kGeminiHomeName));
  }
  return paths::join(home, std::string(kGeminiHomeName));
}

std::string CursorConfigDir(const std::string& home) {
  if (auto moved = absoluteEnvDir("CURSOR_CONFIG_DIR")) return *moved;
  if (auto xdg = absoluteEnvDir("XDG_CONFIG_HOME")) return paths::join(*xdg, "cursor");
  return paths::join(home, std::string(kCursorHomeName));
}

std::vector<MovedStorage> MovedStorageOf(std::string_view agent, const std::string& home) {
  std::vector<MovedStorage> out;
  auto add = [&](std::string name, std::string dir) {
    if (dir != paths::join(home, name))
      out.push_back(MovedStorage{std::move(name), std::move(dir)});
  };
  // Codex CLI's home and the folders of the agents described as data move as a whole.
  if (auto movable = MovableHomeOf(agent, home)) add(movable->name, movable->dir);
  if (agent == "claude") add(std::string(kClaudeHomeName), ClaudeHome(home));
  if (agent == "gemini") add(std::string(kGeminiHomeName), GeminiHome(home));
  // Cursor CLI moved only its chats into its configuration directory; the transcripts of
  // its projects stay in .cursor.
  if (agent == "cursor") {
    add(std::string(kCursorHomeName) + "/chats", paths::join(CursorConfigDir(home), "chats"));
  }
  return out;
}

Result<std::string> ArchiveNameOf(std::string_view agent, const std::string& home,
                                  const std::string& path) {
  for (const auto& m : MovedStorageOf(agent, home)) {
    auto rel = paths::rel(m.dir, path);
    if (rel && paths::isLocal(*rel) && *rel != ".") return paths::join(m.name, *rel);
  }
  auto rel = paths::rel(home, path);
  if (!rel || !paths::isLocal(*rel) || *rel == ".") {
    return fail(ErrorKind::Invalid, "file {} escapes base directory", path);
  }
  return *rel;
}

std::optional<std::string> ClaudeChosenFolderName() {
  if (!absoluteEnvDir("CLAUDE_CONFIG_DIR")) return std::nullopt;
  auto name = getEnv("CLAUDE_CODE_PROJECT_DIR_NAME");
  if (!name || name->empty() || name->size() > 64) return std::nullopt;
  for (char c : *name) {
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
                    c == '_' || c == '-';
    if (!ok) return std::nullopt;
  }
  std::string lower = *name;
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  static constexpr std::array<std::string_view, 4> kDevices = {"con", "prn", "aux", "nul"};
  if (std::find(kDevices.begin(), kDevices.end(), lower) != kDevices.end()) return std::nullopt;
  if (lower.size() == 4 && (lower.starts_with("com") || lower.starts_with("lpt")) &&
      lower[3] >= '1' && lower[3] <= '9') {
    return std::nullopt;
  }
  return name;
}

std::string ClaudeProjectFolder(std::string_view path) {
  if (auto chosen = ClaudeChosenFolderName()) return *chosen;
  return MungeClaudePath(path);
}

Result<std::string> SessionEntryName(const LocalSession& s, const std::string& path) {
  auto name = ArchiveNameOf(s.Agent, s.BaseDir, path);
  if (!name || s.Agent != "claude" || s.Project.empty()) return name;
  auto chosen = ClaudeChosenFolderName();
  if (!chosen) return name;
  const std::string from = fmt::format("{}/projects/{}/", kClaudeHomeName, *chosen);
  if (!name->starts_with(from)) return name;
  return fmt::format("{}/projects/{}/{}", kClaudeHomeName, MungeClaudePath(s.Project),
                     std::string_view(*name).substr(from.size()));
}

}  // namespace kavel::agents
