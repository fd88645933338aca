#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdStart(const Args&) { return fail(ErrorKind::Other, "cmdStart is not available yet"); }

Status cmdStop(const Args&) { return fail(ErrorKind::Other, "cmdStop is not available yet"); }

Status cmdRestart(const Args&) { return fail(ErrorKind::Other, "cmdRestart is not available yet"); }

Status cmdStatus(const Args&) { return fail(ErrorKind::Other, "cmdStatus is not available yet"); }

}  // namespace kavel::cmd
