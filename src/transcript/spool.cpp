/*
 * Copies an archive entry's bytes into a file with one chunked loop. The target is either an
 * unnamed file in the temporary directory or a new file at a given path. Read, create, write and
 * seek failures are passed back as errors.
 */
#include "transcript/spool.h"

#include <fcntl.h>

#include <vector>

#include "platform/env.h"

namespace kavel::transcript {
namespace {

Status copyInto(const archive::Source& content, fs::File& file) {
  std::vector<char> buf(256 * 1024);
  for (;;) {
    auto n = content.read(buf.data(), buf.size());
    if (!n) return fail(n.error());
    if (*n == 0) return {};
    if (auto st = file.writeAll(buf.data(), *n); !st) return st;
  }
}

}  // namespace

Result<fs::File> spoolToFile(const archive::Source& content) {
  auto file = fs::File::anonymous(tempDir());
  if (!file) return fail(file.error());
  if (auto st = copyInto(content, *file); !st) return fail(st.error());
  // Rewinding after the copy leaves the file ready to be read from its first byte.
  if (auto st = file->seek(0); !st) return fail(st.error());
  return std::move(*file);
}

Status copyToPath(const archive::Source& content, const std::string& path) {
  // With O_EXCL and O_NOFOLLOW the open fails when anything, a symbolic link included, already
  // exists at the path; 0600 limits access to the owner.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return fail(sysError("create", path, errno));
  fs::File file(fd, path);
  if (auto st = copyInto(content, file); !st) return st;
  return file.close();
}

bool rewind(fs::File& file) { return file.seek(0).has_value(); }

}  // namespace kavel::transcript
