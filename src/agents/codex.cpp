// Codex CLI: JSON-lines transcripts ("rollouts") at any depth below sessions/ and directly in
// archived_sessions/ of Codex's home (.codex, or where CODEX_HOME moves it); the session's id and
// working directory are recorded inside the transcript. Rollouts idle for a week are compressed to
// ".jsonl.zst", and while Codex appends to one again both copies exist for a moment: they are one
// session.

#include <unordered_set>

#include "agents/builtin.h"
#include "agents/json_members.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/parallel.h"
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
  std::optional<int64_t> size;  // of a plain rollout that could be opened
};

// The members of one rollout record that discovery looks at. Views live until the next
// record is read.
struct CodexRecord {
  std::optional<std::string_view> type, id, cwd;
  bool hasPayload = false;  // `payload` is an object
  struct {
    std::optional<std::string_view> type, id, cwd, message, role;
    MessageContent content;
  } payload;
};

// Reads the members of the record on a line; none when the line is not one JSON object. The
// content of a payload is read only while a title is wanted.
std::optional<CodexRecord> readCodexRecord(std::string_view line, bool wantTitle) {
  CodexRecord rec;
  auto payloadMember = [&](std::string_view key, od::value& v) {
    auto& p = rec.payload;
    if (key == "type") return readString(v, p.type);
    if (key == "id") return readString(v, p.id);
    if (key == "cwd") return readString(v, p.cwd);
    if (key == "message") return readString(v, p.message);
    if (key == "role") return readString(v, p.role);
    if (key == "content") {
      p.content = MessageContent{};
      return !wantTitle || readContent(v, p.content);
    }
    return true;
  };
  auto member = [&](std::string_view key, od::value& v) {
    if (key == "type") return readString(v, rec.type);
    if (key == "id") return readString(v, rec.id);
    if (key == "cwd") return readString(v, rec.cwd);
    if (key == "payload") {
      od::json_type kind;
      if (v.type().get(kind)) return false;
      rec.hasPayload = kind == od::json_type::object;
      rec.payload = {};
      return forEachMember(v, payloadMember);
    }
    return true;
  };
  if (!forEachMember(line, member, [&] { rec = CodexRecord{}; })) return std::nullopt;
  return rec;
}

CodexHead scanCodexTranscript(const std::string& path, bool compressed) {
  CodexHead h;
  auto visit = [&](std::string_view line) {
    std::optional<CodexRecord> rec = readCodexRecord(line, h.title.empty());
    if (!rec) return true;
    const auto* payload = rec->hasPayload ? &rec->payload : nullptr;
    const auto& type = rec->type;
    if (type && *type == "session_meta") {
      if (payload != nullptr) {
        if (payload->id) h.id = *payload->id;
        if (payload->cwd) h.cwd = *payload->cwd;
      }
    } else if (type && *type == "event_msg") {
      if (payload != nullptr && h.title.empty()) {
        if (payload->type && *payload->type == "user_message" && payload->message) {
          h.title = promptTitle(*payload->message);
        }
      }
    } else if (type && *type == "response_item") {
      if (payload != nullptr && h.title.empty()) {
        if (payload->role && *payload->role == "user") {
          h.title = promptTitle(payload->content.plainText());
        }
      }
    }
    // Older transcripts carry the id and working directory on any record.
    if (h.id.empty() && rec->id) {
      h.id = *rec->id;
      if (rec->cwd) h.cwd = *rec->cwd;
    }
    return h.id.empty() || h.cwd.empty() || h.title.empty();
  };
  if (compressed) {
    // A rollout that cannot be read is listed with what was found before the failure, as an
    // unreadable plain one is.
    (void)scanZstdLines(path, kHeadLines, visit, &h.modTime);
  } else {
    uint64_t size = 0;
    if (scanLines(path, kHeadLines, visit, &h.modTime, &size)) h.size = static_cast<int64_t>(size);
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
    s.Bytes = head.size;
    sessions.push_back(std::move(s));
  }

  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    // The rollouts are listed first and their heads read on a few threads afterwards; the
    // sessions keep the order of the walk.
    struct Rollout {
      std::string path;
      size_t plainLength;  // of the name without ".zst"
      bool compressed;
      CodexHead head;
    };
    std::vector<Rollout> rollouts;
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
      rollouts.push_back(Rollout{path, plain.size(), compressed, {}});
      return fs::WalkAction::Continue;
    };
    const std::string codexHome = CodexHome(home);
    fs::walk(paths::join(codexHome, "sessions"), visit);
    // Rollouts archived with `codex archive` lie flat in a sibling directory.
    fs::walk(paths::join(codexHome, "archived_sessions"),
             [&](const std::string& path, const std::string& rel, fs::FileType type) {
               if (type == fs::FileType::Directory && !rel.empty()) return fs::WalkAction::SkipDir;
               return visit(path, rel, type);
             });
    parallelFor(rollouts.size(), defaultParallelism(), [&](size_t i) {
      rollouts[i].head = scanCodexTranscript(rollouts[i].path, rollouts[i].compressed);
    });
    std::vector<LocalSession> sessions;
    for (auto& r : rollouts) {
      std::string_view name = r.path;
      name.remove_prefix(name.rfind('/') + 1);
      addSession(sessions, home, project, r.path, name.substr(0, r.plainLength), std::move(r.head));
    }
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
