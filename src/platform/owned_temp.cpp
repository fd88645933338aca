#include "platform/owned_temp.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>

#include "platform/digest.h"

namespace kavel {
namespace {

constexpr size_t kRandomHex = 16;

// The process id in a name ownedTempName made with prefix, or 0 when it is not such a name.
pid_t ownerOf(std::string_view name, std::string_view prefix) {
  if (!name.starts_with(prefix)) return 0;
  name.remove_prefix(prefix.size());
  const size_t dash = name.find('-');
  if (dash == std::string_view::npos || name.size() != dash + 1 + kRandomHex) return 0;
  for (char c : name.substr(dash + 1)) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return 0;
  }
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(name.data(), name.data() + dash, pid);
  if (ec != std::errc() || end != name.data() + dash || pid <= 0) return 0;
  return pid;
}

}  // namespace

Result<std::string> ownedTempName(std::string_view prefix) {
  auto rnd = randomBytes(kRandomHex / 2);
  if (!rnd) return fail(rnd.error());
  return fmt::format("{}{}-{}", prefix, ::getpid(), hexEncode(*rnd));
}

void removeOrphanedTemps(int dirFd, std::string_view prefix) {
  // A descriptor of its own: closedir closes the one it reads through.
  int fd = ::openat(dirFd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  DIR* d = ::fdopendir(fd);
  if (d == nullptr) {
    ::close(fd);
    return;
  }
  const pid_t self = ::getpid();
  while (const dirent* e = ::readdir(d)) {
    const pid_t owner = ownerOf(e->d_name, prefix);
    if (owner == 0 || owner == self) continue;
    // EPERM means the process exists under another user: only ESRCH says it is gone.
    if (::kill(owner, 0) == 0 || errno != ESRCH) continue;
    ::unlinkat(dirFd, e->d_name, 0);
  }
  ::closedir(d);
}

}  // namespace kavel
