// Claude Code: one JSON-lines transcript per session in .claude/projects/<munged project>/,
// plus, when present, the session's own folder beside it (sub-agent transcripts, workflows,
// large tool outputs), older sub-agent transcripts agent-*.jsonl in the project folder, the
// to-do lists in the shared directory .claude/todos/ and the rewind backups in
// .claude/file-history/<session id>/.

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <unordered_set>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kTranscriptExt = ".jsonl";
constexpr std::string_view kTodoExt = ".json";
// Sub-agent transcripts of older versions lie beside their parent's under this prefix.
constexpr std::string_view kSidechainPrefix = "agent-";

struct TranscriptHead {
  std::string cwd;
  std::string title;
  // The parent session of a sub-agent transcript: the `sessionId` of its first record
  // marked `isSidechain`.
  std::string sidechainOf;
  Time modTime = kZeroTime;
  std::optional<uint64_t> size;  // none when the file could not be opened
};

struct SummaryRecord {
  std::string text;
  std::optional<std::string> leafUuid;
};

// Whether a summary describes this transcript: its leaf record is one of the file's own.
// Summaries of the session a conversation was resumed from are copied to the top of the
// new transcript and name a record of the other file. A summary without a leaf reference
// is taken at its word.
bool summaryBelongs(const SummaryRecord& s, const std::unordered_set<std::string>& headUuids,
                    const std::string& path) {
  if (!s.leafUuid) return true;
  if (s.leafUuid->empty()) return false;
  if (headUuids.contains(*s.leafUuid)) return true;
  return fileContains(path, "\"uuid\":\"" + *s.leafUuid + "\"");
}

// Reads the working directory and a title from the head of a transcript: a summary of this
// session wins over the first prompt a person typed.
TranscriptHead scanClaudeTranscript(const std::string& path) {
  TranscriptHead head;
  std::string prompt;
  std::vector<SummaryRecord> summaries;
  std::unordered_set<std::string> uuids;
  bool first = true;
  uint64_t size = 0;
  auto opened = scanJSONLines(
      path, kHeadLines,
      [&](const nlohmann::json& rec) {
        if (first) {
          first = false;
          auto side = rec.find("isSidechain");
          if (side != rec.end() && side->is_boolean() && side->get<bool>()) {
            if (const std::string* v = stringMember(rec, "sessionId")) head.sidechainOf = *v;
          }
        }
        if (const std::string* v = stringMember(rec, "uuid")) uuids.insert(*v);
        if (head.cwd.empty()) {
          if (const std::string* v = stringMember(rec, "cwd")) head.cwd = *v;
        }
        const std::string* type = stringMember(rec, "type");
        if (type != nullptr && *type == "summary") {
          if (const std::string* v = stringMember(rec, "summary"); v != nullptr && !v->empty()) {
            SummaryRecord s{*v, std::nullopt};
            if (auto leaf = rec.find("leafUuid"); leaf != rec.end()) {
              s.leafUuid = leaf->is_string() ? leaf->get<std::string>() : std::string();
            }
            summaries.push_back(std::move(s));
          }
        } else if (type != nullptr && *type == "user" && prompt.empty()) {
          if (const nlohmann::json* message = objectMember(rec, "message")) {
            auto content = message->find("content");
            prompt = contentTitle(content != message->end() ? &*content : nullptr);
          }
        }
        if (head.cwd.empty()) return true;
        // A summary of this very session needs no prompt; one that may describe another
        // session cannot be told apart until the prompt is known too.
        if (!prompt.empty()) return false;
        return summaries.empty() || summaries.front().leafUuid.has_value();
      },
      &head.modTime, &size);
  if (opened) head.size = size;
  std::string summary;
  for (const auto& s : summaries) {
    if (summaryBelongs(s, uuids, path)) {
      summary = s.text;
      break;
    }
  }
  head.title = cleanTitle(summary.empty() ? prompt : summary);
  return head;
}

// The names of one directory's subdirectories, listed at most once per detection.
class SubdirIndex {
 public:
  explicit SubdirIndex(std::string dir) : dir_(std::move(dir)) {}

  // Every regular file below dir/name when such a subdirectory exists (not a link).
  std::vector<std::string> filesOf(const std::string& name) {
    load();
    if (!names_.contains(name)) return {};
    return regularFilesUnder(paths::join(dir_, name));
  }

