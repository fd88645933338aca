/*
 * Durable file writes for the server. writeSynced puts bytes on disk with a given mode, renameFile
 * turns rename errors into NotFound or IO, and replaceFile combines them through a ".tmp" sibling
 * and a rename. Because rename is atomic, a reader of the path sees either the whole old file or
 * the whole new one.
 */
#include "server/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::server {

Status writeSynced(const std::string& path, std::string_view data, mode_t mode) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode);
  if (fd < 0) return fail(sysError("open", path, errno));
  auto closeWith = [&](Error e) {
    ::close(fd);
    return fail(std::move(e));
  };
  // A file left by an earlier run keeps its old mode through O_CREAT; set it explicitly.
  if (::fchmod(fd, mode) != 0) return closeWith(sysError("chmod", path, errno));
  // write may store fewer bytes than asked; the loop continues with the rest, and EINTR simply
  // retries.
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return closeWith(sysError("write", path, errno));
    }
    data.remove_prefix(size_t(n));
  }
  if (::fsync(fd) != 0) return closeWith(sysError("sync", path, errno));
  // If close fails, the descriptor is not closed a second time.
  if (::close(fd) != 0) return fail(sysError("close", path, errno));
  return {};
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    return fail(err == ENOENT ? ErrorKind::NotFound : ErrorKind::IO, "rename {} {}: {}", from, to,
                errnoText(err));
  }
  return {};
}

Status replaceFile(const std::string& path, std::string_view data, mode_t mode) {
  std::string tmp = path + ".tmp";
  if (auto st = writeSynced(tmp, data, mode); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  if (auto st = renameFile(tmp, path); !st) {
    ::unlink(tmp.c_str());
    return st;
  }
  // Syncing the directory makes the rename itself survive a crash.
  return fs::fsyncDir(paths::dir(path));
}

}  // namespace kavel::server
