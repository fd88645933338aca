// Cutting a configuration root into units: each include pattern is either a plain path, a
// literal directory followed by "**" (one listing: each entry is a unit), or a general glob
// (a walk below its literal prefix).

#include <unistd.h>

#include <algorithm>
#include <map>

#include "agents/config.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kOrgLinkMark = "/.kavel/org/";

class UnitCollector {
 public:
  explicit UnitCollector(const ConfigRoot& root) : root_(root) {}

  void collect(const std::string& include) {
    std::string pattern = paths::clean(include);
    std::string prefix = GlobPrefix(pattern);
    std::string rest = pattern.substr(std::min(prefix.size(), pattern.size()));
    if (rest.starts_with('/')) rest.erase(0, 1);
    std::string start = paths::join(root_.BaseDir, prefix);

    if (rest.empty()) {
      // A missing path is skipped silently. lstat reports a symlink as a symlink rather than
      // following it.
      if (auto info = fs::lstat(start)) offer(prefix, start, info->type, false);
      return;
    }
    if (rest == "**") {
      listing(prefix, start);
      return;
    }
    walkFor(pattern, start);
  }

  UnitList finish() {
    UnitList out;
    // The map yields units ascending by the byte order of their names, whatever the include order.
    for (auto& [name, unit] : units_) out.units.push_back(std::move(unit));
    out.warnings = std::move(warnings_);
    return out;
  }

 private:
  // Each entry of a literal directory is one unit: a directory, a link, or a ".md" file.
  void listing(const std::string& prefix, const std::string& dir) {
    auto entries = fs::listDir(dir);
    // A missing or unreadable directory gives no units and no warning.
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string name = prefix.empty() ? e.name : prefix + "/" + e.name;
      if (Excluded(root_.Exclude, name, e.name)) continue;
      std::string path = paths::join(dir, e.name);
      auto info = fs::lstat(path);
      if (!info) continue;
      // Other plain files are ignored. Links are passed on so that offer can warn about them or
      // quietly pass over org links.
      if (info->type == fs::FileType::Directory || info->type == fs::FileType::Symlink ||
          e.name.ends_with(".md")) {
        offer(name, path, info->type, true);
      }
    }
  }

  void walkFor(const std::string& pattern, const std::string& start) {
    fs::walk(start, [&](const std::string& path, const std::string& walkRel, fs::FileType type) {
      // Names are taken relative to BaseDir, not to the walk's start.
      auto rel = paths::rel(root_.BaseDir, path);
      // The base directory itself is never a unit.
      if (!rel || *rel == "." || !paths::isLocal(*rel)) return fs::WalkAction::Continue;
      // The start itself (empty walkRel) is not tested, so a prefix like ".claude" is not excluded
      // by the default ".*". Excluded directories are pruned.
      if (!walkRel.empty() && Excluded(root_.Exclude, *rel, paths::base(path))) {
        return type == fs::FileType::Directory ? fs::WalkAction::SkipDir : fs::WalkAction::Continue;
      }
      if (!MatchGlob(pattern, *rel)) return fs::WalkAction::Continue;
      auto info = fs::lstat(path);
      if (!info) return fs::WalkAction::Continue;
      offer(*rel, path, info->type, false);
      // A matching directory is one unit, so nothing below it is walked for more units.
      return info->type == fs::FileType::Directory ? fs::WalkAction::SkipDir
                                                   : fs::WalkAction::Continue;
    });
  }

  void offer(std::string name, const std::string& path, fs::FileType type, bool fromListing) {
    // Symlinks never become units. An org link is passed over quietly, and any other link gets a
    // warning.
    if (type == fs::FileType::Symlink) {
      if (!IsOrgLink(path)) warnings_.push_back("skipping symlink " + path);
      return;
    }
    if (type != fs::FileType::Directory && type != fs::FileType::Regular) return;
    // Only listed files lose ".md", so "agents/review.md" becomes "agents/review", while a plain
    // include "CLAUDE.md" keeps its name.
    if (type == fs::FileType::Regular && fromListing && name.size() >= 3 && name.ends_with(".md")) {
      name.resize(name.size() - 3);
    }
    // "skills/a/b/c" has four segments, so it fails here.
    if (!ValidUnitName(name)) {
      warnings_.push_back(fmt::format("skipping {}: unit name {} is not 1-{} clean path segments",
                                      path, quote(name), kMaxUnitSegments));
      return;
    }
    // The first offer wins. Reaching the same path again is quiet, but another path with the same
    // name warns, for example directory "agents/x" against "agents/x.md".
    if (auto it = units_.find(name); it != units_.end()) {
      if (it->second.Path != path) {
        warnings_.push_back(fmt::format("skipping {}: unit name {} already used by {}", path,
                                        quote(name), it->second.Path));
      }
      return;
    }
    units_.emplace(name, Unit{name, path, type != fs::FileType::Directory});
  }

  const ConfigRoot& root_;
  std::map<std::string, Unit> units_;  // byte order of names
  std::vector<std::string> warnings_;
};

}  // namespace

bool IsOrgLink(const std::string& path) {
  // readlink writes no terminating NUL and returns a byte count. A target longer than the buffer
  // is cut to its first 4096 bytes. A path that is not a link, or is missing, gives false.
  std::string buf(4096, '\0');
  ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
  if (n < 0) return false;
  buf.resize(static_cast<size_t>(n));
  return buf.find(kOrgLinkMark) != std::string::npos;
}

UnitList ConfigRoot::Units() const {
  UnitCollector c(*this);
  // Includes are collected in order, so an earlier include wins a name clash.
  for (const auto& include : Include) c.collect(include);
  return c.finish();
}

std::string Unit::Rel(const ConfigRoot& root) const {
  auto rel = paths::rel(root.BaseDir, Path);
  // When no relative path exists, the result is the empty string.
  return rel ? *rel : std::string();
}

}  // namespace kavel::agents
