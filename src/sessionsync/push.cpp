#include "sessionsync/push.h"

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <functional>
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

// What a session's archive holds: its files, and the entries written for the push alone (the
// export of a session kept in an agent's database, the row of a Codex CLI thread), which lie
// in a temporary directory that goes when the push of the session ends. Every entry of a
// home-based session is named as it would be in the agent's home at its default place, even
// where the user moved that home (CODEX_HOME, CLAUDE_CONFIG_DIR, PI_CODING_AGENT_DIR, ...),
// so that the files restore where the agent looks on any machine, and an archive packs to the
// same names whether the home was moved or not.
class SessionEntries {
 public:
  ~SessionEntries() {
    if (!dir_.empty()) (void)fs::removeAll(dir_);
  }

  // The session's own files, named after their places in the agent's default home (see
  // SessionEntryName).
  Status addFiles(const agents::LocalSession& s) {
    const bool renamed =
        s.Base == agents::kBaseHome && (!agents::MovedStorageOf(s.Agent, s.BaseDir).empty() ||
                                        (s.Agent == "claude" && agents::ClaudeChosenFolderName()));
    for (const std::string& f : s.Files) {
      files_.push_back(f);
      if (!renamed) continue;
      auto name = agents::SessionEntryName(s, f);
      if (!name) return fail(name.error());
      auto rel = paths::rel(s.BaseDir, f);
      if (!rel || *rel != *name) names_.emplace(f, std::move(*name));
    }
    return {};
  }

  // An entry named `name` whose content `write` produces. The entry's time is the session's,
  // so that an unchanged session packs to the same bytes.
  Status addWritten(const std::string& name, Time modTime,
                    const std::function<Status(fs::File&)>& write) {
    if (dir_.empty()) {
      std::string tmpl = paths::join(tempDir(), "kavel-push-XXXXXX");
      if (::mkdtemp(tmpl.data()) == nullptr) {
        return fail(sysError("create temporary directory", tmpl, errno));
      }
      dir_ = tmpl;
    }
    std::string path = paths::join(dir_, fmt::format("e{}", files_.size()));
    fs::File out(::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600),
                 path);
    if (!out.isOpen()) return fail(sysError("create", path, errno));
    auto written = write(out);
    auto secs = std::chrono::floor<std::chrono::seconds>(modTime.time_since_epoch());
    struct timespec times[2];
    times[0].tv_sec = times[1].tv_sec = secs.count();
    times[0].tv_nsec = times[1].tv_nsec = 0;
    (void)::futimens(out.fd(), times);
    auto closed = out.close();
    if (!written) return written;
    if (!closed) return closed;
    files_.push_back(path);
    names_.emplace(std::move(path), name);
    return {};
  }

  const std::vector<std::string>& files() const { return files_; }
  const archive::EntryNames& names() const { return names_; }

 private:
  std::string dir_;
  std::vector<std::string> files_;
  archive::EntryNames names_;
};

// The entries of a session: for one kept in an agent's database, the export of its rows
// under the session's one entry name; else its files, with the row of a Codex CLI thread
// where Codex's state database holds one. The row is an extra the rollout does without: a
// database that cannot be read now leaves it out of this push rather than holding the
// session back.
Status collectEntries(const agents::LocalSession& s, SessionEntries& entries) {
  if (!s.Database.empty()) {
    auto rel = paths::rel(s.BaseDir, s.Files.at(0));
    if (!rel || !paths::isLocal(*rel)) {
      return fail(ErrorKind::Invalid, "file {} escapes base directory", s.Files.at(0));
    }
    return entries.addWritten(*rel, s.ModTime, [&](fs::File& out) {
      return agents::ExportDatabaseSession(
          s, [&](std::string_view chunk) { return out.writeAll(chunk.data(), chunk.size()); });
    });
  }
  if (auto st = entries.addFiles(s); !st) return st;
  if (s.Agent != "codex" || s.Base != agents::kBaseHome) return {};
  auto read = agents::ReadCodexThread(s.BaseDir, s.SessionID);
  if (!read || !*read) return {};
  std::string text = agents::EncodeCodexThread(s.SessionID, **read);
  return entries.addWritten(agents::CodexThreadEntry(s.SessionID), s.ModTime,
                            [&](fs::File& out) { return out.writeAll(text.data(), text.size()); });
}

// Packs the entries, masked when masking is on (see PackSession).
Result<int> packMasked(const archive::Sink& sink, const agents::LocalSession& s,
                       const SessionEntries& entries, const secrets::Masker* masker,
                       MaskReport* report) {
  if (masker == nullptr || !masker->enabled()) {
    return archive::Pack(sink, s.BaseDir, entries.files(), archive::Substitutes{}, entries.names());
  }
  secrets::SessionMask mask;
  if (auto st = mask.Prepare(entries.files(), s.BaseDir, *masker); !st) {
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
  return archive::Pack(sink, s.BaseDir, mask.files(), mask.substitutes(), entries.names());
}

}  // namespace

Result<int> PackSession(const archive::Sink& sink, const agents::LocalSession& s,
                        const secrets::Masker* masker, MaskReport* report) {
  SessionEntries entries;
  if (auto st = collectEntries(s, entries); !st) return fail(st.error());
  return packMasked(sink, s, entries, masker, report);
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
