/*
 * Builds the Daemon around the saved sync state and reads the two skills settings from the
 * environment. New either decodes the state file at once or, in background mode when the file
 * reports its plain entry count, hands the file to a helper thread and keeps that count. takeState
 * later waits for the thread and moves the built maps into state. stateHasEntries answers from the
 * count until then, and restorer calls takeState first.
 */
#include "daemon/daemon.h"

#include <cstdio>
#include <system_error>

#include "daemon/passes.h"
#include "platform/env.h"

namespace kavel::daemon {

namespace {
constexpr Duration kDefaultSkillsDebounce = std::chrono::minutes(2);
}

bool skillsEnabled() {
  auto v = getEnv("KAVEL_SYNC_SKILLS");
  return !(v && *v == "0");
}

Duration skillsDebounce() {
  auto v = getEnv("KAVEL_SKILLS_DEBOUNCE");
  if (!v) return kDefaultSkillsDebounce;
  auto d = parseDuration(*v);
  // A value that does not parse, or a negative one such as -1m, falls back to two minutes; zero is
  // kept, so an explicit 0s is honoured.
  if (!d || d->count() < 0) return kDefaultSkillsDebounce;
  return *d;
}

Result<Daemon> New(client::Client& client, std::string home, std::string host, Logger log,
                   StateLoading loading) {
  auto file = sessionsync::ReadStateFile();
  if (!file) return fail(file.error());
  Daemon d;
  // Background loading needs the entry count before decoding, so a file without plainEntries is
  // decoded here as with StateLoading::Now.
  if (loading == StateLoading::Background && file->plainEntries) {
    d.state.path = file->path;
    d.stateBuildingEntries = *file->plainEntries;
    try {
      d.stateBuilding = std::async(std::launch::async, [f = std::move(*file)]() mutable {
        return sessionsync::DecodeStateFile(std::move(f));
      });
    } catch (const std::system_error&) {
      // No thread to be had. The task took the file with it: it is read again and built here.
      file = sessionsync::ReadStateFile();
      if (!file) return fail(file.error());
    }
  }
  if (!d.stateBuilding) {
    auto st = sessionsync::DecodeStateFile(std::move(*file));
    if (!st) return fail(st.error());
    d.state = std::move(*st);
  }
  d.client = &client;
  d.home = std::move(home);
  d.host = std::move(host);
  d.log = std::move(log);
  if (skillsEnabled()) {
    d.skills.emplace();
    d.skills->deb.window = skillsDebounce();
  }
  return d;
}

void Daemon::takeState() {
  if (!stateBuilding) return;
  auto built = stateBuilding->get();
  // The future is dropped before the result is checked, so a failed build is logged once and state
  // keeps only the path New gave it.
  stateBuilding.reset();
  // A file that passed the check builds; a failure here would be a fault of the check.
  if (!built) {
    logf("state: {}", built.error().message());
    return;
  }
  state = std::move(*built);
}

sessionsync::Restorer Daemon::restorer() {
  takeState();
  sessionsync::Restorer r;
  r.client = client;
  r.home = home;
  r.host = host;
  r.state = &state;
  r.log = log;
  r.budget = restoreBudget;
  if (passes) {
    r.identities = &passes->identities;
    r.refused = &passes->refused;
  }
  return r;
}

bool Daemon::stateHasEntries() const {
  // While the helper still runs, the count read with the file answers without blocking the first
  // scan.
  if (stateBuilding) return stateBuildingEntries > 0;
  return !state.Pushed.empty() || !state.Restored.empty();
}

}  // namespace kavel::daemon
