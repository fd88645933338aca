#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdDaemon(const Args&) { return fail(ErrorKind::Other, "cmdDaemon is not available yet"); }

}  // namespace kavel::cmd
