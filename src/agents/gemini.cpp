// Gemini CLI: one directory per project under tmp/ of its home (.gemini, below
// $GEMINI_CLI_HOME when that is set); everything in it is the project's
// one session. Older versions name the directory by the SHA-256 of the project path; current
// ones give it a short name (a "slug") and record the project path in its `.project_root`
// file (and the path-to-slug map in .gemini/projects.json). Chats are kept in
// chats/session-*.json (one JSON document) or chats/session-*.jsonl (one record a line).

#include <algorithm>
#include <cctype>
#include <map>
#include <set>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

constexpr size_t kSessionIDLen = 12;
// The project path file of a named project directory; a few hundred bytes at most.
constexpr uint64_t kProjectRootMax = 64 * 1024;
// How much of the end of a JSON-lines chat is read for its summary record, which Gemini CLI
// appends once the chat ends and is a line of a few hundred bytes.
constexpr uint64_t kSummaryTail = 64 * 1024;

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

// The title of one chat message when it is the user's: its `content`, a text or a list of
// parts with `text`. Injected context blocks ("<session_context>...") clean to nothing.
std::string userMessageTitle(const nlohmann::json& message) {
  const std::string* type = stringMember(message, "type");
  if (type == nullptr || *type != "user" || !message.is_object()) return {};
  auto content = message.find("content");
  return contentTitle(content != message.end() ? &*content : nullptr);
}

// The session summary that Gemini CLI appends in a "$set" record once a chat ends (or that
// a header line carries), read from the end of a JSON-lines chat: the last one written wins,
// as it does when Gemini CLI merges its records. Empty when none is there.
std::string chatSummary(const std::string& path) {
  auto file = fs::File::openRead(path);
  if (!file) return {};
  const uint64_t start = file->size() > kSummaryTail ? file->size() - kSummaryTail : 0;
  std::string tail(static_cast<size_t>(file->size() - start), '\0');
  auto n = file->readAt(tail.data(), tail.size(), start);
  if (!n) return {};
  tail.resize(*n);
  std::string_view rest = tail;
  // A tail that starts inside a line begins with the end of that line, not a record.
  if (start > 0) {
    size_t nl = rest.find('\n');
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  }
  std::string summary;
  while (!rest.empty()) {
    size_t nl = rest.find('\n');
    std::string_view line = rest.substr(0, nl);
    rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
    if (line.find("\"summary\"") == std::string_view::npos) continue;
    (void)visitLine(line, [&](const nlohmann::json& rec) {
      const nlohmann::json* set = objectMember(rec, "$set");
      if (const std::string* text = stringMember(set ? *set : rec, "summary")) {
        if (!text->empty()) summary = *text;
      }
      return true;
    });
  }
  return cleanTitle(summary);
}

// The title of a chat file: its session summary when Gemini CLI wrote one, else its first
// user message that makes a title.
std::string chatTitle(const std::string& path) {
  std::string title;
  if (path.ends_with(".jsonl")) {
    if (std::string summary = chatSummary(path); !summary.empty()) return summary;
    // A header line, then one record per message; "$set" records may carry a batch of
    // messages. The title is best effort: a file that cannot be read has none.
    (void)scanJSONLines(path, kHeadLines, [&](const nlohmann::json& rec) {
      title = userMessageTitle(rec);
      if (auto set = objectMember(rec, "$set"); title.empty() && set != nullptr) {
        if (auto msgs = set->find("messages"); msgs != set->end() && msgs->is_array()) {
          for (const auto& m : *msgs) {
            title = userMessageTitle(m);
            if (!title.empty()) break;
          }
        }
      }
      return title.empty();
    });
    return title;
  }
  auto data = readRegularFile(path, kLineBufferMax);
  if (!data) return {};
  auto doc = parseJSON(*data);
  if (!doc || !doc->is_object()) return {};
  if (const std::string* summary = stringMember(*doc, "summary")) {
    if (std::string t = cleanTitle(*summary); !t.empty()) return t;
  }
  auto msgs = doc->find("messages");
  if (msgs == doc->end() || !msgs->is_array()) return {};
  for (const auto& m : *msgs) {
    title = userMessageTitle(m);
    if (!title.empty()) return title;
  }
  return {};
}

