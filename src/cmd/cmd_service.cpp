// kavel start | stop | restart | status: thin wrappers around the background service.
#include <cstdio>

#include "cmd/commands.h"
#include "daemon/passes.h"
#include "service/service.h"

namespace kavel::cmd {

namespace {

Status printOnSuccess(Status st, const char* line) {
  if (!st) return st;
  std::puts(line);
  return {};
}

}  // namespace

Status cmdStart(const Args&) {
  return printOnSuccess(service::Install(), "kavel background sync started");
}

Status cmdStop(const Args&) {
  return printOnSuccess(service::Uninstall(), "kavel background sync stopped");
}

Status cmdRestart(const Args&) {
  return printOnSuccess(service::Restart(), "kavel background sync restarted");
}

Status cmdStatus(const Args&) {
  std::puts(service::Status().c_str());
  std::fflush(stdout);
  daemon::printUnreconciled();
  return {};
}

}  // namespace kavel::cmd
