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

// Pushes the sessions one after the other, a result line each on standard output and a
// line on standard error for each that failed; fails when any did.
Status pushEach(client::Client& c, const std::string& host,
                const std::vector<agents::LocalSession>& sessions, const secrets::Masker& masker) {
  gitrepo::IdentityCache identities;
  int failed = 0;
  size_t masked = 0, maskedSessions = 0;
  const sessionsync::PushLoop loop{
      .client = &c, .host = host, .identities = &identities, .masker = &masker};
  sessionsync::PushAll(loop, sessions, [&](const sessionsync::PushOutcome& o) {
    const std::string label = masker.MaskText(pushLabel(o.session));
    for (const auto& held : o.report.heldBack) {
      std::fflush(stdout);
      warnf(fmt::format("held back {}: {} ({})", held.path, secrets::KindList(held.kinds),
                        held.reason));
    }
    if (!o.result) {
      std::fflush(stdout);
      fmt::print(stderr, "push failed  {}: {}\n", label, o.result.error().message());
      ++failed;
      return;
    }
    fmt::print("{}  {}  [{}]\n", padRight(o.result->Status, 9), label,
               shortID(o.result->Session.ID));
    std::fflush(stdout);
    if (o.report.masked > 0) {
      masked += o.report.masked;
      ++maskedSessions;
    }
  });
  if (masked > 0) {
    fmt::print("masked {} secrets in {} sessions; kavel secrets shows where\n", masked,
               maskedSessions);
  }
  if (failed > 0) {
    return fail(ErrorKind::Other, "{} of {} sessions failed to push", failed, sessions.size());
  }
  return {};
}

}  // namespace

Status cmdPush(const Args& args) {
  FlagSet fs("push");
  std::string agent, project, scope, name;
  bool allProjects = false, latest = false, dryRun = false, skills = false, force = false;
  fs.stringVar(&agent, "agent", "", "comma-separated agents to push (default: all)");
  fs.stringVar(&project, "project", "", "project directory (default: current directory)");
  fs.boolVar(&allProjects, "all-projects", false,
             "push sessions from every project, not just the current one");
  fs.boolVar(&latest, "latest", false, "push only the most recent session per agent");
  fs.boolVar(&dryRun, "dry-run", false, "show what would be pushed without uploading");
  fs.boolVar(&skills, "skills", false,
             "push agent configuration (skills, agents, commands, CLAUDE.md) instead of sessions");
  fs.stringVar(&scope, "scope", "user,project",
               "with --skills: scopes to push (user, project, org; comma-separated)");
  fs.boolVar(&force, "force", false, "with --skills: overwrite a newer server version");
  fs.stringVar(&name, "name", "",
               "with --skills: push only this unit (e.g. skills/deploy, commands/fix-tests, "
               "CLAUDE.md)");
  if (auto st = fs.parse(args); !st) return st;

  auto c = client::Require();
  if (!c && !dryRun) return fail(c.error());

  if (skills) {
    return pushSkills(c ? &*c : nullptr, SkillsFlags{.agents = agent,
                                                     .scopes = scope,
                                                     .project = project,
                                                     .name = name,
                                                     .force = force,
                                                     .dryRun = dryRun});
  }

  auto home = homeDir();
  if (!home) return fail(home.error());

  auto scanned = scanProject(project, allProjects);
  if (!scanned) return fail(scanned.error());
  project = *scanned;

  const std::string host = resolveHost();
  std::vector<std::string> filter;
  if (!agent.empty()) filter = split(agent, ',');

  auto found = agents::Detect(filter, *home, project, nullptr, client::LinkedDirs());
  for (const auto& w : found.warnings) warnf(w);

  std::vector<agents::LocalSession> sessions =
      latest ? latestPerAgent(std::move(found.sessions)) : std::move(found.sessions);

  if (sessions.empty()) {
    fmt::print("no agent sessions found {}\n",
               project.empty() ? std::string("on this machine") : "for project " + project);
    return {};
  }

  // Credentials are masked in what is sent and in every line printed about a session; a
  // push without a usable masker stops rather than send anything unmasked.
  if (dryRun) {
    for (const auto& s : sessions) {
      fmt::print("would push  {}  ({} files)\n", displayMasker().MaskText(pushLabel(s)),
                 s.Files.size());
    }
    return {};
  }
  auto masker = sessionMasker();
  if (!masker) return wrapErr(masker.error(), "load the credential masker");
  return pushEach(*c, host, sessions, **masker);
}

}  // namespace kavel::cmd
