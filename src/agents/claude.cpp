// Claude Code: one JSON-lines transcript per session in .claude/projects/<munged project>/,
// plus the session's to-do lists in the shared directory .claude/todos/.

#include <algorithm>
#include <optional>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";
constexpr std::string_view kTodoExt = ".json";

struct TranscriptHead {
  std::string cwd;
  std::string title;
  Time modTime = kZeroTime;
};

// Reads the working directory and a title from the head of a transcript: a "summary"
// record's text wins over the first prompt a person typed.
TranscriptHead scanClaudeTranscript(const std::string& path) {
  std::string cwd, summary, prompt;
  Time modTime = kZeroTime;
  (void)scanJSONLines(
      path, kHeadLines,
      [&](const nlohmann::json& rec) {
        if (cwd.empty()) {
          if (const std::string* v = stringMember(rec, "cwd")) cwd = *v;
        }
        const std::string* type = stringMember(rec, "type");
        if (type != nullptr && *type == "summary") {
          if (summary.empty()) {
            if (const std::string* v = stringMember(rec, "summary")) summary = *v;
          }
        } else if (type != nullptr && *type == "user" && prompt.empty()) {
          if (const nlohmann::json* message = objectMember(rec, "message")) {
            auto content = message->find("content");
            prompt = cleanTitle(contentText(content != message->end() ? &*content : nullptr));
          }
        }
        if (cwd.empty()) return true;
        return summary.empty() && prompt.empty();
      },
      &modTime);
  return {std::move(cwd), cleanTitle(summary.empty() ? prompt : summary), modTime};
}

// The shared to-do directory, listed at most once per detection however many sessions ask.
class TodoIndex {
 public:
  explicit TodoIndex(std::string dir) : dir_(std::move(dir)) {}

  // The to-do files of a session: names that begin with the session id and end in ".json",
  // in lexical order. The id is taken literally, never as a pattern.
  std::vector<std::string> filesOf(std::string_view id) {
    load();
    std::vector<std::string> out;
    auto it = std::lower_bound(names_.begin(), names_.end(), id);
    for (; it != names_.end() && std::string_view(*it).starts_with(id); ++it) {
      if (it->size() >= id.size() + kTodoExt.size() && it->ends_with(kTodoExt)) {
        out.push_back(paths::join(dir_, *it));
      }
    }
    return out;
  }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    auto entries = fs::listDir(dir_);
    if (!entries) return;
    for (auto& e : *entries) {
      if (e.type != fs::FileType::Directory) names_.push_back(std::move(e.name));
    }
  }

  std::string dir_;
  bool loaded_ = false;
  std::vector<std::string> names_;  // sorted, as listDir returns them
};

class ClaudeDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::string root = paths::join({home, ".claude", "projects"});
    auto dirs = fs::listDir(root);
    if (!dirs) {
      if (dirs.error().is(ErrorKind::NotFound)) return std::vector<LocalSession>{};
      return std::unexpected(dirs.error());
    }
    std::optional<std::string> munged;
    if (!project.empty()) munged = MungeClaudePath(project);

    TodoIndex todos(paths::join({home, ".claude", "todos"}));
    std::vector<LocalSession> sessions;
    for (const auto& dir : *dirs) {
      if (dir.type != fs::FileType::Directory) continue;
      if (munged && dir.name != *munged) continue;
      std::string dirPath = paths::join(root, dir.name);
      auto entries = fs::listDir(dirPath);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (e.type == fs::FileType::Directory) continue;
        if (e.name.size() < kTranscriptExt.size() + 1 || !e.name.ends_with(kTranscriptExt)) {
          continue;
        }
        LocalSession s;
        s.Agent = Name();
        s.SessionID = e.name.substr(0, e.name.size() - kTranscriptExt.size());
        std::string transcript = paths::join(dirPath, e.name);
        TranscriptHead head = scanClaudeTranscript(transcript);
        s.Project = head.cwd.empty() ? project : std::move(head.cwd);
        s.Title = std::move(head.title);
        s.Base = kBaseHome;
        s.BaseDir = home;
        s.Files.push_back(std::move(transcript));
        std::vector<std::string> todoFiles = todos.filesOf(s.SessionID);
        s.ModTime = std::max(head.modTime, newestMtime(todoFiles));
        for (auto& todo : todoFiles) s.Files.push_back(std::move(todo));
        sessions.push_back(std::move(s));
      }
    }
    return sessions;
  }

  std::string Name() const override { return "claude"; }
};

}  // namespace

const Detector& claudeDetector() {
  static const ClaudeDetector detector;
  return detector;
}

}  // namespace kavel::agents