// The first user message of the directory's chats, oldest chat first (the names carry the
// start time).
std::string chatsTitle(const std::string& dir) {
  auto entries = fs::listDir(paths::join(dir, "chats"));
  if (!entries) return {};
  for (const auto& e : *entries) {
    if (e.type != fs::FileType::Regular || !e.name.starts_with("session-")) continue;
    if (!e.name.ends_with(".json") && !e.name.ends_with(".jsonl")) continue;
    std::string title = chatTitle(paths::join({dir, "chats", e.name}));
    if (!title.empty()) return title;
  }
  return {};
}

bool isProjectHash(std::string_view name) {
  if (name.size() != 64) return false;
  for (char c : name) {
    if (!std::isdigit(static_cast<unsigned char>(c)) && (c < 'a' || c > 'f')) return false;
  }
  return true;
}

}  // namespace

std::string GeminiProjectRoot(const std::string& dir) {
  auto data = readRegularFile(paths::join(dir, ".project_root"), kProjectRootMax);
  if (!data) return {};
  std::string root = trimSpace(*data);
  if (!paths::isAbs(root)) return {};
  return paths::clean(root);
}

void placeGeminiHashFolders(const std::string& project, const std::vector<std::string>& linkedDirs,
                            std::vector<LocalSession>& sessions) {
  const std::string agent = geminiDetector().Name();
  // The name of the folder under .gemini/tmp holding an unplaced session's files, when it is
  // a hash.
  auto hashFolderOf = [&](const LocalSession& s) -> std::string_view {
    if (s.Agent != agent || !s.Project.empty() || s.Files.empty()) return {};
    const std::string root = paths::join(GeminiHome(s.BaseDir), "tmp") + "/";
    std::string_view file = s.Files.front();
    if (!file.starts_with(root)) return {};
    std::string_view name = file.substr(root.size());
    name = name.substr(0, name.find('/'));
    return isProjectHash(name) ? name : std::string_view();
  };
  if (std::none_of(sessions.begin(), sessions.end(),
                   [&](const LocalSession& s) { return !hashFolderOf(s).empty(); })) {
    return;
  }
  std::set<std::string> known;
  if (!project.empty()) known.insert(project);
  for (const auto& dir : linkedDirs) {
    if (paths::isAbs(dir)) known.insert(paths::clean(dir));
  }
  for (const auto& s : sessions) {
    if (!s.Project.empty()) known.insert(s.Project);
  }
  std::map<std::string, std::string, std::less<>> byHash;
  for (const auto& dir : known) byHash.emplace(GeminiProjectHash(dir), dir);
  for (auto& s : sessions) {
    std::string_view name = hashFolderOf(s);
    if (name.empty()) continue;
    if (auto it = byHash.find(name); it != byHash.end()) s.Project = it->second;
  }
}

namespace {

class GeminiDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::string root = paths::join(GeminiHome(home), "tmp");
    auto dirs = fs::listDir(root);
    if (!dirs) {
      if (dirs.error().is(ErrorKind::NotFound)) return std::vector<LocalSession>{};
      return std::unexpected(dirs.error());
    }
    std::string hash = project.empty() ? std::string() : GeminiProjectHash(project);

    std::vector<LocalSession> sessions;
    for (const auto& dir : *dirs) {
      if (dir.type != fs::FileType::Directory) continue;
      std::string dirPath = paths::join(root, dir.name);
      const bool hashed = isProjectHash(dir.name);
      // A named directory says whose it is; a hash directory says so only when its name
      // is the digest of the path it records.
      std::string recorded = GeminiProjectRoot(dirPath);
      if (hashed && !recorded.empty() && GeminiProjectHash(recorded) != dir.name) recorded.clear();
      if (!project.empty() && dir.name != hash && (hashed || recorded != project)) continue;
      LocalSession s;
      s.Files = regularFilesUnder(dirPath);
      if (s.Files.empty()) continue;
      s.Agent = Name();
      s.SessionID = dir.name.substr(0, kSessionIDLen);
      s.Project = project.empty() ? recorded : project;
      s.Base = kBaseHome;
      s.BaseDir = home;
      std::string logsTitle = geminiTitle(paths::join(dirPath, "logs.json"));
      if (hashed) {
        s.Title = !logsTitle.empty() ? logsTitle : chatsTitle(dirPath);
      } else {
        s.Title = chatsTitle(dirPath);
        if (s.Title.empty()) s.Title = logsTitle;
      }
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
