#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdServe(const Args&) { return fail(ErrorKind::Other, "cmdServe is not available yet"); }

}  // namespace kavel::cmd
