#include "daemon/skills_pass.h"

namespace kavel::daemon {

// Configuration units are synced by `kavel push --skills` and `kavel pull --skills` in this
// build; the daemon pass has no units to look at yet.
void skillsPass(Daemon& d, const ProjectMap&) {
  if (!d.skills) return;
}

}  // namespace kavel::daemon
