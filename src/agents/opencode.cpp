// opencode: the sessions of opencode.db (opencode 1.2 and later), and those of the storage/
// tree older versions wrote: a small JSON record per session under <data>/storage/session/,
// its messages as files in a per-session message directory and each message's parts under
// storage/part/.

#include <chrono>
#include <cmath>
#include <mutex>
#include <set>

#include "agents/builtin.h"
#include "agents/opencode_db.h"
#include "agents/scan.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

constexpr std::string_view kRecordPrefix = "ses_";
constexpr std::string_view kJSONExt = ".json";
// A session record is a few hundred bytes; no document discovery reads whole may be larger.
constexpr uint64_t kRecordMax = kLineBufferMax;

struct OpencodeSession {
  std::string id;
  std::string title;
  std::string directory;
  double updated = 0;  // milliseconds since the Unix epoch
};

std::optional<OpencodeSession> readOpencodeSession(const std::string& path) {
  auto data = readRegularFile(path, kRecordMax);
  if (!data) return std::nullopt;
  auto doc = parseJSON(*data);
  if (!doc || !doc->is_object()) return std::nullopt;
  OpencodeSession rec;
  if (const std::string* v = stringMember(*doc, "id")) rec.id = *v;
  if (const std::string* v = stringMember(*doc, "title")) rec.title = *v;
  if (const std::string* v = stringMember(*doc, "directory")) rec.directory = *v;
  if (const nlohmann::json* time = objectMember(*doc, "time")) {
    auto it = time->find("updated");
    if (it != time->end() && it->is_number()) rec.updated = it->get<double>();
  }
  return rec;
}

Time fromUnixMillis(double ms) {
  auto whole = static_cast<int64_t>(std::floor(ms));
  return Time(std::chrono::milliseconds(whole));
}

// Each problem with the database is reported once per process: the daemon scans every
// half minute, and a database from an opencode version kavel does not understand stays so
// until one of them is updated.
bool firstTime(const std::string& warning) {
  static std::mutex mu;
  static std::set<std::string, std::less<>> seen;
  std::lock_guard lock(mu);
  return seen.insert(warning).second;
}

class OpencodeDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    std::vector<std::string> warnings;
    return DetectWithWarnings(home, project, warnings);
  }

  // Sessions of opencode.db and of the storage/ tree that older versions wrote (and that
  // opencode 1.2 migrates into the database once). A session in both is reported once,
  // from the database, which is what current opencode reads.
  Result<std::vector<LocalSession>> DetectWithWarnings(
      const std::string& home, const std::string& project,
      std::vector<std::string>& warnings) const override {
    std::vector<LocalSession> sessions = detectStorage(home, project);
    auto fromDatabase = DetectOpencodeDatabase(home, project);
    if (!fromDatabase) {
      std::string w = fmt::format("{}; its sessions are skipped", fromDatabase.error().message());
      if (firstTime(w)) warnings.push_back(std::move(w));
      return sessions;
    }
    std::set<std::string, std::less<>> inDatabase;
    for (const auto& s : *fromDatabase) inDatabase.insert(s.SessionID);
    std::erase_if(sessions,
                  [&](const LocalSession& s) { return inDatabase.contains(s.SessionID); });
    std::move(fromDatabase->begin(), fromDatabase->end(), std::back_inserter(sessions));
    return sessions;
  }

  std::string Name() const override { return "opencode"; }

 private:
  std::vector<LocalSession> detectStorage(const std::string& home,
                                          const std::string& project) const {
    std::vector<LocalSession> sessions;
    std::string storage = paths::join(opencodeDataDir(home), "storage");
    if (!fs::stat(storage)) return sessions;

    fs::walk(paths::join(storage, "session"),
             [&](const std::string& path, const std::string& rel, fs::FileType type) {
               if (type == fs::FileType::Directory || rel.empty()) {
                 return fs::WalkAction::Continue;
               }
               std::string_view name = path;
               name.remove_prefix(name.rfind('/') + 1);
               if (name.starts_with(kRecordPrefix) && name.ends_with(kJSONExt)) {
                 addSession(home, project, storage, path, sessions);
               }
               return fs::WalkAction::Continue;
             });
    return sessions;
  }

  void addSession(const std::string& home, const std::string& project, const std::string& storage,
                  const std::string& recordPath, std::vector<LocalSession>& sessions) const {
    auto rec = readOpencodeSession(recordPath);
    // The id names directories below storage/; a record claiming "../.." would otherwise
    // pull files from anywhere into the session.
    if (!rec || !plainName(rec->id)) return;
    if (!project.empty() && !rec->directory.empty() && rec->directory != project) return;
    auto rel = paths::rel(home, recordPath);
    if (!rel || !paths::isLocal(*rel)) return;

    LocalSession s;
    s.Agent = Name();
    s.SessionID = rec->id;
    s.Project = rec->directory;
    s.Base = kBaseHome;
    s.BaseDir = home;
    s.Title = cleanTitle(rec->title);
    s.Files.push_back(recordPath);
    for (const std::string& msgDir : {paths::join({storage, "message", rec->id}),
                                      paths::join({storage, "session", "message", rec->id})}) {
      auto entries = fs::listDir(msgDir);
      if (!entries) continue;
      for (const auto& e : *entries) {
        if (e.type == fs::FileType::Directory || !e.name.ends_with(kJSONExt)) continue;
        s.Files.push_back(paths::join(msgDir, e.name));
        std::string msg = e.name.substr(0, e.name.size() - kJSONExt.size());
        if (!plainName(msg)) continue;
        for (auto& part : regularFilesUnder(paths::join({storage, "part", msg}))) {
          s.Files.push_back(std::move(part));
        }
      }
    }
    s.ModTime = rec->updated > 0 ? fromUnixMillis(rec->updated) : newestMtime(s.Files);
    sessions.push_back(std::move(s));
  }
};

}  // namespace

bool plainName(std::string_view id) {
  return !id.empty() && id != "." && id != ".." && id.find('/') == std::string_view::npos &&
         id.find('\0') == std::string_view::npos;
}

std::string opencodeDataDir(const std::string& home) {
  std::string xdg = envOr("XDG_DATA_HOME", "");
  if (!xdg.empty()) return paths::join(xdg, "opencode");
  return paths::join({home, ".local", "share", "opencode"});
}

const Detector& opencodeDetector() {
  static const OpencodeDetector detector;
  return detector;
}

}  // namespace kavel::agents
