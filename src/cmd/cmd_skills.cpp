#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdSkills(const Args&) { return fail(ErrorKind::Other, "cmdSkills is not available yet"); }

}  // namespace kavel::cmd
