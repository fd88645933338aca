// The daemon's configuration pass, run by every sync pass after the session restore with
// the project directories the daemon knows: units deleted on the server are removed here,
// newer server versions are pulled, and local changes are pushed once they have stayed the
// same for the debounce window. Conflicts are never forced: each is logged once with the
// command that resolves it. It does nothing when the daemon carries no skills-pass memory
// (KAVEL_SYNC_SKILLS=0). Runs on the daemon's sync thread only.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "bundle/bundle.h"
#include "daemon/passes.h"
#include "skillsync/remote.h"

namespace kavel::daemon {

void skillsPass(Daemon& d, const ProjectMap& projects);
// The same against any server, for tests.
void skillsPassWith(Daemon& d, skillsync::Remote& remote, const ProjectMap& projects);

// One "path=digest" line per file, sorted, joined by "\n": a canonical text of a manifest.
std::string manifestHash(const bundle::Manifest& m);

// Whether the label's change has settled: its manifest text was first seen at least the
// window before now. A new text starts the wait again.
bool Observe(debouncer& deb, const std::string& label, const std::string& hash, Time now);
void Forget(debouncer& deb, const std::string& label);

// True only the first time this kind, label and version come together.
bool once(skillsSync& s, std::string_view kind, std::string_view label, int64_t version);

enum class PullDecision { Nothing, Pull, Conflict };
PullDecision decidePull(int64_t stateVersion, int64_t serverVersion, bool org, bool existsLocally,
                        bool changedLocally);

}  // namespace kavel::daemon
