// File-list helpers of the detectors, on top of the platform's listings and walks.

#include "agents/scan.h"
#include "platform/fs.h"

namespace kavel::agents {

Time newestMtime(const std::vector<std::string>& paths, uint64_t* bytes) {
  Time newest = kZeroTime;
  uint64_t total = 0;
  for (const auto& p : paths) {
    auto info = fs::stat(p);
    if (!info) continue;
    if (info->modTime > newest) newest = info->modTime;
    total += info->size;
  }
  if (bytes) *bytes = total;
  return newest;
}

std::vector<std::string> regularFilesUnder(const std::string& root) {
  std::vector<std::string> files;
  fs::walk(root, [&](const std::string& path, const std::string&, fs::FileType type) {
    if (type == fs::FileType::Regular) files.push_back(path);
    return fs::WalkAction::Continue;
  });
  return files;
}

}  // namespace kavel::agents
