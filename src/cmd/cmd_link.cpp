#include "cmd/commands.h"

namespace kavel::cmd {

Status cmdLink(const Args&) { return fail(ErrorKind::Other, "cmdLink is not available yet"); }

Status cmdUnlink(const Args&) { return fail(ErrorKind::Other, "cmdUnlink is not available yet"); }

Status cmdLinks(const Args&) { return fail(ErrorKind::Other, "cmdLinks is not available yet"); }

}  // namespace kavel::cmd
