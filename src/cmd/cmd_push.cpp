#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdPush(const Args&) { return fail(ErrorKind::Other, "cmdPush is not available yet"); }

}  // namespace kavel::cmd
