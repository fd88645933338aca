#include "gitrepo/identity_cache.h"

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::gitrepo {

namespace {

// A path read from a ".git" or "commondir" file, relative to the directory holding it.
std::string resolveFrom(const std::string& baseDir, const std::string& p) {
  return paths::isAbs(p) ? paths::clean(p) : paths::join(baseDir, p);
}

// The git directory a ".git" file ("gitdir: PATH") of a linked work tree or submodule names.
std::string gitDirFromFile(const std::string& dotGit) {
  auto content = fs::readFileLimited(dotGit, 64 * 1024);
  if (!content) return "";
  std::string line = trimSpace(*content);
  constexpr std::string_view kPrefix = "gitdir:";
  if (!line.starts_with(kPrefix)) return "";
  std::string target = trimSpace(std::string_view(line).substr(kPrefix.size()));
  if (target.empty()) return "";
  return resolveFrom(paths::dir(dotGit), target);
}

}  // namespace

std::string repoConfigFile(const std::string& dir) {
  auto absDir = paths::abs(dir);
  if (!absDir) return "";
  for (std::string d = *absDir;; d = paths::dir(d)) {
    std::string dotGit = paths::join(d, ".git");
    if (auto info = fs::stat(dotGit)) {
      if (info->type == fs::FileType::Directory) return paths::join(dotGit, "config");
      if (info->type == fs::FileType::Regular) {
        std::string gitDir = gitDirFromFile(dotGit);
        if (gitDir.empty()) return "";
        // A linked work tree shares the config of the main repository, which its git
        // directory names in "commondir"; a submodule's git directory has its own config.
        if (auto common = fs::readFileLimited(paths::join(gitDir, "commondir"), 64 * 1024)) {
          std::string c = trimSpace(*common);
          if (!c.empty()) return paths::join(resolveFrom(gitDir, c), "config");
        }
        return paths::join(gitDir, "config");
      }
    }
    if (d == "/") return "";
  }
}

IdentityCache::IdentityCache(RemoteFn remote) : remote_(std::move(remote)) {}

IdentityCache::Stamp IdentityCache::stampOf(const std::string& dir) {
  Stamp s;
  s.dirExists = fs::isDir(dir);
  s.configFile = repoConfigFile(dir);
  if (!s.configFile.empty()) {
    if (auto info = fs::stat(s.configFile)) {
      s.configExists = true;
      s.configMtimeNs = info->modTime.time_since_epoch().count();
      s.configSize = info->size;
    }
  }
  return s;
}

ProjectIdentity IdentityCache::lookup(const std::string& dir) {
  if (dir.empty()) return {};
  Stamp stamp = stampOf(dir);
  {
    std::lock_guard lock(mu_);
    if (auto it = entries_.find(dir); it != entries_.end() && it->second.stamp == stamp) {
      it->second.used = true;
      return it->second.identity;
    }
  }
  // git runs outside the lock: other directories need not wait for it.
  ProjectIdentity id = identityFrom(dir, remote_(dir));
  std::lock_guard lock(mu_);
  entries_[dir] = Entry{std::move(stamp), id, true};
  changed_ = true;
  return id;
}

void IdentityCache::clear() {
  std::lock_guard lock(mu_);
  entries_.clear();
  changed_ = true;
}

}  // namespace kavel::gitrepo
