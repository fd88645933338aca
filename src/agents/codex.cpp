// Codex CLI: JSON-lines transcripts at any depth below .codex/sessions; the session's id
// and working directory are recorded inside the transcript.

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";

struct CodexHead {
  std::string id;
  std::string cwd;
  std::string title;
  Time modTime = kZeroTime;
};

CodexHead scanCodexTranscript(const std::string& path) {
  CodexHead h;
  (void)scanJSONLines(
      path, kHeadLines,
      [&](const nlohmann::json& rec) {
        const nlohmann::json* payload = objectMember(rec, "payload");
        const std::string* type = stringMember(rec, "type");
        if (type != nullptr && *type == "session_meta") {
          if (payload != nullptr) {
            if (const std::string* v = stringMember(*payload, "id")) h.id = *v;
            if (const std::string* v = stringMember(*payload, "cwd")) h.cwd = *v;
          }
        } else if (type != nullptr && *type == "event_msg") {
          if (payload != nullptr && h.title.empty()) {
            const std::string* kind = stringMember(*payload, "type");
            const std::string* message = stringMember(*payload, "message");
            if (kind != nullptr && *kind == "user_message" && message != nullptr) {
              h.title = cleanTitle(*message);
            }
          }
        } else if (type != nullptr && *type == "response_item") {
          if (payload != nullptr && h.title.empty()) {
            const std::string* role = stringMember(*payload, "role");
            if (role != nullptr && *role == "user") {
              auto content = payload->find("content");
              h.title = cleanTitle(contentText(content != payload->end() ? &*content : nullptr));
            }
          }
        }
        // Older transcripts carry the id and working directory on any record.
        if (h.id.empty()) {
          if (const std::string* id = stringMember(rec, "id")) {
            h.id = *id;
            if (const std::string* cwd = stringMember(rec, "cwd")) h.cwd = *cwd;
          }
        }
        return h.id.empty() || h.cwd.empty() || h.title.empty();
      },
      &h.modTime);
  return h;
}

class CodexDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::vector<LocalSession> sessions;
    std::string root = paths::join({home, ".codex", "sessions"});
    fs::walk(root, [&](const std::string& path, const std::string& rel, fs::FileType type) {
      if (type == fs::FileType::Directory || rel.empty()) return fs::WalkAction::Continue;
      std::string_view name = path;
      name.remove_prefix(name.rfind('/') + 1);
      if (!name.ends_with(kTranscriptExt)) return fs::WalkAction::Continue;

      CodexHead head = scanCodexTranscript(path);
      if (!project.empty() && head.cwd != project) return fs::WalkAction::Continue;
      LocalSession s;
      s.Agent = Name();
      if (!head.id.empty()) {
        s.SessionID = std::move(head.id);
      } else if (std::string_view uuid = findUUID(name); !uuid.empty()) {
        s.SessionID = uuid;
      } else {
        s.SessionID = name.substr(0, name.size() - kTranscriptExt.size());
      }
      // A file named just ".jsonl" with no id inside has nothing to name it by.
      if (s.SessionID.empty()) return fs::WalkAction::Continue;
      s.Project = std::move(head.cwd);
      s.Base = kBaseHome;
      s.BaseDir = home;
      s.Files.push_back(path);
      s.Title = std::move(head.title);
      s.ModTime = head.modTime;
      sessions.push_back(std::move(s));
      return fs::WalkAction::Continue;
    });
    return sessions;
  }

  std::string Name() const override { return "codex"; }
};

}  // namespace

const Detector& codexDetector() {
  static const CodexDetector detector;
  return detector;
}

}  // namespace kavel::agents
