#include "service/service.h"

#include <unistd.h>

#include <cerrno>
#include <climits>

#include "platform/fs.h"
#include "platform/process.h"
#include "platform/text.h"
#include "service/detached.h"
#include "service/unit.h"

namespace kavel::service {

namespace {

// Everything but Install uses systemd only when it was installed there: a machine that
// gained a user systemd after starting the detached way keeps being handled that way.
bool systemdMode() { return hasUserSystemd() && systemdInstalled(); }

std::string exitCause(int code) {
  if (code < 0) return "signal: killed";
  return fmt::format("exit status {}", code);
}

}  // namespace

kavel::Status run(const std::string& program, const std::vector<std::string>& args) {
  std::vector<std::string> argv{program};
  argv.insert(argv.end(), args.begin(), args.end());
  const std::string line = fmt::format("{} {}", program, join(args, " "));
  auto res = runProcess(argv);
  if (!res) return fail(res.error().kind(), "{}: {}: ", line, res.error().message());
  if (res->exitCode != 0) {
    return fail(ErrorKind::Other, "{}: {}: {}", line, exitCause(res->exitCode),
                trimSpace(res->out + res->err));
  }
  return {};
}

bool hasUserSystemd() {
  if (!onPath("systemctl")) return false;
  auto res = runProcess({"systemctl", "--user", "show-environment"});
  return res && res->exitCode == 0;
}

Result<std::string> executablePath() {
  char buf[PATH_MAX + 1];
  ssize_t n = ::readlink("/proc/self/exe", buf, PATH_MAX);
  if (n < 0) return fail(sysError("readlink", "/proc/self/exe", errno));
  return std::string(buf, static_cast<size_t>(n));
}

kavel::Status Install() {
  if (hasUserSystemd()) return systemdInstall();
  return fallbackSpawn();
}

kavel::Status Uninstall() {
  if (systemdMode()) {
    // Stopping must get as far as it can: a unit that is already disabled, or a manager
    // that no longer answers, must not keep the unit file in place.
    (void)run("systemctl", {"--user", "disable", "--now", std::string(kUnitName)});
    if (auto unit = systemdUnitPath()) (void)fs::removeFile(*unit);
    (void)run("systemctl", {"--user", "daemon-reload"});
    return {};
  }
  return fallbackStop();
}

kavel::Status Restart() {
  if (systemdMode()) return run("systemctl", {"--user", "restart", std::string(kUnitName)});
  (void)fallbackStop();
  return fallbackSpawn();
}

std::string Status() {
  if (systemdMode()) {
    auto res = runProcess({"systemctl", "--user", "is-active", std::string(kUnitName)});
    std::string state = res ? trimSpace(res->out) : "";
    return "systemd (user): " + (state.empty() ? std::string("unknown") : state);
  }
  return fallbackStatus();
}

}  // namespace kavel::service
