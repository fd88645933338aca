#include "sessionsync/push.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <iterator>
#include <vector>

#include "agents/agents.h"
#include "agents/codex_state.h"
#include "api/records.h"
#include "archive/archive.h"
#include "client/client.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/identity_cache.h"
#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "secrets/mask.h"
#include "secrets/session.h"

namespace kavel::sessionsync {

namespace {

// A temporary archive file that is closed and removed when the push of its session ends,
// however it ends.
class TempArchive {
 public:
  ~TempArchive() {
    file_ = fs::File();
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create() {
    std::string tmpl = paths::join(tempDir(), "kavel-push-XXXXXX.tar.gz");
    constexpr int kSuffix = 7;  // ".tar.gz"
    int fd = ::mkostemps(tmpl.data(), kSuffix, O_CLOEXEC);
    if (fd < 0) return fail(sysError("create temporary archive", tmpl, errno));
    file_ = fs::File(fd, tmpl);
    path_ = std::move(tmpl);
    return {};
  }

  // Closes the file; the path stays until destruction.
  Status close() { return file_.close(); }

  int fd() const { return file_.fd(); }
  const std::string& path() const { return path_; }

 private:
  fs::File file_;
  std::string path_;
};

// A session kept in an agent's database has no file of its own: its export is written into
// a temporary directory under the same name relative to that directory as the session's
// entry has relative to its base, so that Pack names the entry exactly so. The directory
// goes when the push of the session ends.
class StagedExport {
 public:
  ~StagedExport() {
    if (!dir_.empty()) (void)fs::removeAll(dir_);
  }

