// Claude Code: one JSON-lines transcript per session in projects/<munged project>/ of its
// home (.claude, or where CLAUDE_CONFIG_DIR moves it), plus, when present, the session's own
// folder beside it (sub-agent transcripts with their .meta.json, workflows, large tool
// outputs), older sub-agent transcripts agent-*.jsonl in the project folder, the to-do lists
// in the shared directory todos/ and the rewind backups in file-history/<session id>/.

#include <fcntl.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <span>
#include <unordered_set>

#include "agents/builtin.h"
#include "agents/json_members.h"
#include "agents/scan.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/parallel.h"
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
  // False for a transcript only examined for its time and size: cwd and title are unknown.
  bool read = true;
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

// The members of one transcript record that discovery looks at. Views live until the next
// record is read.
struct ClaudeRecord {
  std::optional<bool> isSidechain;
  std::optional<std::string_view> sessionId, uuid, cwd, type, summary;
  // A `leafUuid` member that is not a string reads as an empty one.
  std::optional<std::string_view> leafUuid;
  bool hasMessage = false;  // `message` is an object
  MessageContent content;   // its `content`, read only while a title is wanted
};

// Reads the members of the record on a line; none when the line is not one JSON object.
// The content of a message is read only when `wantTitle`, and then only for a record that is
// not known by then to be other than a person's (`type` usually comes before `message`).
std::optional<ClaudeRecord> readClaudeRecord(std::string_view line, bool wantTitle) {
  ClaudeRecord rec;
  auto member = [&](std::string_view key, od::value& v) {
    if (key == "isSidechain") return readBool(v, rec.isSidechain);
    if (key == "sessionId") return readString(v, rec.sessionId);
    if (key == "uuid") return readString(v, rec.uuid);
    if (key == "cwd") return readString(v, rec.cwd);
    if (key == "type") return readString(v, rec.type);
    if (key == "summary") return readString(v, rec.summary);
    if (key == "leafUuid") {
      if (!readString(v, rec.leafUuid)) return false;
      if (!rec.leafUuid) rec.leafUuid = std::string_view();
      return true;
    }
    if (key == "message") {
      od::json_type kind;
      if (v.type().get(kind)) return false;
      rec.hasMessage = kind == od::json_type::object;
      rec.content = MessageContent{};
      if (!rec.hasMessage || !wantTitle || (rec.type && *rec.type != "user")) return true;
      return forEachMember(v, [&](std::string_view k, od::value& c) {
        return k != "content" || readContent(c, rec.content);
      });
    }
    return true;
  };
  if (!forEachMember(line, member, [&] { rec = ClaudeRecord{}; })) return std::nullopt;
  return rec;
}

