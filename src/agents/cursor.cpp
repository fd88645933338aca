// Cursor CLI: .cursor/chats/<MD5 of the project path>/<chat>/...; each chat directory is one
// session of every regular file below it.

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

class CursorDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::string root = paths::join({home, ".cursor", "chats"});
    auto dirs = fs::listDir(root);
    if (!dirs) {
      if (dirs.error().is(ErrorKind::NotFound)) return std::vector<LocalSession>{};
      return std::unexpected(dirs.error());
    }
    std::string hash = project.empty() ? std::string() : CursorProjectHash(project);

    std::vector<LocalSession> sessions;
    for (const auto& dir : *dirs) {
      if (dir.type != fs::FileType::Directory) continue;
      if (!hash.empty() && dir.name != hash) continue;
      std::string dirPath = paths::join(root, dir.name);
      auto chats = fs::listDir(dirPath);
      if (!chats) continue;
      for (const auto& chat : *chats) {
        if (chat.type != fs::FileType::Directory) continue;
        LocalSession s;
        s.Files = regularFilesUnder(paths::join(dirPath, chat.name));
        if (s.Files.empty()) continue;
        s.Agent = Name();
        s.SessionID = chat.name;
        s.Project = project;
        s.Base = kBaseHome;
        s.BaseDir = home;
        s.ModTime = newestMtime(s.Files);
        sessions.push_back(std::move(s));
      }
    }
    return sessions;
  }

  std::string Name() const override { return "cursor"; }
};

}  // namespace

const Detector& cursorDetector() {
  static const CursorDetector detector;
  return detector;
}

}  // namespace kavel::agents
