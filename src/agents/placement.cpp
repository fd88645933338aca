#include "agents/placement.h"

#include <fmt/format.h>

#include <algorithm>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "agents/agents.h"
#include "agents/custom.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/glob.h"
#include "platform/paths.h"
#include "platform/text.h"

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
  return paths::join(GeminiHome(home), "projects.json");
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
    std::string owner = GeminiProjectRoot(paths::join({GeminiHome(home), "tmp", name}));
    if (owner.empty() || owner == localDir) return name;
  }
}

// Records that the named folder belongs to localDir: its .project_root and the registry.
Status recordGeminiFolder(const std::string& home, const std::string& localDir,
                          const std::string& name) {
  const std::string dir = paths::join({GeminiHome(home), "tmp", name});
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

// A sessions pattern segment with its placeholders filled from the project path as they
// are written on disk.
std::string filledSegment(std::string_view seg, const std::string& project) {
  std::string out;
  size_t at = 0;
  while (auto m = findPlaceholder(seg, at)) {
    out.append(seg.substr(at, m->pos - at));
    switch (m->kind) {
      case Placeholder::Sha256:
        out += GeminiProjectHash(project);
        break;
      case Placeholder::Md5:
        out += CursorProjectHash(project);
        break;
      case Placeholder::Munged:
        out += MungeClaudePath(project);
        break;
      case Placeholder::Dashed:
        out += DashedPath(project);
        break;
      case Placeholder::Basename:
        out += paths::base(project);
        break;
    }
    at = m->pos + m->len;
  }
  out.append(seg.substr(at));
  return out;
}

std::string wildSegment(std::string_view seg) {
  std::string out;
  size_t at = 0;
  while (auto m = findPlaceholder(seg, at)) {
    out.append(seg.substr(at, m->pos - at)).append("*");
    at = m->pos + m->len;
  }
  out.append(seg.substr(at));
  return out;
}

// A described agent (built in as data, or from agents.json): the pattern's folder named
// after the project is renamed to the local project's, the project path recorded in the
// transcripts of the restored files is replaced where the description asks, and the
// local project is entered into the agent's resume index.
Placement describedPlacement(const Custom& c, const std::string& project,
                             const std::string& localDir, const std::string& home) {
  if (!c.Sessions.starts_with("~/")) return {};
  // Archive names: below home_dir, wherever the agent's folder is on either machine.
  const std::vector<std::string> segs = split(paths::clean(c.Sessions.substr(2)), '/');
  size_t named = segs.size();
  for (size_t i = 0; i < segs.size(); ++i) {
    if (findPlaceholder(segs[i])) {
      named = i;
      break;
    }
  }
  const bool remap = c.RemapProject && project != localDir;
  if (named == segs.size() && !remap && c.Index.empty()) return {};

  auto joined = [&](size_t n) {
    std::string out;
    for (size_t i = 0; i < n; ++i) out.append(segs[i]).append("/");
    return out;
  };
  // Entries under the folder the source machine named after its project, and the name of
  // that folder here.
  std::string from, to;
  if (named < segs.size()) {
    from = joined(named) + filledSegment(segs[named], project) + "/";
    to = joined(named) + filledSegment(segs[named], localDir) + "/";
  }
  const std::string prefix = joined(named < segs.size() ? named : segs.size() - 1);
  const std::string leafPattern = wildSegment(segs.back());
  // Where an archive name lies on this machine.
  const std::string homeDir = c.HomeDirIn(home);
  const std::string homeName = c.HomeDir.empty() ? "" : c.HomeDir.substr(2) + "/";
  auto pathOf = [home, homeDir, homeName](const std::string& name) {
    if (homeName.empty() || !name.starts_with(homeName)) return paths::join(home, name);
    return paths::join(homeDir, name.substr(homeName.size()));
  };
  auto heads = std::make_shared<std::set<std::string>>();
  Placement p;
  p.placed = true;
  p.rename = [=](const std::string& name) -> std::string {
    std::string out = name;
    if (!from.empty() && name.starts_with(from)) out = to + name.substr(from.size());
    if (remap && out.starts_with(prefix)) {
      // The transcripts whose recorded project is replaced: those this restore writes.
      std::vector<std::string> parts = split(out, '/');
      bool head = c.Head.File.empty()
                      ? parts.size() == segs.size() &&
                            glob::match(leafPattern, parts.back()).value_or(false)
                      : parts.size() == segs.size() + 1 && parts.back() == c.Head.File;
      if (head && !fs::exists(pathOf(out))) heads->insert(out);
    }
    return out;
  };
  const std::string key = c.Head.ProjectKey.substr(c.Head.ProjectKey.rfind('.') + 1);
  p.finish = [=]() -> Status {
    for (const auto& name : *heads) {
      const std::string path = pathOf(name);
      if (!fs::exists(path)) continue;  // the archive did not hold it after all
      if (auto st = RewriteRecordedProject(path, key, project, localDir); !st) {
        return wrapErr(st.error(), "record the local project in {}", name);
      }
    }
    if (!c.Index.empty()) {
      if (auto st = IndexRegister(c.Index, homeDir, localDir); !st) return st;
    }
    return {};
  };
  return p;
}

}  // namespace