// Reads the working directory and a title from the head of a transcript: a summary of this
// session wins over the first prompt a person typed.
// The transcript is the file `name` of the open directory dirFd (AT_FDCWD: name is its path).
TranscriptHead scanClaudeTranscript(int dirFd, const std::string& name, const std::string& path) {
  TranscriptHead head;
  std::string prompt;
  std::vector<SummaryRecord> summaries;
  std::unordered_set<std::string> uuids;
  bool first = true;
  uint64_t size = 0;
  auto opened = scanLines(
      dirFd, name, path, kHeadLines,
      [&](std::string_view line) {
        std::optional<ClaudeRecord> rec = readClaudeRecord(line, prompt.empty());
        if (!rec) return true;
        if (first) {
          first = false;
          if (rec->isSidechain.value_or(false) && rec->sessionId) {
            head.sidechainOf = *rec->sessionId;
          }
        }
        if (rec->uuid) uuids.emplace(*rec->uuid);
        if (head.cwd.empty() && rec->cwd) head.cwd = *rec->cwd;
        if (rec->type && *rec->type == "summary") {
          if (rec->summary && !rec->summary->empty()) {
            SummaryRecord s{std::string(*rec->summary), std::nullopt};
            if (rec->leafUuid) s.leafUuid = std::string(*rec->leafUuid);
            summaries.push_back(std::move(s));
          }
        } else if (rec->type && *rec->type == "user" && prompt.empty()) {
          if (rec->hasMessage) prompt = rec->content.title();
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

TranscriptHead scanClaudeTranscript(const std::string& path) {
  return scanClaudeTranscript(AT_FDCWD, path, path);
}

// The time and size of a transcript, without reading it. Anything but a regular file with
// content is read all the same: an empty transcript (a session that never started) costs
// nothing to read, and whatever else a link may point to then counts as exactly what reading
// tells, as without.
TranscriptHead examineClaudeTranscript(const std::string& path) {
  auto info = fs::stat(path);
  if (!info || info->type != fs::FileType::Regular || info->size == 0) {
    return scanClaudeTranscript(path);
  }
  TranscriptHead head;
  head.read = false;
  head.modTime = info->modTime;
  head.size = info->size;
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

// Whether Claude Code names the folder of the project at `path` so: as it does now, or as
// versions from before the cut of long names did.
bool namesFolder(std::string_view path, std::string_view folder) {
  return MungeClaudePath(path) == folder || MungeClaudePathWhole(path) == folder ||
         ClaudeChosenFolderName() == folder;
}

// One transcript of a project folder, with what reading or examining it told.
struct Transcript {
  std::string id;
  std::string path;
  TranscriptHead head;
};

// One project folder under projects/: the munged project path, its subdirectories (the
// sessions' own folders) and its transcripts.
struct ProjectDir {
  std::string name;
  std::string path;
  std::set<std::string> subdirs;
  std::vector<Transcript> transcripts;
  // The folder itself, kept open while its transcripts are read (closed when there are too
  // many folders to keep open at once).
  fs::File dir;
};

// Folders kept open at once while their transcripts are read; past this many, the
// transcripts of the others are opened by their whole paths.
constexpr size_t kOpenProjectDirs = 256;

// The project folders under root with their transcripts, only the project's own folder
// when a project is asked for: the name Claude Code gives it, or the uncut name older
// versions gave the folder of a long path.
std::vector<ProjectDir> listProjectDirs(const std::string& root,
                                        const std::vector<fs::DirEntry>& dirs,
                                        const std::string& project) {
  std::set<std::string> wanted;
  if (!project.empty()) {
    wanted = {MungeClaudePath(project), MungeClaudePathWhole(project)};
    // A host's chosen name holds whatever project Claude Code ran in here.
    if (auto chosen = ClaudeChosenFolderName()) wanted.insert(*chosen);
  }
  std::vector<ProjectDir> out;
  for (const auto& dir : dirs) {
    if (dir.type != fs::FileType::Directory) continue;
    if (!project.empty() && !wanted.contains(dir.name)) continue;
    ProjectDir pd{dir.name, paths::join(root, dir.name), {}, {}, {}};
    fs::File opened(::open(pd.path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC), pd.path);
    if (!opened.isOpen()) continue;
    auto entries = fs::listDirFd(opened.fd(), pd.path);
    if (!entries) continue;
    if (out.size() < kOpenProjectDirs) pd.dir = std::move(opened);
    for (const auto& e : *entries) {
      if (e.type == fs::FileType::Directory) {
        pd.subdirs.insert(e.name);
        continue;
      }
      if (e.name.size() < kTranscriptExt.size() + 1 || !e.name.ends_with(kTranscriptExt)) {
        continue;
      }
      pd.transcripts.push_back(Transcript{e.name.substr(0, e.name.size() - kTranscriptExt.size()),
                                          paths::join(pd.path, e.name),
                                          {}});
    }
    out.push_back(std::move(pd));
  }
  return out;
}

// Reads every transcript's head on a few threads (the bulk of the work). With a caller that
// knows sessions, the transcripts are only examined, and read later for the sessions it
// does not know unchanged; the heads of older versions' sub-agent transcripts are always
// read, since they tell which session a transcript belongs to.
void readHeads(std::vector<ProjectDir>& projectDirs, bool examineOnly) {
  struct Item {
    Transcript* transcript;
    int dirFd;
  };
  std::vector<Item> all;
  for (auto& pd : projectDirs) {
    for (auto& t : pd.transcripts) all.push_back({&t, pd.dir.isOpen() ? pd.dir.fd() : -1});
  }
  parallelFor(all.size(), defaultParallelism(), [&](size_t i) {
    Transcript& t = *all[i].transcript;
    if (examineOnly && !t.id.starts_with(kSidechainPrefix)) {
      t.head = examineClaudeTranscript(t.path);
    } else if (all[i].dirFd >= 0) {
      t.head = scanClaudeTranscript(all[i].dirFd, t.id + std::string(kTranscriptExt), t.path);
    } else {
      t.head = scanClaudeTranscript(t.path);
    }
  });
  for (auto& pd : projectDirs) pd.dir = fs::File();
}

// Adds the files of a sub-agent transcript of an older version to its parent session.
void addSidechain(LocalSession& s, std::string path, const TranscriptHead& head) {
  s.ModTime = std::max(s.ModTime, head.modTime);
  if (s.Bytes && head.size) {
    *s.Bytes += static_cast<int64_t>(*head.size);
  } else {
    s.Bytes.reset();
  }
  s.Files.push_back(std::move(path));
}

// Adds to a session the files that travel with it: its own folder beside the transcript
// (sub-agent transcripts and their .meta.json, workflows, large tool outputs) and its rewind
// backups in file-history/<session id>/.
void addSessionFolders(LocalSession& s, const ProjectDir& pd, SubdirIndex& fileHistory) {
  std::vector<std::string> extra;
  if (pd.subdirs.contains(s.SessionID)) {
    extra = regularFilesUnder(paths::join(pd.path, s.SessionID));
  }
  for (auto& f : fileHistory.filesOf(s.SessionID)) extra.push_back(std::move(f));
  if (extra.empty()) return;
  uint64_t extraBytes = 0;
  s.ModTime = std::max(s.ModTime, newestMtime(extra, &extraBytes));
  if (s.Bytes) *s.Bytes += static_cast<int64_t>(extraBytes);
  for (auto& f : extra) s.Files.push_back(std::move(f));
}

class ClaudeDetector : public Detector {
 public:
  Result<std::vector<LocalSession>> Detect(const std::string& home,
                                           const std::string& project) const override {
    return detect(home, project, nullptr);
  }

  Result<std::vector<LocalSession>> DetectKnown(const std::string& home, const std::string& project,
                                                std::vector<std::string>& warnings,
                                                const KnownSessions& known) const override {
    (void)warnings;
    return detect(home, project, &known);
  }

  std::string Name() const override { return "claude"; }

 private:
  // What one detection run shares between its steps.
  struct Run {
    const std::string& home;
    const std::string& project;
    TodoIndex todos;
    SubdirIndex fileHistory;
    std::vector<LocalSession> sessions;
    // Sessions whose transcript was only examined, with the folder it lies in.
    std::vector<std::pair<size_t, std::string_view>> unread;
  };

  // The project folders and their transcripts first, then every transcript's head, then the
  // sessions put together folder by folder in the order a one-threaded walk would give,
  // then the projects of sessions their transcripts did not place.
  Result<std::vector<LocalSession>> detect(const std::string& home, const std::string& project,
                                           const KnownSessions* known) const {
    const std::string claudeHome = ClaudeHome(home);
    const std::string root = paths::join(claudeHome, "projects");
    auto dirs = fs::listDir(root);
    if (!dirs) {
      if (dirs.error().is(ErrorKind::NotFound)) return std::vector<LocalSession>{};
      return std::unexpected(dirs.error());
    }
    std::vector<ProjectDir> projectDirs = listProjectDirs(root, *dirs, project);
    readHeads(projectDirs, known != nullptr);

    Run run{home,
            project,
            TodoIndex(paths::join(claudeHome, "todos")),
            SubdirIndex(paths::join(claudeHome, "file-history")),
            {},
            {}};
    // Where each folder's sessions begin in run.sessions, in folder order.
    std::vector<size_t> folderStarts;
    for (auto& pd : projectDirs) {
      folderStarts.push_back(run.sessions.size());
      assembleFolder(run, pd);
    }
    if (!run.unread.empty()) readUnknown(*known, project, run.unread, run.sessions);
    for (size_t i = 0; i < projectDirs.size(); ++i) {
      const size_t end = i + 1 < folderStarts.size() ? folderStarts[i + 1] : run.sessions.size();
      placeByFolder(projectDirs[i].name, project,
                    std::span(run.sessions).subspan(folderStarts[i], end - folderStarts[i]));
    }
    return std::move(run.sessions);
  }

  // One session of the transcript at `transcript`, with the to-do files of its id.
  LocalSession newSession(Run& run, std::string id, std::string transcript,
                          TranscriptHead head) const {
    LocalSession s;
    s.Agent = Name();
    s.SessionID = std::move(id);
    s.Project = head.cwd.empty() ? run.project : std::move(head.cwd);
    s.Title = std::move(head.title);
    s.Base = kBaseHome;
    s.BaseDir = run.home;
    s.Files.push_back(std::move(transcript));
    std::vector<std::string> todoFiles = run.todos.filesOf(s.SessionID);
    uint64_t todoBytes = 0;
    s.ModTime = std::max(head.modTime, newestMtime(todoFiles, &todoBytes));
    // A transcript that could not be opened may still have a size; the daemon takes it then.
    if (head.size) s.Bytes = static_cast<int64_t>(*head.size + todoBytes);
    for (auto& todo : todoFiles) s.Files.push_back(std::move(todo));
    return s;
  }

  // The sessions of one project folder: one per transcript, the sub-agent transcripts of
  // older versions joined to their parent's, and each session's own files added.
  void assembleFolder(Run& run, ProjectDir& pd) const {
    const size_t first = run.sessions.size();
    std::map<std::string, size_t> byID;  // session id -> index in run.sessions
    // Sub-agent transcripts of older versions, by parent id, in lexical order.
    std::map<std::string, std::vector<std::pair<std::string, TranscriptHead>>> sidechains;
    for (auto& t : pd.transcripts) {
      TranscriptHead& head = t.head;
      // An empty transcript is a session that never started.
      if (head.size && *head.size == 0) continue;
      if (t.id.starts_with(kSidechainPrefix) && !head.sidechainOf.empty() &&
          head.sidechainOf != t.id) {
        sidechains[head.sidechainOf].emplace_back(std::move(t.path), std::move(head));
        continue;
      }
      byID[t.id] = run.sessions.size();
      if (!head.read) run.unread.emplace_back(run.sessions.size(), pd.name);
      run.sessions.push_back(newSession(run, std::move(t.id), std::move(t.path), std::move(head)));
    }
    for (auto& [parent, files] : sidechains) {
      auto it = byID.find(parent);
      for (auto& [path, head] : files) {
        if (it != byID.end()) {
          addSidechain(run.sessions[it->second], std::move(path), head);
          continue;
        }
        // Without its parent here a sub-agent transcript stands alone rather than be lost.
        std::string name = paths::base(path);
        run.sessions.push_back(newSession(run, name.substr(0, name.size() - kTranscriptExt.size()),
                                          std::move(path), std::move(head)));
      }
    }
    for (size_t i = first; i < run.sessions.size(); ++i) {
      addSessionFolders(run.sessions[i], pd, run.fileHistory);
    }
  }

  // Gives the sessions of one transcripts folder that no transcript placed (none of its
  // first lines has a `cwd`: the summary-only transcript of a continued session, one holding
  // only file-history snapshots) the one known project directory whose munged name is the
  // folder's. Known are the projects of the folder's other sessions and the project asked
  // for. When none or several distinct directories fit (two paths may munge alike), such
  // sessions keep what they had.
  static void placeByFolder(std::string_view folder, const std::string& project,
                            std::span<LocalSession> sessions) {
    auto unplaced = [](const LocalSession& s) { return s.Project.empty(); };
    if (std::none_of(sessions.begin(), sessions.end(), unplaced)) return;
    std::set<std::string_view> known;
    if (!project.empty()) known.insert(project);
    for (const auto& s : sessions) {
      if (!s.Project.empty()) known.insert(s.Project);
    }
    std::optional<std::string> dir;
    for (std::string_view k : known) {
      if (!namesFolder(k, folder)) continue;
      if (dir) return;
      dir = std::string(k);
    }
    if (!dir) return;
    for (auto& s : sessions) {
      if (unplaced(s)) s.Project = *dir;
    }
  }

  // Gives the sessions whose transcript was only examined their project: the one the caller
  // knows for the unchanged session, when it is a project whose transcripts go into the
  // folder this one lies in; else, as for any other session, what the transcript's head
  // says, read now.
  static void readUnknown(const KnownSessions& known, const std::string& project,
                          const std::vector<std::pair<size_t, std::string_view>>& unread,
                          std::vector<LocalSession>& sessions) {
    std::vector<size_t> toRead;
    for (const auto& [i, folder] : unread) {
      auto fits = [folder](std::string_view p) { return !p.empty() && namesFolder(p, folder); };
      if (auto p = known.ProjectOf(sessions[i], fits)) {
        sessions[i].Project = std::move(*p);
      } else {
        toRead.push_back(i);
      }
    }
    parallelFor(toRead.size(), defaultParallelism(), [&](size_t j) {
      LocalSession& s = sessions[toRead[j]];
      TranscriptHead head = scanClaudeTranscript(s.Files.front());
      s.Project = head.cwd.empty() ? project : std::move(head.cwd);
      s.Title = std::move(head.title);
      // As for a transcript read in the first place: one that cannot be opened leaves the
      // session's size to be taken by whoever needs it.
      if (!head.size) s.Bytes.reset();
    });
  }
};

}  // namespace

const Detector& claudeDetector() {
  static const ClaudeDetector detector;
  return detector;
}

}  // namespace kavel::agents
