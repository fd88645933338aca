// Gemini CLI: one directory per project under .gemini/tmp, named by the SHA-256 of the
// project path; everything in it is the project's one session, titled by its prompt log.

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

constexpr size_t kSessionIDLen = 12;

// The most recent prompt in logs.json that makes a title.
std::string geminiTitle(const std::string& path) {
  auto data = readRegularFile(path, kLineBufferMax);
  if (!data) return {};
  auto doc = parseJSON(*data);
  if (!doc || !doc->is_array()) return {};
  for (const auto& entry : *doc) {
    if (!entry.is_object() && !entry.is_null()) return {};
  }
  for (auto it = doc->rbegin(); it != doc->rend(); ++it) {
    const std::string* type = stringMember(*it, "type");
    const std::string* message = stringMember(*it, "message");
    if (type == nullptr || *type != "user" || message == nullptr) continue;
    std::string title = cleanTitle(*message);
    if (!title.empty()) return title;
  }
  return {};
}

class GeminiDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::string root = paths::join({home, ".gemini", "tmp"});
    auto dirs = fs::listDir(root);
    if (!dirs) {
      if (dirs.error().is(ErrorKind::NotFound)) return std::vector<LocalSession>{};
      return std::unexpected(dirs.error());
    }
    std::string hash = project.empty() ? std::string() : GeminiProjectHash(project);

    std::vector<LocalSession> sessions;
    for (const auto& dir : *dirs) {
      if (dir.type != fs::FileType::Directory) continue;
      if (!hash.empty() && dir.name != hash) continue;
      std::string dirPath = paths::join(root, dir.name);
      LocalSession s;
      s.Files = regularFilesUnder(dirPath);
      if (s.Files.empty()) continue;
      s.Agent = Name();
      s.SessionID = dir.name.substr(0, kSessionIDLen);
      s.Project = project;
      s.Base = kBaseHome;
      s.BaseDir = home;
      s.Title = geminiTitle(paths::join(dirPath, "logs.json"));
      s.ModTime = newestMtime(s.Files);
      sessions.push_back(std::move(s));
    }
    return sessions;
  }

  std::string Name() const override { return "gemini"; }
};

}  // namespace

const Detector& geminiDetector() {
  static const GeminiDetector detector;
  return detector;
}

}  // namespace kavel::agents
