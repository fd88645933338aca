#include "agents/placement.h"

#include <fmt/format.h>

#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {

namespace {

constexpr std::string_view kGeminiTmp = ".gemini/tmp/";

bool isHexDigest(std::string_view name, size_t len) {
  if (name.size() != len) return false;
  for (char c : name) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Renames entries below `from` to the same names below `to` (both end in "/").
EntryRename prefixRename(std::vector<std::pair<std::string, std::string>> pairs) {
  return [pairs = std::move(pairs)](const std::string& name) {
    for (const auto& [from, to] : pairs) {
      if (name.starts_with(from)) return to + name.substr(from.size());
    }
    return name;
  };
}

// The projects.json of Gemini CLI: {"projects": {"<path>": "<folder name>"}}.
std::string geminiRegistry(const std::string& home) {
  return paths::join({home, ".gemini", "projects.json"});
}

nlohmann::json readGeminiRegistry(const std::string& home) {
  auto data = fs::readFileLimited(geminiRegistry(home), 16 << 20);
  if (!data) return nlohmann::json::object();
  auto doc = nlohmann::json::parse(*data, nullptr, false);
  if (doc.is_discarded() || !doc.is_object()) return nlohmann::json::object();
  return doc;
}

// The named folder under which a Gemini CLI project directory from another machine lands
// here for the project at localDir: the one this machine's registry names for localDir,
// else the folder's own name unless another project owns it, else the first free name with
// "-1", "-2", ... appended (as Gemini CLI itself numbers them).
std::string geminiFolderFor(const std::string& home, const std::string& localDir,
                            const std::string& folder) {
  nlohmann::json reg = readGeminiRegistry(home);
  if (auto p = reg.find("projects"); p != reg.end() && p->is_object()) {
    if (auto it = p->find(localDir); it != p->end() && it->is_string()) {
      std::string known = it->get<std::string>();
      if (!known.empty() && known.find('/') == std::string::npos && known != "." && known != "..") {
        return known;
      }
    }
  }
  for (int n = 0;; ++n) {
    std::string name = n == 0 ? folder : fmt::format("{}-{}", folder, n);
    std::string owner = GeminiProjectRoot(paths::join({home, kGeminiTmp, name}));
    if (owner.empty() || owner == localDir) return name;
  }
}

// Records that the named folder belongs to localDir: its .project_root and the registry.
Status recordGeminiFolder(const std::string& home, const std::string& localDir,
                          const std::string& name) {
  const std::string dir = paths::join({home, kGeminiTmp, name});
  const std::string marker = paths::join(dir, ".project_root");
  if (fs::isDir(dir) && !fs::exists(marker)) {
    if (auto st = fs::writeFileAtomic(marker, localDir, 0600); !st) {
      return wrapErr(st.error(), "record the gemini project folder");
    }
  }
  nlohmann::json reg = readGeminiRegistry(home);
  auto& projects = reg["projects"];
  if (!projects.is_object()) projects = nlohmann::json::object();
  if (projects.contains(localDir)) return {};
  projects[localDir] = name;
  if (auto st = fs::writeFileAtomic(geminiRegistry(home), reg.dump(2), 0600); !st) {
    return wrapErr(st.error(), "update the gemini project registry");
  }
  return {};
}

Placement geminiPlacement(const std::string& home, const std::string& localDir,
                          const std::string& project) {
  const std::string fromHash = GeminiProjectHash(project);
  const std::string toHash = GeminiProjectHash(localDir);
  // Named folders seen in the archive and the names they land under here.
  auto named = std::make_shared<std::map<std::string, std::string>>();
  Placement p;
  p.rename = [=](const std::string& name) -> std::string {
    if (!name.starts_with(kGeminiTmp)) return name;
    size_t slash = name.find('/', kGeminiTmp.size());
    if (slash == std::string::npos) return name;
    std::string folder = name.substr(kGeminiTmp.size(), slash - kGeminiTmp.size());
    std::string rest = name.substr(slash);
    if (folder == fromHash) return std::string(kGeminiTmp) + toHash + rest;
    if (isHexDigest(folder, 64)) return name;
    // The source machine's project path: replaced by the local one once unpacked.
    if (rest == "/.project_root") return "";
    auto [it, added] = named->try_emplace(folder);
    if (added) it->second = geminiFolderFor(home, localDir, folder);
    return std::string(kGeminiTmp) + it->second + rest;
  };
  p.placed = true;
  p.finish = [=]() -> Status {
    for (const auto& [from, to] : *named) {
      if (auto st = recordGeminiFolder(home, localDir, to); !st) return st;
    }
    return {};
  };
  return p;
}

}  // namespace

EntryRename ClaudeProjectRename(const std::string& project, const std::string& localDir) {
  if (project.empty() || localDir.empty()) return nullptr;
  const std::string from = MungeClaudePath(project);
  const std::string to = MungeClaudePath(localDir);
  if (from == to) return nullptr;
  return prefixRename({{".claude/projects/" + from + "/", ".claude/projects/" + to + "/"}});
}

Placement PlacementOf(std::string_view agent, std::string_view base, const std::string& project,
                      const std::string& localDir, const std::string& home) {
  if (base != kBaseHome) return {};
  if (agent == "claude") return {ClaudeProjectRename(project, localDir), nullptr, true};
  if (agent != "gemini" && agent != "cursor") return {};
  if (project.empty() || localDir.empty()) return {};
  if (project == localDir) return {nullptr, nullptr, true};
  if (agent == "gemini") return geminiPlacement(home, localDir, project);
  std::vector<std::pair<std::string, std::string>> pairs = {
      {".cursor/chats/" + CursorProjectHash(project) + "/",
       ".cursor/chats/" + CursorProjectHash(localDir) + "/"}};
  std::string from = CursorProjectsName(project);
  std::string to = CursorProjectsName(localDir);
  if (from != to) {
    pairs.emplace_back(".cursor/projects/" + from + "/", ".cursor/projects/" + to + "/");
  }
  return {prefixRename(std::move(pairs)), nullptr, true};
}

}  // namespace kavel::agents
