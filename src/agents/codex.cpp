// Codex CLI: JSON-lines transcripts ("rollouts") at any depth below .codex/sessions and
// directly in .codex/archived_sessions; the session's id and working directory are recorded
// inside the transcript. Rollouts idle for a week are compressed to ".jsonl.zst", and while
// Codex appends to one again both copies exist for a moment: they are one session.

#include <unordered_set>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";
constexpr std::string_view kCompressedExt = ".zst";

// Text that Codex puts into the conversation as user messages ahead of the prompt: the
// project's AGENTS.md and the environment and instruction blocks. Markup blocks clean to
// nothing anyway; the AGENTS.md block begins with a heading.
bool injectedByCodex(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  return text.substr(i).starts_with("# AGENTS.md instructions for ");
}

std::string promptTitle(std::string_view text) {
  return injectedByCodex(text) ? std::string() : cleanTitle(text);
}

struct CodexHead {
  std::string id;
  std::string cwd;
  std::string title;
  Time modTime = kZeroTime;
};

CodexHead scanCodexTranscript(const std::string& path, bool compressed) {
  CodexHead h;
  auto visit = [&](const nlohmann::json& rec) {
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
          h.title = promptTitle(*message);
        }
      }
    } else if (type != nullptr && *type == "response_item") {
      if (payload != nullptr && h.title.empty()) {
        const std::string* role = stringMember(*payload, "role");
        if (role != nullptr && *role == "user") {
          auto content = payload->find("content");
          h.title = promptTitle(contentText(content != payload->end() ? &*content : nullptr));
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
  };
  if (compressed) {
    (void)scanZstdJSONLines(path, kHeadLines, visit, &h.modTime);
  } else {
    (void)scanJSONLines(path, kHeadLines, visit, &h.modTime);
  }
  return h;
}

class CodexDetector : public Detector {
 public:
  // Appends the session of the rollout at path (plain name `name`, without ".zst") unless a
  // project was asked for and the rollout belongs to another.
  void addSession(std::vector<LocalSession>& sessions, const std::string& home,
                  const std::string& project, const std::string& path, std::string_view name,
                  CodexHead head) const {
    if (!project.empty() && head.cwd != project) return;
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
    if (s.SessionID.empty()) return;
    s.Project = std::move(head.cwd);
    s.Base = kBaseHome;
    s.BaseDir = home;
    s.Files.push_back(path);
    s.Title = std::move(head.title);
    s.ModTime = head.modTime;
    sessions.push_back(std::move(s));
  }

  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::vector<LocalSession> sessions;
    // The walk visits a.jsonl before a.jsonl.zst; when both exist the plain copy is the one
    // Codex appends to and stands for the session.
    std::unordered_set<std::string> plainPaths;
    auto visit = [&](const std::string& path, const std::string& rel, fs::FileType type) {
      if (type == fs::FileType::Directory || rel.empty()) return fs::WalkAction::Continue;
      std::string_view name = path;
      name.remove_prefix(name.rfind('/') + 1);
      bool compressed = name.ends_with(kCompressedExt);
      std::string_view plain = name;
      if (compressed) plain.remove_suffix(kCompressedExt.size());
      if (!plain.ends_with(kTranscriptExt)) return fs::WalkAction::Continue;
      if (compressed) {
        if (plainPaths.contains(path.substr(0, path.size() - kCompressedExt.size()))) {
          return fs::WalkAction::Continue;
        }
      } else {
        plainPaths.insert(path);
      }
      addSession(sessions, home, project, path, plain, scanCodexTranscript(path, compressed));
      return fs::WalkAction::Continue;
    };
    fs::walk(paths::join({home, ".codex", "sessions"}), visit);
    // Rollouts archived with `codex archive` lie flat in a sibling directory.
    fs::walk(paths::join({home, ".codex", "archived_sessions"}),
             [&](const std::string& path, const std::string& rel, fs::FileType type) {
               if (type == fs::FileType::Directory && !rel.empty()) return fs::WalkAction::SkipDir;
               return visit(path, rel, type);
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
