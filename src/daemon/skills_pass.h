// The daemon's configuration pass, run by every sync pass after the session restore with
// the project directories the daemon knows. It does nothing when the daemon carries no
// skills-pass memory (KAVEL_SYNC_SKILLS=0).
#pragma once

#include "daemon/passes.h"

namespace kavel::daemon {

void skillsPass(Daemon& d, const ProjectMap& projects);

}  // namespace kavel::daemon
