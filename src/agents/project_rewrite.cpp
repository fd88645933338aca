// Putting the local project path into a restored transcript where the agent compares the
// path it records with the directory it runs in (Qwen Code lists a session only when its
// first record's cwd is the project; Pi opens a session with its header's cwd).

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "agents/placement.h"
#include "platform/file.h"
#include "platform/owned_temp.h"
#include "platform/paths.h"

namespace kavel::agents {
namespace {

// The member as JSON writers put it, with the compact and the spaced separator.
std::array<std::string, 2> memberTexts(std::string_view key, const std::string& value) {
  std::string name = nlohmann::json(std::string(key)).dump();
  std::string text = nlohmann::json(value).dump();
  return {name + ":" + text, name + ": " + text};
}

// Replaces every occurrence of each `from` text in the line by the `to` text of the same
// position; true when something was replaced.
bool replaceIn(std::string& line, const std::array<std::string, 2>& from,
               const std::array<std::string, 2>& to) {
  bool changed = false;
  for (size_t k = 0; k < from.size(); ++k) {
    for (size_t at = line.find(from[k]); at != std::string::npos;
         at = line.find(from[k], at + to[k].size())) {
      line.replace(at, from[k].size(), to[k]);
      changed = true;
    }
  }
  return changed;
}

}  // namespace

Status RewriteRecordedProject(const std::string& path, std::string_view key,
                              const std::string& from, const std::string& to) {
  if (from == to || key.empty()) return {};
  int in = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
  if (in < 0) return fail(sysError("open", path, errno));
  FILE* src = ::fdopen(in, "rb");
  if (src == nullptr) {
    ::close(in);
    return fail(sysError("open", path, errno));
  }
  struct stat st {};
  if (::fstat(in, &st) != 0 || !S_ISREG(st.st_mode)) {
    std::fclose(src);
    return fail(ErrorKind::Invalid, "{} is not a regular file", path);
  }

  const std::string dir = paths::dir(path);
  auto tmpName = ownedTempName(".kavel-rewrite-");
  if (!tmpName) {
    std::fclose(src);
    return fail(tmpName.error());
  }
  const std::string tmp = paths::join(dir, *tmpName);
  int out =
      ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, st.st_mode & 0777);
  if (out < 0) {
    std::fclose(src);
    return fail(sysError("open", tmp, errno));
  }
  fs::File dst(out, tmp);
  auto abandon = [&](Error err) -> Status {
    std::fclose(src);
    ::unlink(tmp.c_str());
    return std::unexpected(std::move(err));
  };

  const auto fromTexts = memberTexts(key, from);
  const auto toTexts = memberTexts(key, to);
  bool changed = false;
  char* buf = nullptr;
  size_t cap = 0;
  std::string line;
  for (;;) {
    ssize_t n = ::getline(&buf, &cap, src);
    if (n < 0) break;
    line.assign(buf, static_cast<size_t>(n));
    changed |= replaceIn(line, fromTexts, toTexts);
    if (auto w = dst.writeAll(line.data(), line.size()); !w) {
      std::free(buf);
      return abandon(w.error());
    }
  }
  std::free(buf);
  if (std::ferror(src)) return abandon(sysError("read", path, EIO));
  if (!changed) {
    std::fclose(src);
    ::unlink(tmp.c_str());
    return {};
  }
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  (void)::futimens(dst.fd(), times);
  if (auto c = dst.sync(); !c) return abandon(c.error());
  if (auto c = dst.close(); !c) return abandon(c.error());
  std::fclose(src);
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int err = errno;
    ::unlink(tmp.c_str());
    return fail(sysError("rename", path, err));
  }
  return {};
}

}  // namespace kavel::agents