  Status create(const agents::LocalSession& s) {
    std::string tmpl = paths::join(tempDir(), "kavel-export-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail(sysError("create temporary directory", tmpl, errno));
    }
    dir_ = tmpl;
    auto rel = paths::rel(s.BaseDir, s.Files.at(0));
    if (!rel || !paths::isLocal(*rel)) {
      return fail(ErrorKind::Invalid, "file {} escapes base directory", s.Files.at(0));
    }
    file_ = paths::join(dir_, *rel);
    if (auto st = fs::makeDirs(paths::dir(file_), 0700); !st) return st;
    fs::File out(::open(file_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
                 file_);
    if (!out.isOpen()) return fail(sysError("create", file_, errno));
    auto written = agents::ExportDatabaseSession(
        s, [&](std::string_view chunk) { return out.writeAll(chunk.data(), chunk.size()); });
    // The entry's time is the session's, so an unchanged session packs to the same bytes.
    auto secs = std::chrono::floor<std::chrono::seconds>(s.ModTime.time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    (void)::futimens(out.fd(), times);
    auto closed = out.close();
    if (!written) return fail(written.error());
    return closed;
  }

  const std::string& dir() const { return dir_; }
  const std::string& file() const { return file_; }

 private:
  std::string dir_;
  std::string file_;
};

// A Codex CLI session is packed from a temporary directory that holds, under the names the
// files have below .codex/, symbolic links to them (packing and masking read through links),
// and the thread's row of Codex's state database as one small file below the database's own
// name. The names stay those of the default home when CODEX_HOME moves Codex's home, so the
// files restore where Codex looks on any machine. The directory goes when the push ends.
class CodexStaging {
 public:
  ~CodexStaging() {
    if (!dir_.empty()) (void)fs::removeAll(dir_);
  }

  // False when the session is packed as it lies (not Codex's, or in the default home with
  // no row worth carrying).
  Result<bool> create(const agents::LocalSession& s) {
    if (s.Agent != "codex" || s.Base != agents::kBaseHome) return false;
    const std::string codexHome = agents::CodexHome(s.BaseDir);
    const std::string name(agents::kCodexHomeName);
    const bool moved = codexHome != paths::join(s.BaseDir, name);
    // The row is an extra the rollout does without: a database that cannot be read now
    // leaves it out of this push rather than holding the session back.
    std::optional<agents::CodexThreadRecord> record;
    if (auto read = agents::ReadCodexThread(s.BaseDir, s.SessionID)) record = std::move(*read);
    if (!moved && !record) return false;
    std::string tmpl = paths::join(tempDir(), "kavel-codex-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail(sysError("create temporary directory", tmpl, errno));
    }
    dir_ = tmpl;
    for (const std::string& f : s.Files) {
      auto rel = paths::rel(codexHome, f);
      if (!rel || !paths::isLocal(*rel) || *rel == ".") {
        return fail(ErrorKind::Invalid, "file {} is outside the Codex home {}", f, codexHome);
      }
      std::string link = paths::join({dir_, name, *rel});
      if (auto st = fs::makeDirs(paths::dir(link), 0700); !st) return fail(st.error());
      if (::symlink(f.c_str(), link.c_str()) != 0) return fail(sysError("link", link, errno));
      files_.push_back(std::move(link));
    }
    if (record) {
      std::string entry = paths::join(dir_, agents::CodexThreadEntry(s.SessionID));
      if (auto st = fs::makeDirs(paths::dir(entry), 0700); !st) return fail(st.error());
      fs::File out(
          ::open(entry.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600), entry);
      if (!out.isOpen()) return fail(sysError("create", entry, errno));
      std::string text = agents::EncodeCodexThread(s.SessionID, *record);
      if (auto st = out.writeAll(text.data(), text.size()); !st) return fail(st.error());
      // The entry's time is the session's, so an unchanged session packs to the same bytes.
      auto secs = std::chrono::floor<std::chrono::seconds>(s.ModTime.time_since_epoch());
      struct timespec times[2];
      times[0].tv_sec = times[1].tv_sec = secs.count();
      times[0].tv_nsec = times[1].tv_nsec = 0;
      (void)::futimens(out.fd(), times);
      if (auto st = out.close(); !st) return fail(st.error());
      files_.push_back(std::move(entry));
    }
    return true;
  }

  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// A session of another agent whose folder an environment variable moves away from its place
// under home (PI_CODING_AGENT_DIR, QWEN_RUNTIME_DIR, ...): as for Codex CLI above, its files
// are packed from a temporary directory of symbolic links named as they would be in that
// place, so that they restore where the agent looks on any machine.
class MovedHomeNames {
 public:
  ~MovedHomeNames() {
    if (!dir_.empty()) (void)fs::removeAll(dir_);
  }

  // False when the session needs no renaming (its agent's folder is where it is by default).
  Result<bool> create(const agents::LocalSession& s) {
    if (s.Agent == "codex" || s.Base != agents::kBaseHome) return false;
    auto movable = agents::MovableHomeOf(s.Agent, s.BaseDir);
    if (!movable || movable->dir == paths::join(s.BaseDir, movable->name)) return false;
    std::string tmpl = paths::join(tempDir(), "kavel-home-XXXXXX");
    if (::mkdtemp(tmpl.data()) == nullptr) {
      return fail(sysError("create temporary directory", tmpl, errno));
    }
    dir_ = tmpl;
    for (const std::string& f : s.Files) {
      auto rel = paths::rel(movable->dir, f);
      if (!rel || !paths::isLocal(*rel) || *rel == ".") {
        return fail(ErrorKind::Invalid, "file {} is outside the {} folder {}", f, s.Agent,
                    movable->dir);
      }
      std::string link = paths::join({dir_, movable->name, *rel});
      if (auto st = fs::makeDirs(paths::dir(link), 0700); !st) return fail(st.error());
      if (::symlink(f.c_str(), link.c_str()) != 0) return fail(sysError("link", link, errno));
      files_.push_back(std::move(link));
    }
    return true;
  }

  const std::string& dir() const { return dir_; }
  const std::vector<std::string>& files() const { return files_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
};

// The entry names of a home-based session's files that lie in an agent home its user moved
// (CLAUDE_CONFIG_DIR, ...): below the home's default name, so that they land in the agent's
// home on whichever machine restores them.
Result<archive::EntryNames> movedEntryNames(const agents::LocalSession& s) {
  archive::EntryNames names;
  if (s.Base != agents::kBaseHome || agents::MovedStorageOf(s.Agent, s.BaseDir).empty()) {
    return names;
  }
  for (const auto& f : s.Files) {
    auto name = agents::ArchiveNameOf(s.Agent, s.BaseDir, f);
    if (!name) return fail(name.error());
    auto rel = paths::rel(s.BaseDir, f);
    if (!rel || *rel != *name) names.emplace(f, std::move(*name));
  }
  return names;
}

// Packs the files, masked when masking is on (see PackSession).
Result<int> packMasked(const archive::Sink& sink, const std::string& base,
                       const std::vector<std::string>& files, const agents::LocalSession& s,
                       const secrets::Masker* masker, MaskReport* report) {
  auto names = movedEntryNames(s);
  if (!names) return fail(names.error());
  if (masker == nullptr || !masker->enabled()) {
    return archive::Pack(sink, base, files, archive::Substitutes{}, *names);
  }
  secrets::SessionMask mask;
  if (auto st = mask.Prepare(files, base, *masker); !st) {
    return wrapErr(st.error(), "mask credentials");
  }
  if (report) {
    report->masked += mask.masked();
    report->heldBack.insert(report->heldBack.end(), mask.heldBack().begin(), mask.heldBack().end());
  }
  if (mask.files().empty()) {
    return fail(ErrorKind::Invalid,
                "every file of {} session {} holds a credential that cannot be masked without "
                "breaking the file; nothing was sent",
                s.Agent, shortID(s.SessionID));
  }
  return archive::Pack(sink, base, mask.files(), mask.substitutes(), *names);
}

}  // namespace

Result<int> PackSession(const archive::Sink& sink, const agents::LocalSession& s,
                        const secrets::Masker* masker, MaskReport* report) {
  if (s.Database.empty()) {
    CodexStaging staged;
    auto made = staged.create(s);
    if (!made) return fail(made.error());
    if (*made) return packMasked(sink, staged.dir(), staged.files(), s, masker, report);
    MovedHomeNames renamed;
    auto moved = renamed.create(s);
    if (!moved) return fail(moved.error());
    if (*moved) return packMasked(sink, renamed.dir(), renamed.files(), s, masker, report);
    return packMasked(sink, s.BaseDir, s.Files, s, masker, report);
  }
  StagedExport staged;
  if (auto st = staged.create(s); !st) return fail(st.error());
  return packMasked(sink, staged.dir(), {staged.file()}, s, masker, report);
}

Result<api::PushResult> PushSession(client::Client& c, const std::string& host,
                                    const agents::LocalSession& s,
                                    gitrepo::IdentityCache* identities,
                                    const secrets::Masker* masker, MaskReport* report) {
  TempArchive tmp;
  if (auto st = tmp.create(); !st) return fail(st.error());

  auto packed = PackSession(archive::Sink::fd(tmp.fd()), s, masker, report);
  auto closed = tmp.close();
  if (!packed) return fail(packed.error());
  if (!closed) return fail(closed.error());

  api::Session meta;
  meta.Key = s.Key(host);
  meta.Agent = s.Agent;
  meta.SessionID = s.SessionID;
  meta.Project = s.Project;
  if (!s.Project.empty()) {
    auto id = identities ? identities->lookup(s.Project) : gitrepo::Identity(s.Project);
    meta.ProjectID = id.ProjectID;
    meta.Repo = id.Repo;
  }
  meta.Host = host;
  meta.Title = s.Title;
  meta.Base = s.Base;
  meta.Files = *packed;
  meta.ModTime = s.ModTime;
  if (masker != nullptr && masker->enabled()) {
    // Everything that leaves the machine is masked, the record's texts as the files are: a
    // first prompt that begins with a key would otherwise become the title on the server.
    for (std::string* text :
         {&meta.Key, &meta.SessionID, &meta.Project, &meta.ProjectID, &meta.Repo, &meta.Title}) {
      size_t n = 0;
      std::string masked = masker->MaskText(*text, &n);
      if (n > 0) {
        *text = std::move(masked);
        if (report) report->masked += n;
      }
    }
  }
  return c.Push(tmp.path(), meta);
}

}  // namespace kavel::sessionsync
