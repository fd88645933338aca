/*
 * Writes whole files so that they are on disk before success is reported: writeSynced writes and
 * flushes one file, renameFile maps a missing source to NotFound, and replaceFile chains them
 * through path + ".tmp" and then flushes the directory.
 */
#include "server/store/durable_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::server {

Status writeSynced(const std::string& path, std::string_view data, mode_t mode) {
  fs::File file(::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, mode), path);
  if (!file.isOpen()) return fail(sysError("open", path, errno));
  // A file left by an earlier run keeps its old mode through O_CREAT; set it explicitly.
  if (::fchmod(file.fd(), mode) != 0) return fail(sysError("chmod", path, errno));
  if (auto st = file.writeAll(data.data(), data.size()); !st) return st;
  if (auto st = file.sync(); !st) return st;
  return file.close();
}

Status renameFile(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) {
    int err = errno;
    // Only ENOENT, a missing source or directory, becomes NotFound; every other errno is reported
    // as IO.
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
  // Without flushing the directory, a crash could lose the rename even though the file's data was
  // flushed.
  return fs::fsyncDir(paths::dir(path));
}

}  // namespace kavel::server
