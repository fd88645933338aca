#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdAgents(const Args&) { return fail(ErrorKind::Other, "cmdAgents is not available yet"); }

}  // namespace kavel::cmd
