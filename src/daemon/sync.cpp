/*
 * Pushes one local session and computes a cheap fingerprint of a session from stat calls.
 * PushSession creates a TempArchive, packs the files through its descriptor, closes it and then
 * hands the archive's path and the session metadata to the client. The TempArchive destructor
 * removes the file on every return path.
 */
#include "daemon/sync.h"

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>

#include "agents/agents.h"
#include "api/records.h"
#include "archive/archive.h"
#include "client/client.h"
#include "gitrepo/gitrepo.h"
#include "gitrepo/identity_cache.h"
#include "platform/env.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::daemon {

namespace {

// A temporary archive file that is closed and removed when the push of its session ends,
// however it ends.
class TempArchive {
 public:
  ~TempArchive() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
  }

  Status create() {
    std::string tmpl = paths::join(tempDir(), "kavel-push-XXXXXX.tar.gz");
    // mkostemps keeps the last 7 characters (".tar.gz") in place and fills in the six X before
    // them; O_CLOEXEC keeps the descriptor out of child processes.
    constexpr int kSuffix = 7;  // ".tar.gz"
    int fd = ::mkostemps(tmpl.data(), kSuffix, O_CLOEXEC);
    if (fd < 0) return fail(sysError("create temporary archive", tmpl, errno));
    fd_ = fd;
    path_ = std::move(tmpl);
    return {};
  }

  // Closes the file; the path stays until destruction.
  Status close() {
    // fd_ is cleared before closing, so the destructor never closes the descriptor a second time,
    // even when close fails.
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) return fail(sysError("close", path_, errno));
    return {};
  }

  int fd() const { return fd_; }
  const std::string& path() const { return path_; }

 private:
  int fd_ = -1;
  std::string path_;
};

}  // namespace

Result<api::PushResult> PushSession(client::Client& c, const std::string& host,
                                    const agents::LocalSession& s,
                                    gitrepo::IdentityCache* identities) {
  TempArchive tmp;
  if (auto st = tmp.create(); !st) return fail(st.error());

  auto packed = archive::Pack(archive::Sink::fd(tmp.fd()), s.BaseDir, s.Files);
  // Closed before either result is checked, so a pack error takes precedence, a failed close is
  // still reported after a successful pack, and the file is closed before the push reads it by
  // path.
  auto closed = tmp.close();
  if (!packed) return fail(packed.error());
  if (!closed) return fail(closed.error());

  api::Session meta;
  meta.Key = s.Key(host);
  meta.Agent = s.Agent;
  meta.SessionID = s.SessionID;
  meta.Project = s.Project;
  if (!s.Project.empty()) {
    // With a cache, git runs only when the project's repository config has changed; without one,
    // each push runs it.
    auto id = identities ? identities->lookup(s.Project) : gitrepo::Identity(s.Project);
    meta.ProjectID = id.ProjectID;
    meta.Repo = id.Repo;
  }
  meta.Host = host;
  meta.Title = s.Title;
  meta.Base = s.Base;
  meta.Files = *packed;
  meta.ModTime = s.ModTime;
  return c.Push(tmp.path(), meta);
}

std::string fingerprint(const agents::LocalSession& s) {
  int64_t total = 0;
  for (const auto& f : s.Files) {
    if (auto info = fs::stat(f)) total += static_cast<int64_t>(info->size);
  }
  // Example: a modification count of 42 and two files of 10 and 5 bytes give "42-2-15".
  return fmt::format("{}-{}-{}", s.ModTime.time_since_epoch().count(), s.Files.size(), total);
}

}  // namespace kavel::daemon
