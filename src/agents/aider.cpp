// aider: the two history files it keeps in the project directory are that project's one
// session, archived relative to the project rather than the home directory.

#include <array>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

class AiderDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string&,
                                           const std::string& project) const override {
    std::vector<LocalSession> sessions;
    if (project.empty()) return sessions;
    LocalSession s;
    for (std::string_view name : aiderHistoryFiles()) {
      std::string path = paths::join(project, name);
      auto info = fs::stat(path);
      if (!info || info->type != fs::FileType::Regular) continue;
      if (info->modTime > s.ModTime) s.ModTime = info->modTime;
      s.Files.push_back(std::move(path));
    }
    if (s.Files.empty()) return sessions;
    s.Agent = Name();
    s.SessionID = "history";
    s.Project = project;
    s.Base = kBaseProject;
    s.BaseDir = project;
    sessions.push_back(std::move(s));
    return sessions;
  }

  std::string Name() const override { return "aider"; }
};

}  // namespace

const std::array<std::string_view, 2>& aiderHistoryFiles() {
  static constexpr std::array<std::string_view, 2> files{".aider.chat.history.md",
                                                         ".aider.input.history"};
  return files;
}

const Detector& aiderDetector() {
  static const AiderDetector detector;
  return detector;
}

}  // namespace kavel::agents
