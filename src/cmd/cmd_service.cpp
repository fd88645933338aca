// kavel start | stop | restart | status: thin wrappers around the background service.
#include <cstdio>

#include "cmd/commands.h"
#include "daemon/passes.h"
#include "platform/flags.h"
#include "service/service.h"

namespace kavel::cmd {

namespace {

Status printOnSuccess(Status st, const char* line) {
  if (!st) return st;
  std::puts(line);
  return {};
}

// These commands take no flags and ignore their arguments, but -h shows what the command does
// instead of doing it: "kavel stop -h" must not stop the service.
Status answerHelp(const Args& args, const char* name, const char* usage) {
  FlagSet fs(name);
  fs.setUsage([usage] { std::fputs(usage, stderr); });
  return fs.helpOnly(args);
}

constexpr const char* kStartUsage =
    "usage: kavel start\n  Installs and starts the background sync service.\n";
constexpr const char* kStopUsage =
    "usage: kavel stop\n  Stops and removes the background sync service.\n";
constexpr const char* kRestartUsage =
    "usage: kavel restart\n  Restarts the background sync service.\n";
constexpr const char* kStatusUsage =
    "usage: kavel status\n  Shows whether the background sync service runs.\n";

}  // namespace

Status cmdStart(const Args& args) {
  if (auto st = answerHelp(args, "start", kStartUsage); !st) return st;
  return printOnSuccess(service::Install(), "kavel background sync started");
}

Status cmdStop(const Args& args) {
  if (auto st = answerHelp(args, "stop", kStopUsage); !st) return st;
  return printOnSuccess(service::Uninstall(), "kavel background sync stopped");
}

Status cmdRestart(const Args& args) {
  if (auto st = answerHelp(args, "restart", kRestartUsage); !st) return st;
  return printOnSuccess(service::Restart(), "kavel background sync restarted");
}

Status cmdStatus(const Args& args) {
  if (auto st = answerHelp(args, "status", kStatusUsage); !st) return st;
  std::puts(service::Status().c_str());
  std::fflush(stdout);
  daemon::printUnreconciled();
  return {};
}

}  // namespace kavel::cmd
