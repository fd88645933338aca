#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdLogin(const Args&) { return fail(ErrorKind::Other, "cmdLogin is not available yet"); }

}  // namespace kavel::cmd
