#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/paths.h"
#include "platform/text.h"

extern char** environ;

namespace kavel {

namespace {

// Both ends of a pipe, each closed when it goes away.
struct Pipe {
  fs::File read, write;

  Status open() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return fail(sysError("pipe", "", errno));
    read = fs::File(fds[0]);
    write = fs::File(fds[1]);
    return {};
  }
};

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

bool onPath(const std::string& program) {
  if (program.empty()) return false;
  if (program.find('/') != std::string::npos) return isExecutable(program);
  for (const auto& d : split(envOr("PATH", ""), ':')) {
    if (isExecutable(paths::join(d.empty() ? "." : d, program))) return true;
  }
  return false;
}

Result<ProcessResult> runProcess(const std::vector<std::string>& argv, const std::string& dir) {
  if (argv.empty()) return fail(ErrorKind::Invalid, "exec: no command");
  const std::string& program = argv[0];
  if (!onPath(program)) {
    return fail(ErrorKind::NotFound, "exec: {}: executable file not found in $PATH",
                quote(program));
  }
  if (!dir.empty()) {
    struct stat st;
    if (::stat(dir.c_str(), &st) != 0) return fail(sysError("chdir", dir, errno));
    if (!S_ISDIR(st.st_mode)) return fail(sysError("chdir", dir, ENOTDIR));
  }
  Pipe out, err;
  if (auto st = out.open(); !st) return fail(st.error());
  if (auto st = err.open(); !st) return fail(st.error());

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, out.write.fd(), STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, err.write.fd(), STDERR_FILENO);
  if (!dir.empty()) posix_spawn_file_actions_addchdir_np(&actions, dir.c_str());

  // The child starts with default signal handling and no blocked signals, whatever this
  // process (a daemon waiting for SIGTERM, say) has set up.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::vector<char*> cargv;
  cargv.reserve(argv.size() + 1);
  for (const auto& a : argv) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  pid_t pid = -1;
  int rc = ::posix_spawnp(&pid, program.c_str(), &actions, &attr, cargv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) {
    return fail(ErrorKind::IO, "exec: {}: {}", quote(program), errnoText(rc));
  }
  // Only the child writes now: the reads below end when it is done. The descriptor is released
  // whatever close reports, and a write error of the child shows in what is read.
  (void)out.write.close();
  (void)err.write.close();

  // Read both outputs as they come so a child filling one pipe never blocks on it.
  ProcessResult result;
  struct pollfd pfds[2] = {{out.read.fd(), POLLIN, 0}, {err.read.fd(), POLLIN, 0}};
  std::string* sinks[2] = {&result.out, &result.err};
  int open = 2;
  char buf[65536];
  while (open > 0) {
    int n = ::poll(pfds, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    for (int i = 0; i < 2; ++i) {
      if (pfds[i].fd < 0 || pfds[i].revents == 0) continue;
      ssize_t got = ::read(pfds[i].fd, buf, sizeof buf);
      if (got > 0) {
        sinks[i]->append(buf, static_cast<size_t>(got));
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        pfds[i].fd = -1;
        --open;
      }
    }
  }

  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return fail(sysError("wait", program, errno));
  }
  result.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return result;
}

}  // namespace kavel
