// Cursor CLI: chats/<MD5 of the project path>/<chat>/... in its configuration directory
// ($CURSOR_CONFIG_DIR, else $XDG_CONFIG_HOME/cursor, else .cursor; older versions always
// used .cursor); each chat directory is one
// session of every regular file below it (current versions keep the chat's store.db there,
// with its -wal and -shm files). Current versions also write the chat's transcript to
// .cursor/projects/<flattened project path>/agent-transcripts/<chat>/<chat>.jsonl, which
// travels with the chat.

#include <sqlite3.h>

#include <map>
#include <memory>
#include <set>
#include <unordered_map>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

// How long a read of a chat's database waits for a writer that holds it.
constexpr int kBusyTimeoutMs = 200;
// Directories listed at most while turning one flattened project name back into a path.
constexpr int kResolveListings = 2000;

struct DbClose {
  void operator()(sqlite3* db) const { sqlite3_close_v2(db); }
};
struct StmtFinalize {
  void operator()(sqlite3_stmt* st) const { sqlite3_finalize(st); }
};

// The path as an SQLite file URI (only what URIs reserve is escaped).
std::string fileURI(std::string_view path, std::string_view query) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out = "file:";
  for (unsigned char c : path) {
    if (c == '%' || c == '?' || c == '#' || c < 0x21 || c >= 0x7f) {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    } else {
      out += static_cast<char>(c);
    }
  }
  out += '?';
  out += query;
  return out;
}

// The chat's name from its store.db: the `meta` row with key "0" holds JSON (hex-encoded in
// current versions) with a `name`. The database is opened read-only; without a -wal file
// beside it nothing is writing, and it is opened as immutable so that no -wal or -shm file
// is created by the read.
std::string chatName(const std::string& chatDir) {
  std::string db = paths::join(chatDir, "store.db");
  if (!fs::isRegular(db)) return {};
  std::string query = fs::exists(db + "-wal") ? "mode=ro" : "mode=ro&immutable=1";
  sqlite3* raw = nullptr;
  int rc = sqlite3_open_v2(fileURI(db, query).c_str(), &raw,
                           SQLITE_OPEN_READONLY | SQLITE_OPEN_URI | SQLITE_OPEN_NOMUTEX, nullptr);
  std::unique_ptr<sqlite3, DbClose> conn(raw);
  if (rc != SQLITE_OK) return {};
  sqlite3_busy_timeout(conn.get(), kBusyTimeoutMs);
  sqlite3_stmt* rawStmt = nullptr;
  if (sqlite3_prepare_v2(conn.get(), "SELECT value FROM meta WHERE key = '0'", -1, &rawStmt,
                         nullptr) != SQLITE_OK) {
    return {};
  }
  std::unique_ptr<sqlite3_stmt, StmtFinalize> stmt(rawStmt);
  if (sqlite3_step(stmt.get()) != SQLITE_ROW) return {};
  const void* bytes = sqlite3_column_blob(stmt.get(), 0);
  int n = sqlite3_column_bytes(stmt.get(), 0);
  if (bytes == nullptr || n <= 0) return {};
  std::string_view value(static_cast<const char*>(bytes), static_cast<size_t>(n));
  std::optional<std::string> decoded = hexDecode(value);
  auto doc = parseJSON(decoded ? std::string_view(*decoded) : value);
  if (!doc) return {};
  const std::string* name = stringMember(*doc, "name");
  return name != nullptr ? cleanTitle(*name) : std::string();
}

