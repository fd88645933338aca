// kavel push: uploads the agent sessions found on this machine (by default those of the
// project in the working directory), one after the other, one result line each.
#include <fmt/format.h>

#include <cstdio>
#include <set>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "api/records.h"
#include "client/client.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "cmd/redaction.h"
#include "cmd/skills_sync.h"
#include "gitrepo/identity_cache.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/log.h"
#include "platform/text.h"
#include "secrets/session.h"
#include "sessionsync/push_loop.h"

namespace kavel::cmd {

namespace {

// "%-8s %-12.12s %s": agent, session id cut or padded to 12, and the first non-empty of the
// title, the project and "-".
std::string pushLabel(const agents::LocalSession& s) {
  const std::string& what = !s.Title.empty() ? s.Title : !s.Project.empty() ? s.Project : "-";
  return fmt::format("{} {} {}", padRight(s.Agent, 8), padRight(truncateRunes(s.SessionID, 12), 12),
                     what);
}

// The newest session of each agent (detection lists sessions newest first).
std::vector<agents::LocalSession> latestPerAgent(std::vector<agents::LocalSession> found) {
  std::vector<agents::LocalSession> latest;
  std::set<std::string> seen;
  for (auto& s : found) {
    if (seen.insert(s.Agent).second) latest.push_back(std::move(s));
  }
  return latest;
}

// What a push has done so far, for its closing lines.
struct PushTally {
  int failed = 0;
  size_t masked = 0, maskedSessions = 0;
};

// The lines about one pushed session: what was held back, then its result line on standard
// output or its failure on standard error.
void reportOutcome(const sessionsync::PushOutcome& o, const secrets::Masker& masker,
                   PushTally& tally) {
  const std::string label = masker.MaskText(pushLabel(o.session));
  for (const auto& held : o.report.heldBack) {
    std::fflush(stdout);
    warnf(fmt::format("held back {}: {} ({})", held.path, secrets::KindList(held.kinds),
                      held.reason));
  }
  if (!o.result) {
    std::fflush(stdout);
    fmt::print(stderr, "push failed  {}: {}\n", label, o.result.error().message());
    ++tally.failed;
    return;
  }
  fmt::print("{}  {}  [{}]\n", padRight(o.result->Status, 9), label, shortID(o.result->Session.ID));
  std::fflush(stdout);
  if (o.report.masked > 0) {
    tally.masked += o.report.masked;
    ++tally.maskedSessions;
  }
}

// Pushes the sessions one after the other, a result line each on standard output and a
// line on standard error for each that failed; fails when any did.
Status pushEach(client::Client& c, const std::string& host,
                const std::vector<agents::LocalSession>& sessions, const secrets::Masker& masker) {
  gitrepo::IdentityCache identities;
  PushTally tally;
  const sessionsync::PushLoop loop{
      .client = &c, .host = host, .identities = &identities, .masker = &masker};
  sessionsync::PushAll(loop, sessions,
                       [&](const sessionsync::PushOutcome& o) { reportOutcome(o, masker, tally); });
  if (tally.masked > 0) {
    fmt::print("masked {} secrets in {} sessions; kavel secrets shows where\n", tally.masked,
               tally.maskedSessions);
  }
  if (tally.failed > 0) {
    return fail(ErrorKind::Other, "{} of {} sessions failed to push", tally.failed,
                sessions.size());
  }
  return {};
}

// The flags of kavel push; those of push --skills are passed on to the skill syncer.
struct PushFlags {
  std::string agent, project, scope, name;
  bool allProjects = false, latest = false, dryRun = false, skills = false, force = false;
};

void definePushFlags(FlagSet& fs, PushFlags& f) {
  fs.stringVar(&f.agent, "agent", "", "comma-separated agents to push (default: all)");
  fs.stringVar(&f.project, "project", "", "project directory (default: current directory)");
  fs.boolVar(&f.allProjects, "all-projects", false,
             "push sessions from every project, not just the current one");
  fs.boolVar(&f.latest, "latest", false, "push only the most recent session per agent");
  fs.boolVar(&f.dryRun, "dry-run", false, "show what would be pushed without uploading");
  fs.boolVar(&f.skills, "skills", false,
             "push agent configuration (skills, agents, commands, CLAUDE.md) instead of sessions");
  fs.stringVar(&f.scope, "scope", "user,project",
               "with --skills: scopes to push (user, project, org; comma-separated)");
  fs.boolVar(&f.force, "force", false, "with --skills: overwrite a newer server version");
  fs.stringVar(&f.name, "name", "",
               "with --skills: push only this unit (e.g. skills/deploy, commands/fix-tests, "
               "CLAUDE.md)");
}

// The sessions the flags select: detected for the project (the working directory unless
// --project or --all-projects says otherwise, which f.project is set to) and the agents
// asked for, only the newest of each agent with --latest. Detection warnings are printed.
Result<std::vector<agents::LocalSession>> selectSessions(PushFlags& f) {
  auto home = homeDir();
  if (!home) return fail(home.error());
  auto scanned = scanProject(f.project, f.allProjects);
  if (!scanned) return fail(scanned.error());
  f.project = *scanned;

  std::vector<std::string> filter;
  if (!f.agent.empty()) filter = split(f.agent, ',');
  auto found = agents::Detect(filter, *home, f.project, nullptr, client::LinkedDirs());
  for (const auto& w : found.warnings) warnf(w);
  if (f.latest) return latestPerAgent(std::move(found.sessions));
  return std::move(found.sessions);
}

// What a push would send, a line per session; nothing is uploaded.
void printDryRun(const std::vector<agents::LocalSession>& sessions) {
  for (const auto& s : sessions) {
    fmt::print("would push  {}  ({} files)\n", displayMasker().MaskText(pushLabel(s)),
               s.Files.size());
  }
}

}  // namespace

Status cmdPush(const Args& args) {
  FlagSet fs("push");
  PushFlags f;
  definePushFlags(fs, f);
  if (auto st = fs.parse(args); !st) return st;

  auto c = client::Require();
  if (!c && !f.dryRun) return fail(c.error());
  if (f.skills) {
    return pushSkills(c ? &*c : nullptr, SkillsFlags{.agents = f.agent,
                                                     .scopes = f.scope,
                                                     .project = f.project,
                                                     .name = f.name,
                                                     .force = f.force,
                                                     .dryRun = f.dryRun});
  }

  auto sessions = selectSessions(f);
  if (!sessions) return fail(sessions.error());
  if (sessions->empty()) {
    fmt::print("no agent sessions found {}\n",
               f.project.empty() ? std::string("on this machine") : "for project " + f.project);
    return {};
  }

  // Credentials are masked in what is sent and in every line printed about a session; a
  // push without a usable masker stops rather than send anything unmasked.
  if (f.dryRun) {
    printDryRun(*sessions);
    return {};
  }
  auto masker = sessionMasker();
  if (!masker) return wrapErr(masker.error(), "load the credential masker");
  return pushEach(*c, resolveHost(), *sessions, **masker);
}

}  // namespace kavel::cmd
