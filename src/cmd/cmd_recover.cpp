// kavel recover: restores this machine's own sessions that the server keeps and that are
// missing here (deleted by the agent's cleanup, or lost with a disk), where the agent looks
// for them; --dry-run lists them only.
#include <fmt/format.h>

#include <cstdio>
#include <optional>
#include <set>
#include <string>
#include <unordered_set>
#include <vector>

#include "agents/agents.h"
#include "api/records.h"
#include "client/client.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "cmd/recover.h"
#include "platform/duration.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "sessionsync/reconcile.h"
#include "sessionsync/recover.h"
#include "sessionsync/state.h"

namespace kavel::cmd {

namespace {

// "agent|session id" of every session found here: in the project (or every project), and
// in the directories of the listed sessions for the agents that keep sessions there.
std::unordered_set<std::string> localSessions(const std::string& home, const std::string& project,
                                              const std::vector<api::Session>& listed) {
  // Collects "agent|session id" keys into one set, so a session found by both detections below
  // counts once.
  std::unordered_set<std::string> local;
  // An empty agent filter, the same call push makes without --agent, so sessions of every agent in
  // the project count as local.
  auto found = agents::Detect({}, home, project, nullptr, client::LinkedDirs());
  for (const auto& w : found.warnings) warnf(w);
  std::set<std::string> dirs;
  for (const auto& s : listed) {
    // Only project-based sessions with a recorded path add a directory; the set keeps each
    // directory once, so it is scanned once.
    if (s.Base == agents::kBaseProject && !s.Project.empty()) dirs.insert(s.Project);
  }
  auto inProjects = agents::DetectProjectBased(home, {dirs.begin(), dirs.end()});
  // Keys from the regular detection and the project-based one share the set, and only the presence
  // of a key matters to MissingHere.
  for (const auto* d : {&found, &inProjects}) {
    for (const auto& s : d->sessions)
      local.insert(sessionsync::AgentSessionKey(s.Agent, s.SessionID));
  }
  return local;
}

// One short label for both the dry-run and the result lines: agent, short session id, then the
// first non-empty of title, project and "-".
std::string describe(const api::Session& s) {
  return fmt::format("{} {} ({})", s.Agent, shortID(s.SessionID),
                     !s.Title.empty()     ? s.Title
                     : !s.Project.empty() ? s.Project
                                          : "-");
}

}  // namespace

// Used by pull --project-id --mine to build the same set of local keys that recover passes to
// MissingHere.
std::unordered_set<std::string> sessionsHere(const std::string& home, const std::string& project,
                                             const std::vector<api::Session>& listed) {
  return localSessions(home, project, listed);
}

// Restores each missing session in turn through one Restorer that shares a single loaded daemon
// state. A failure is reported and the loop goes on, so one bad session does not stop the rest;
// the call fails only after all were tried.
Status recoverSessions(client::Client& c, const std::string& home, const std::string& host,
                       const std::vector<api::Session>& missing, const std::string& into) {
  auto state = sessionsync::LoadState();
  if (!state) return fail(state.error());
  sessionsync::Restorer restorer;
  restorer.client = &c;
  restorer.home = home;
  restorer.host = host;
  restorer.state = &*state;
  // The restorer's own notes go to the warning stream, apart from the result lines on standard
  // output.
  restorer.log = [](std::string_view line) { warnf(line); };
  int recovered = 0, failed = 0;
  for (const auto& s : missing) {
    // The session is this machine's own: it goes back under the paths it was pushed with,
    // or into `into` when the project lives there now.
    auto written = restorer.restore(into.empty() ? s.Project : into, s);
    if (!written) {
      // Flushing first keeps the failure line after any result lines already buffered on standard
      // output.
      std::fflush(stdout);
      fmt::print(stderr, "recover failed  {}: {}\n", describe(s), written.error().message());
      ++failed;
      continue;
    }
    fmt::print("recovered {}: {} files\n", describe(s), *written);
    std::fflush(stdout);
    ++recovered;
  }
  // The count is printed even when some failed, before the error that reports how many did.
  fmt::print("recovered {} session(s)\n", recovered);
  if (failed > 0) {
    return fail(ErrorKind::Other, "{} of {} sessions failed to recover", failed, missing.size());
  }
  return {};
}

Status cmdRecover(const Args& args) {
  FlagSet fs("recover");
  std::string project;
  bool allProjects = false, dryRun = false;
  // Zero means no time bound: from then stays empty and MissingHere gets no lower limit.
  Duration since{0};
  fs.stringVar(&project, "project", "", "project directory (default: current directory)");
  fs.boolVar(&allProjects, "all-projects", false, "recover the sessions of every project");
  fs.durationVar(&since, "since", Duration{0},
                 "only sessions changed within this long (e.g. 720h); default: all");
  fs.boolVar(&dryRun, "dry-run", false, "list the sessions that would be recovered");
  fs.setUsage([&fs] {
    std::fputs(
        "usage: kavel recover [--project P | --all-projects] [--since DURATION] [--dry-run]\n"
        "  Restores this machine's sessions that the server keeps and that are missing here.\n",
        stderr);
    fs.printDefaults();
  });
  if (auto st = fs.parse(args); !st) return st;

  auto c = client::Require();
  if (!c) return fail(c.error());
  auto home = homeDir();
  if (!home) return fail(home.error());
  auto scanned = scanProject(project, allProjects);
  if (!scanned) return fail(scanned.error());
  project = *scanned;
  const std::string host = resolveHost();
  std::optional<Time> from;
  // Example: --since 720h gives a lower bound 720 hours before now; a negative or zero duration
  // leaves it unset.
  if (since > Duration::zero()) from = now() - since;

  // The server list is narrowed to this host, so only sessions this machine pushed are candidates.
  auto listed = c->List("", project, host, "");
  if (!listed) return fail(listed.error());
  // MissingHere gets the local keys from both detections, and only the listed sessions whose key
  // is absent are kept.
  auto missing = sessionsync::MissingHere(*listed, host, project, from,
                                          localSessions(*home, project, *listed));
  if (dryRun) {
    for (const auto& s : missing) fmt::print("would recover {}\n", describe(s));
    fmt::print("would recover {} session(s)\n", missing.size());
    return {};
  }

  // An empty target directory lets each session go back under the project path it was pushed with.
  return recoverSessions(*c, *home, host, missing, "");
}

}  // namespace kavel::cmd