// The first prompt of a transcript: the user's text is wrapped in <user_query>.
std::string transcriptTitle(const std::string& path) {
  constexpr std::string_view kOpen = "<user_query>", kClose = "</user_query>";
  std::string title;
  // Best effort: a transcript that cannot be read has no title.
  (void)scanJSONLines(path, kHeadLines, [&](const nlohmann::json& rec) {
    const std::string* role = stringMember(rec, "role");
    const nlohmann::json* message = objectMember(rec, "message");
    if (role == nullptr || *role != "user" || message == nullptr) return true;
    auto content = message->find("content");
    if (content == message->end()) return true;
    std::vector<std::string> texts;
    if (content->is_string()) texts.push_back(content->get<std::string>());
    if (content->is_array()) {
      for (const auto& part : *content) {
        if (const std::string* t = stringMember(part, "text")) texts.push_back(*t);
      }
    }
    for (const auto& t : texts) {
      size_t open = t.find(kOpen);
      if (open == std::string::npos) continue;
      size_t from = open + kOpen.size();
      size_t close = t.find(kClose, from);
      title = cleanTitle(std::string_view(t).substr(
          from, close == std::string::npos ? std::string::npos : close - from));
      if (!title.empty()) return false;
    }
    return true;
  });
  return title;
}

// One chat's transcript folder (or file) under .cursor/projects.
struct Transcript {
  std::string folder;              // the flattened project name it lies under
  std::vector<std::string> files;  // every regular file of the chat's transcript
  std::string jsonl;               // the transcript itself, or empty
  bool used = false;
};

// Chat id -> its transcript, for the project folders taken (all, or the one of `project`).
std::map<std::string, Transcript> transcripts(const std::string& home, const std::string& project) {
  std::map<std::string, Transcript> out;
  std::string root = paths::join({home, ".cursor", "projects"});
  auto folders = fs::listDir(root);
  if (!folders) return out;
  std::string wanted = project.empty() ? std::string() : CursorProjectsName(project);
  for (const auto& f : *folders) {
    if (f.type != fs::FileType::Directory) continue;
    if (!project.empty() && f.name != wanted) continue;
    std::string dir = paths::join({root, f.name, "agent-transcripts"});
    auto entries = fs::listDir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      std::string path = paths::join(dir, e.name);
      if (e.type == fs::FileType::Directory) {
        std::vector<std::string> files = regularFilesUnder(path);
        if (files.empty()) continue;
        Transcript& t = out[e.name];
        t.folder = f.name;
        std::string jsonl = paths::join(path, e.name + ".jsonl");
        if (fs::isRegular(jsonl)) t.jsonl = jsonl;
        for (auto& file : files) t.files.push_back(std::move(file));
      } else if (e.type == fs::FileType::Regular &&
                 (e.name.ends_with(".jsonl") || e.name.ends_with(".txt"))) {
        // Older versions keep the transcript as one file named by the chat.
        std::string id = e.name.substr(0, e.name.rfind('.'));
        if (id.empty()) continue;
        Transcript& t = out[id];
        t.folder = f.name;
        if (t.jsonl.empty() && e.name.ends_with(".jsonl")) t.jsonl = path;
        t.files.push_back(std::move(path));
      }
    }
  }
  return out;
}

// Turns flattened project names back into the existing directories that flatten to them,
// walking down from "/" and listing only directories whose names fit. A name is lossy (a
// "-" may have been "/", "." or "-"), so several paths may come back.
class PathResolver {
 public:
  const std::vector<std::string>& candidates(const std::string& flat) {
    auto [it, added] = cache_.try_emplace(flat);
    if (added) {
      int budget = kResolveListings;
      walk("/", flat, it->second, budget);
    }
    return it->second;
  }

 private:
  void walk(const std::string& dir, std::string_view rest, std::vector<std::string>& out,
            int& budget) {
    if (budget-- <= 0) return;
    auto entries = fs::listDir(dir);
    if (!entries) return;
    for (const auto& e : *entries) {
      std::string name = CursorProjectsName(e.name);
      if (!rest.starts_with(name)) continue;
      if (rest.size() != name.size() && rest[name.size()] != '-') continue;
      std::string path = paths::join(dir, e.name);
      if (!fs::isDir(path)) continue;
      if (rest.size() == name.size()) {
        out.push_back(path);
      } else {
        walk(path, rest.substr(name.size() + 1), out, budget);
      }
    }
  }

  std::unordered_map<std::string, std::vector<std::string>> cache_;
};

class CursorDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::string hash = project.empty() ? std::string() : CursorProjectHash(project);
    std::map<std::string, Transcript> byChat = transcripts(home, project);
    PathResolver resolver;

    // Current versions keep their chats in the configuration directory, older ones in
    // .cursor; a chat found in the first is not taken again from the second.
    std::vector<std::string> roots = {paths::join(CursorConfigDir(home), "chats")};
    if (std::string legacy = paths::join({home, std::string(kCursorHomeName), "chats"});
        legacy != roots.front()) {
      roots.push_back(std::move(legacy));
    }
    std::set<std::string> seen;
    std::vector<LocalSession> sessions;
    for (const auto& root : roots) {
      auto dirs = fs::listDir(root);
      if (!dirs && !dirs.error().is(ErrorKind::NotFound)) return std::unexpected(dirs.error());
      chatsUnder(root, dirs ? *dirs : std::vector<fs::DirEntry>{}, home, project, hash, byChat,
                 resolver, seen, sessions);
    }
    // Transcripts whose chat folder is gone stand alone; their project is the one existing
    // path that fits the folder name, if just one does.
    for (auto& [id, t] : byChat) {
      if (t.used) continue;
      LocalSession s = newSession(home, project, id);
      s.Files = std::move(t.files);
      if (!t.jsonl.empty()) s.Title = transcriptTitle(t.jsonl);
      if (project.empty()) {
        const auto& found = resolver.candidates(t.folder);
        if (found.size() == 1) s.Project = found.front();
      }
      s.ModTime = newestMtime(s.Files);
      sessions.push_back(std::move(s));
    }
    return sessions;
  }

  std::string Name() const override { return "cursor"; }

 private:
  // The sessions of the chats below one chats directory, each with its transcript when
  // there is one.
  void chatsUnder(const std::string& root, const std::vector<fs::DirEntry>& dirs,
                  const std::string& home, const std::string& project, const std::string& hash,
                  std::map<std::string, Transcript>& byChat, PathResolver& resolver,
                  std::set<std::string>& seen, std::vector<LocalSession>& sessions) const {
    for (const auto& dir : dirs) {
      if (dir.type != fs::FileType::Directory) continue;
      if (!hash.empty() && dir.name != hash) continue;
      std::string dirPath = paths::join(root, dir.name);
      auto chats = fs::listDir(dirPath);
      if (!chats) continue;
      for (const auto& chat : *chats) {
        if (chat.type != fs::FileType::Directory || seen.contains(chat.name)) continue;
        std::string chatDir = paths::join(dirPath, chat.name);
        LocalSession s = newSession(home, project, chat.name);
        s.Files = regularFilesUnder(chatDir);
        if (s.Files.empty()) continue;
        s.Title = chatName(chatDir);
        if (auto t = byChat.find(chat.name); t != byChat.end()) {
          t->second.used = true;
          for (const auto& f : t->second.files) s.Files.push_back(f);
          if (s.Title.empty() && !t->second.jsonl.empty()) {
            s.Title = transcriptTitle(t->second.jsonl);
          }
          // The transcript folder names the project up to a lossy flattening; the chat
          // folder's digest tells which of the paths that fit it is.
          if (project.empty()) {
            for (const auto& p : resolver.candidates(t->second.folder)) {
              if (CursorProjectHash(p) == dir.name) s.Project = p;
            }
          }
        }
        s.ModTime = newestMtime(s.Files);
        seen.insert(chat.name);
        sessions.push_back(std::move(s));
      }
    }
  }

  LocalSession newSession(const std::string& home, const std::string& project,
                          std::string id) const {
    LocalSession s;
    s.Agent = Name();
    s.SessionID = std::move(id);
    s.Project = project;
    s.Base = kBaseHome;
    s.BaseDir = home;
    return s;
  }
};

}  // namespace

const Detector& cursorDetector() {
  static const CursorDetector detector;
  return detector;
}

}  // namespace kavel::agents
