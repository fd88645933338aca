// Building a unit's bundle from its files on disk.

#include <algorithm>

#include "bundle/bundle.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::bundle {
namespace {

// The limit is shown in whole megabytes by integer division, so a kMaxFileSize of 5 * 1024 * 1024
// gives "larger than 5 MB".
std::string tooLarge(const std::string& path) {
  return fmt::format("skipping {}: larger than {} MB", path, kMaxFileSize / (1024 * 1024));
}

// Adds one file to the bundle and its content to the blob map (first file per digest).
Status addFile(Built& out, const std::string& path, std::string relPath, const fs::FileInfo& info) {
  // The digest covers the file at path as it reads now, and a read failure fails the whole Build.
  auto sha = fileSHA(path);
  if (!sha) return fail(sha.error());
  out.bundle.Files.push_back(api::BundleFile{std::move(relPath), *sha,
                                             static_cast<int64_t>(info.size), fileMode(info.mode)});
  // emplace leaves an existing entry alone, so when two files share a digest the blob map keeps
  // the first one added as the source of that content.
  out.blobs.emplace(*sha, path);
  return {};
}

}  // namespace

// Any of the three execute bits selects kModeExec: 0700 and 0750 give 0755, while 0640 and 0600
// give 0644.
uint32_t fileMode(uint32_t mode) { return (mode & 0111) != 0 ? kModeExec : kModePlain; }

Result<std::string> fileSHA(const std::string& path) { return sha256File(path); }

Result<Built> Build(const agents::Unit& unit, const agents::ConfigRoot& root,
                    std::vector<std::string>* warnings) {
  Built out;
  out.bundle.Scope = root.Scope;
  out.bundle.Name = unit.Name;

  // lstat reports a link as a link, so a unit path that is a symbolic link is caught before
  // anything behind it is read.
  auto top = fs::lstat(unit.Path);
  if (!top) return fail(top.error());
  if (top->type == fs::FileType::Symlink) {
    warnings->push_back("skipping symlink " + unit.Path);
    return out;
  }

  // A unit marked as a file, or any path that is not a directory, becomes a one-file bundle named
  // by its last path component.
  if (unit.IsFile || top->type != fs::FileType::Directory) {
    if (top->type != fs::FileType::Regular) {
      return fail(ErrorKind::Invalid, "{}: not a regular file", unit.Path);
    }
    if (static_cast<int64_t>(top->size) > kMaxFileSize) {
      warnings->push_back(tooLarge(unit.Path));
      return out;
    }
    if (auto st = addFile(out, unit.Path, paths::base(unit.Path), *top); !st) {
      return fail(st.error());
    }
    return out;
  }

  const std::string unitRel = unit.Rel(root);
  Status failed;
  fs::walk(unit.Path, [&](const std::string& path, const std::string& rel, fs::FileType type) {
    // The walk's own root comes with an empty rel and is not an entry of the bundle.
    if (rel.empty()) return fs::WalkAction::Continue;
    if (!paths::isLocal(rel)) return fs::WalkAction::Continue;
    // Exclude patterns are matched against paths from the configuration root, so a unit at
    // "skills/a" with rel "x/y" is tested as "skills/a/x/y". A unit at the root, with an empty
    // unitRel, uses rel as it is.
    const std::string excludePath = unitRel.empty() ? rel : unitRel + "/" + rel;
    const std::string base = paths::base(path);
    switch (type) {
      case fs::FileType::Directory:
        // Returning SkipDir for an excluded directory keeps the walk out of its whole subtree.
        return agents::Excluded(root.Exclude, excludePath, base) ? fs::WalkAction::SkipDir
                                                                 : fs::WalkAction::Continue;
      case fs::FileType::Symlink:
        // Links are never added to the bundle, and only those agents::IsOrgLink does not accept
        // produce a warning.
        if (!agents::IsOrgLink(path)) warnings->push_back("skipping symlink " + path);
        return fs::WalkAction::Continue;
      case fs::FileType::Other:
        return fs::WalkAction::Continue;
      case fs::FileType::Regular:
        break;
    }
    if (agents::Excluded(root.Exclude, excludePath, base)) return fs::WalkAction::Continue;
    // A second lstat takes type and size at the moment of hashing. An entry that vanished, or
    // stopped being a regular file, after the walk saw it is skipped without a warning.
    auto info = fs::lstat(path);
    if (!info || info->type != fs::FileType::Regular) return fs::WalkAction::Continue;
    if (static_cast<int64_t>(info->size) > kMaxFileSize) {
      warnings->push_back(tooLarge(path));
      return fs::WalkAction::Continue;
    }
    if (auto st = addFile(out, path, rel, *info); !st) {
      // The first failure is kept in failed, and Stop ends the walk so no further files are
      // hashed.
      failed = st;
      return fs::WalkAction::Stop;
    }
    return fs::WalkAction::Continue;
  });
  if (!failed) return fail(failed.error());

  // Sorting by Path gives ascending byte order, so the bundle's file order does not depend on the
  // order in which the walk visited entries.
  std::sort(out.bundle.Files.begin(), out.bundle.Files.end(),
            [](const api::BundleFile& a, const api::BundleFile& b) { return a.Path < b.Path; });
  return out;
}

}  // namespace kavel::bundle
