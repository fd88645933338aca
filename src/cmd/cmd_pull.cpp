#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdPull(const Args&) { return fail(ErrorKind::Other, "cmdPull is not available yet"); }

}  // namespace kavel::cmd