EntryRename ClaudeProjectRename(const std::string& project, const std::string& localDir) {
  if (project.empty() || localDir.empty()) return nullptr;
  const std::string from = MungeClaudePath(project);
  const std::string to = ClaudeProjectFolder(localDir);
  if (from == to) return nullptr;
  return prefixRename({{".claude/projects/" + from + "/", ".claude/projects/" + to + "/"}});
}

Placement PlacementOf(std::string_view agent, std::string_view base, const std::string& project,
                      const std::string& localDir, const std::string& home) {
  if (base != kBaseHome) return {};
  if (agent == "claude") return {ClaudeProjectRename(project, localDir), nullptr, true};
  if (project.empty() || localDir.empty()) return {};
  if (agent != "gemini" && agent != "cursor") {
    auto described = DescriptionOf(agent);
    return described ? describedPlacement(*described, project, localDir, home) : Placement{};
  }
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

namespace {

// Whether the relative path lies at or below the relative directory `dir`.
bool within(std::string_view path, std::string_view dir) {
  return path == dir ||
         (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
}

}  // namespace

Result<RestoreRoot> RestoreRootOf(std::string_view agent, const std::string& home,
                                  const std::vector<std::string>& prefixes) {
  const std::vector<MovedStorage> moved = MovedStorageOf(agent, home);
  if (moved.empty()) return RestoreRoot{home, nullptr, prefixes, {}};
  auto insideHome = [&](const MovedStorage& m) {
    auto rel = paths::rel(home, m.dir);
    return rel && paths::isLocal(*rel) && *rel != ".";
  };
  const MovedStorage& first = moved.front();
  const bool holdsAll = std::all_of(prefixes.begin(), prefixes.end(),
                                    [&](const std::string& p) { return within(p, first.name); });
  if (moved.size() == 1 && !insideHome(first) && holdsAll) {
    // The agent's whole storage moved out of home: the unpack goes into it. A name outside
    // the agent's home is made one that climbs out, which the unpack refuses, so that no
    // entry reaches the moved home under a name the archive did not give it there.
    const std::string prefix = first.name + "/";
    RestoreRoot root{first.dir, nullptr, {}, {}};
    root.rename = [prefix](const std::string& name) -> std::string {
      return name.starts_with(prefix) ? name.substr(prefix.size()) : "../" + name;
    };
    for (const auto& p : prefixes) root.prefixes.push_back(p.substr(prefix.size()));
    return root;
  }
  // The unpack goes under home: a moved place inside home by its name there, one outside
  // home as a mount that takes the entries below its default name (Cursor CLI's chats in
  // a configuration directory elsewhere, its project transcripts still in home/.cursor).
  std::vector<std::pair<std::string, std::string>> renames;
  RestoreRoot root{home, nullptr, {}, {}};
  for (const auto& m : moved) {
    if (insideHome(m)) {
      renames.emplace_back(m.name, *paths::rel(home, m.dir));
    } else {
      root.mounts.push_back(m);
    }
  }
  auto moveName = [renames](std::string name) -> std::string {
    for (const auto& [from, to] : renames) {
      if (within(name, from)) return to + name.substr(from.size());
    }
    return name;
  };
  if (!renames.empty()) root.rename = moveName;
  for (const auto& p : prefixes) root.prefixes.push_back(moveName(p));
  return root;
}

}  // namespace kavel::agents
