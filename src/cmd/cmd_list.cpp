#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdList(const Args&) { return fail(ErrorKind::Other, "cmdList is not available yet"); }

Status cmdDelete(const Args&) { return fail(ErrorKind::Other, "cmdDelete is not available yet"); }

}  // namespace kavel::cmd