 private:
  void load() {
    if (loaded_) return;
    loaded_ = true;
    auto entries = fs::listDir(dir_);
    if (!entries) return;
    for (auto& e : *entries) {
      if (e.type == fs::FileType::Directory) names_.insert(std::move(e.name));
    }
  }

  std::string dir_;
  bool loaded_ = false;
  std::set<std::string> names_;
};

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
  // One session of the transcript at `transcript`, with the to-do files of its id.
  LocalSession newSession(const std::string& home, const std::string& project, std::string id,
                          std::string transcript, TranscriptHead head, TodoIndex& todos) const {
    LocalSession s;
    s.Agent = Name();
    s.SessionID = std::move(id);
    s.Project = head.cwd.empty() ? project : std::move(head.cwd);
    s.Title = std::move(head.title);
    s.Base = kBaseHome;
    s.BaseDir = home;
    s.Files.push_back(std::move(transcript));
    std::vector<std::string> todoFiles = todos.filesOf(s.SessionID);
    s.ModTime = std::max(head.modTime, newestMtime(todoFiles));
    for (auto& todo : todoFiles) s.Files.push_back(std::move(todo));
    return s;
  }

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
    SubdirIndex fileHistory(paths::join({home, ".claude", "file-history"}));
    std::vector<LocalSession> sessions;
    for (const auto& dir : *dirs) {
      if (dir.type != fs::FileType::Directory) continue;
      if (munged && dir.name != *munged) continue;
      std::string dirPath = paths::join(root, dir.name);
      auto entries = fs::listDir(dirPath);
      if (!entries) continue;
      std::set<std::string> subdirs;
      for (const auto& e : *entries) {
        if (e.type == fs::FileType::Directory) subdirs.insert(e.name);
      }

      const size_t firstOfDir = sessions.size();
      std::map<std::string, size_t> byID;  // session id -> index in sessions
      // Sub-agent transcripts of older versions, by parent id, in lexical order.
      std::map<std::string, std::vector<std::pair<std::string, TranscriptHead>>> sidechains;
      for (const auto& e : *entries) {
        if (e.type == fs::FileType::Directory) continue;
        if (e.name.size() < kTranscriptExt.size() + 1 || !e.name.ends_with(kTranscriptExt)) {
          continue;
        }
        std::string id = e.name.substr(0, e.name.size() - kTranscriptExt.size());
        std::string transcript = paths::join(dirPath, e.name);
        TranscriptHead head = scanClaudeTranscript(transcript);
        // An empty transcript is a session that never started.
        if (head.size && *head.size == 0) continue;
        if (id.starts_with(kSidechainPrefix) && !head.sidechainOf.empty() &&
            head.sidechainOf != id) {
          sidechains[head.sidechainOf].emplace_back(std::move(transcript), std::move(head));
          continue;
        }
        byID[id] = sessions.size();
        sessions.push_back(newSession(home, project, std::move(id), std::move(transcript),
                                      std::move(head), todos));
      }
      for (auto& [parent, files] : sidechains) {
        auto it = byID.find(parent);
        for (auto& [path, head] : files) {
          if (it == byID.end()) {
            // Without its parent here a sub-agent transcript stands alone rather than be lost.
            std::string name = paths::base(path);
            sessions.push_back(newSession(home, project,
                                          name.substr(0, name.size() - kTranscriptExt.size()),
                                          std::move(path), std::move(head), todos));
            continue;
          }
          LocalSession& s = sessions[it->second];
          s.ModTime = std::max(s.ModTime, head.modTime);
          s.Files.push_back(std::move(path));
        }
      }
      for (size_t i = firstOfDir; i < sessions.size(); ++i) {
        LocalSession& s = sessions[i];
        std::vector<std::string> extra;
        if (subdirs.contains(s.SessionID))
          extra = regularFilesUnder(paths::join(dirPath, s.SessionID));
        for (auto& f : fileHistory.filesOf(s.SessionID)) extra.push_back(std::move(f));
        if (extra.empty()) continue;
        s.ModTime = std::max(s.ModTime, newestMtime(extra));
        for (auto& f : extra) s.Files.push_back(std::move(f));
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
