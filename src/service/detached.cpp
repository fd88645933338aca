#include "service/detached.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <csignal>
#include <vector>

#include "platform/env.h"
#include "platform/file.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "service/service.h"

extern char** environ;

namespace kavel::service {

namespace {

// Whether /proc shows the process as a running kavel daemon. Where /proc cannot tell (no
// such file system), the answer of signal 0 alone stands.
bool looksLikeDaemon(pid_t pid) {
  const std::string proc = fmt::format("/proc/{}", pid);
  auto stat = fs::readFile(proc + "/stat");
  if (!stat) return !fs::isDir("/proc/self");
  // The state letter follows the command name, which is in parentheses and may hold spaces.
  auto close = stat->rfind(')');
  if (close != std::string::npos && close + 2 < stat->size()) {
    char state = (*stat)[close + 2];
    if (state == 'Z' || state == 'X') return false;
  }
  // A pid file that outlived a reboot can name a pid that now belongs to something else,
  // which must never receive our SIGTERM. The daemon runs as "EXECUTABLE daemon" (an
  // interpreter may stand in front when the executable is a script).
  auto cmdline = fs::readFile(proc + "/cmdline");
  if (!cmdline) return true;
  auto args = split(*cmdline, '\0');
  for (size_t i = 1; i < args.size(); ++i) {
    if (args[i] == "daemon") return true;
  }
  return false;
}

std::optional<pid_t> parsePid(std::string_view text) {
  std::string t = trimSpace(text);
  pid_t pid = 0;
  auto [end, ec] = std::from_chars(t.data(), t.data() + t.size(), pid);
  if (ec != std::errc() || end != t.data() + t.size() || t.empty() || pid <= 0) {
    return std::nullopt;
  }
  return pid;
}

// posix_spawn with a new session, standard input from /dev/null and both outputs into
// logFd; every other descriptor of ours stays behind.
Result<pid_t> spawnDetached(const std::string& executable, int logFd) {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDOUT_FILENO);
  posix_spawn_file_actions_adddup2(&actions, logFd, STDERR_FILENO);
  posix_spawn_file_actions_addclosefrom_np(&actions, STDERR_FILENO + 1);

  // The daemon must answer SIGINT and SIGTERM even when the caller ignored or blocked them
  // (nohup, a shell's background job).
  sigset_t none, defaults;
  sigemptyset(&none);
  sigemptyset(&defaults);
  for (int sig : {SIGINT, SIGTERM, SIGHUP, SIGPIPE, SIGQUIT}) sigaddset(&defaults, sig);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  std::string arg0 = executable, arg1 = "daemon";
  char* argv[] = {arg0.data(), arg1.data(), nullptr};
  pid_t pid = 0;
  int rc = posix_spawn(&pid, executable.c_str(), &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0) return fail(sysError("start", executable, rc));
  return pid;
}

}  // namespace

Result<std::string> stateDir() {
  auto cache = userCacheDir();
  if (!cache) return fail(cache.error());
  return paths::join(*cache, "kavel");
}

Result<std::string> pidPath() {
  auto dir = stateDir();
  if (!dir) return dir;
  return paths::join(*dir, "daemon.pid");
}

Result<std::string> logPath() {
  auto dir = stateDir();
  if (!dir) return dir;
  return paths::join(*dir, "daemon.log");
}

std::optional<pid_t> runningPid() {
  auto path = pidPath();
  if (!path) return std::nullopt;
  auto text = fs::readFile(*path);
  if (!text) return std::nullopt;
  auto pid = parsePid(*text);
  if (!pid || ::kill(*pid, 0) != 0 || !looksLikeDaemon(*pid)) return std::nullopt;
  return pid;
}

kavel::Status fallbackSpawn() {
  if (runningPid()) return {};
  auto exe = executablePath();
  if (!exe) return fail(exe.error());
  return fallbackSpawn(*exe);
}

kavel::Status fallbackSpawn(const std::string& executable) {
  if (runningPid()) return {};
  auto dir = stateDir();
  if (!dir) return fail(dir.error());
  auto log = logPath();
  auto pidFile = pidPath();
  if (auto st = fs::makeDirs(*dir, 0700); !st) return st;
  fs::File logFile(::open(log->c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600), *log);
  if (!logFile.isOpen()) return fail(sysError("open", *log, errno));
  auto pid = spawnDetached(executable, logFile.fd());
  (void)logFile.close();  // the child holds its own copy
  if (!pid) return fail(pid.error());
  // The child is not waited for: as a session leader it outlives this process, and when
  // this process ends first it is handed to init, which reaps it.
  return fs::writeFileAtomic(*pidFile, fmt::format("{}", *pid), 0600);
}

kavel::Status fallbackStop() {
  kavel::Status result;
  if (auto pid = runningPid()) {
    if (::kill(*pid, SIGTERM) != 0) {
      result = fail(sysError("signal", fmt::format("pid {}", *pid), errno));
    }
  }
  if (auto path = pidPath()) (void)fs::removeFile(*path);
  return result;
}

std::string fallbackStatus() {
  if (auto pid = runningPid()) return fmt::format("background process: running (pid {})", *pid);
  return "background process: not running";
}

}  // namespace kavel::service
