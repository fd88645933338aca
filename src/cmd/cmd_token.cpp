#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdToken(const Args&) { return fail(ErrorKind::Other, "cmdToken is not available yet"); }

}  // namespace kavel::cmd
