// Org units reach the agent through symbolic links in its user configuration root that
// point into the org directory. A link is only ever created inside the user root, only ever
// points into the org directory, and never replaces anything of the user's own.

#include <unistd.h>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "skillsync/skillsync.h"

namespace kavel::skillsync {
namespace {

std::optional<std::string> linkTarget(const std::string& path) {
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return std::nullopt;
  buf.resize(static_cast<size_t>(n));
  return buf;
}

// The first directory between base (exclusive) and path's parent that is not a real
// directory (a link, a file), or "" when every one is a directory or missing.
std::string blockedParent(const std::string& base, const std::string& path) {
  auto rel = paths::rel(base, paths::dir(path));
  if (!rel || *rel == ".") return {};
  std::string at = base;
  for (const auto& seg : split(*rel, '/')) {
    at = paths::join(at, seg);
    auto info = fs::lstat(at);
    if (!info) return {};
    if (info->type != fs::FileType::Directory) return at;
  }
  return {};
}

}  // namespace

std::optional<OrgLink> orgLink(const std::string& home, std::string_view agent,
                               std::string_view name, const std::string& unitDir,
                               const std::vector<std::string>& files) {
  auto root = UserConfigRoot(home, agent);
  if (!root || name.find('/') == std::string_view::npos) return std::nullopt;
  const std::string org = OrgDir(home, agent);
  std::string target = unitDir;
  if (files.size() == 1 && unitDir != paths::join(org, name)) {
    target = paths::join(unitDir, files[0]);
  }
  auto rel = paths::rel(org, target);
  if (!rel || *rel == "." || !paths::isLocal(*rel)) return std::nullopt;
  return OrgLink{paths::join(root->BaseDir, *rel), target};
}

void Syncer::linkOrgUnit(std::string_view agent, std::string_view name, const std::string& unitDir,
                         const std::vector<std::string>& files) const {
  auto link = orgLink(Home, agent, name, unitDir, files);
  if (!link) {
    if (UserConfigRoot(Home, agent)) {
      Warn(fmt::format("org unit {} is not linked (top-level files are not merged); see {}", name,
                       unitDir));
    } else {
      Warn(fmt::format("{}: no user config directory known; org unit left in {}", agent, unitDir));
    }
    return;
  }
  const std::string orgPrefix = OrgDir(Home, agent) + "/";
  if (auto info = fs::lstat(link->path); info && info->type == fs::FileType::Symlink) {
    auto current = linkTarget(link->path);
    if (current && *current == link->target) return;
    if (current && current->starts_with(orgPrefix)) ::unlink(link->path.c_str());
  }
  if (fs::exists(link->path)) {
    Warn(fmt::format("{} exists and is not an org link; skipped", link->path));
    return;
  }
  auto root = UserConfigRoot(Home, agent);
  if (std::string blocked = blockedParent(root->BaseDir, link->path); !blocked.empty()) {
    Warn(fmt::format("{} exists and is not an org link; skipped", blocked));
    return;
  }
  if (auto st = fs::makeDirs(paths::dir(link->path), 0755); !st) {
    Warn(st.error().message());
    return;
  }
  if (::symlink(link->target.c_str(), link->path.c_str()) != 0) {
    Warn(fmt::format("link {}: {}", link->path, errnoText(errno)));
  }
}

void Syncer::unlinkOrgUnit(std::string_view agent, std::string_view name) const {
  auto root = UserConfigRoot(Home, agent);
  if (!root || name.find('/') == std::string_view::npos) return;
  const std::string orgPrefix = OrgDir(Home, agent) + "/";
  const std::string asDir = paths::join(root->BaseDir, name);
  const std::string asFile = asDir + ".md";
  for (const auto& candidate : {asDir, asFile}) {
    auto info = fs::lstat(candidate);
    if (!info || info->type != fs::FileType::Symlink) continue;
    auto target = linkTarget(candidate);
    if (target && target->starts_with(orgPrefix)) ::unlink(candidate.c_str());
  }
}

}  // namespace kavel::skillsync
