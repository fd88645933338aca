// kavel pull: restores one stored session (by id or the latest matching filters) into this
// machine's home or a project directory, lists an archive instead with --dry-run, or
// restores a whole project into the working directory with --project-id.
#include <fmt/format.h>
#include <time.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/agents.h"
#include "agents/placement.h"
#include "api/records.h"
#include "archive/archive.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/recover.h"
#include "cmd/skills_sync.h"
#include "platform/env.h"
#include "platform/flags.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "platform/timefmt.h"
#include "sessionsync/reconcile.h"
#include "sessionsync/recover.h"
#include "sessionsync/restore.h"
#include "sessionsync/state.h"

namespace kavel::cmd {

namespace {

constexpr const char* kPullUsage =
    "usage: kavel pull <session-id>\n"
    "       kavel pull --latest [--agent A] [--project P] [--host H]\n"
    "       kavel pull --project-id ID   (restore a whole project here)\n"
    "       kavel pull --skills [--scope user,project,org] [--agent A] [--name UNIT [--version "
    "N]] [--dry-run] [--force]\n"
    "A session pulled by id or --latest keeps the paths it was pushed with; to restore it\n"
    "under this machine's project path, use --project-id in the project (or kavel link).\n";

// "2025-03-07 14:05" in local time.
std::string localMinute(Time t) {
  const time_t secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  struct tm tm {};
  if (localtime_r(&secs, &tm) == nullptr) gmtime_r(&secs, &tm);
  return fmt::format("{:04}-{:02}-{:02} {:02}:{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min);
}

// Prints every entry of a session archive, of whatever type: size, local time, name.
Status listArchive(client::Body& body) {
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  return archive::ListEntries(source, [](const archive::EntryInfo& e) {
    fmt::print("{:>10}  {}  {}\n", e.size, localMinute(e.modTime), e.name);
  });
}

// kavel pull --project-id ID --dry-run: the sessions a reconcile would restore and where
// each of their files would land, without writing anything (not even the daemon state).
Status planProjectID(client::Client& c, const std::string& home, const std::string& dir,
                     const std::string& projectID) {
  auto state = sessionsync::LoadState();
  if (!state) return fail(state.error());
  auto sessions = c.List("", "", "", "");
  if (!sessions) return fail(sessions.error());
  sessionsync::Restorer planner;
  planner.client = &c;
  planner.home = home;
  planner.host = resolveHost();
  planner.state = &*state;
  int n = 0;
  for (const api::Session* s : planner.toReconcile(dir, projectID, *sessions)) {
    fmt::print("would restore {} {} ({}) into {}\n", s->Agent, shortID(s->SessionID),
               s->Title.empty() ? projectID : s->Title, dir);
    auto body = c.Download(s->ID);
    if (!body) return fail(body.error());
    auto rename = agents::PlacementOf(s->Agent, s->Base, s->Project, dir, home).rename;
    auto source =
        archive::Source::callback([&body](char* buf, size_t cap) { return body->read(buf, cap); });
    auto listed = archive::ListEntries(source, [&](const archive::EntryInfo& e) {
      std::string name = rename ? rename(e.name) : e.name;
      if (!name.empty()) fmt::print("{:>10}  {}  {}\n", e.size, localMinute(e.modTime), name);
    });
    if (!listed) return fail(listed.error());
    ++n;
  }
  fmt::print("would pull {} session(s) for {} into {}\n", n, projectID, dir);
  return {};
}

// kavel pull --project-id ID --mine: this machine's own sessions of the project that are
// missing here, restored into the directory as `kavel recover` restores them.
Status recoverProjectID(client::Client& c, const std::string& home, const std::string& dir,
                        const std::string& projectID, bool dryRun) {
  const std::string host = resolveHost();
  auto listed = c.List("", "", host, "");
  if (!listed) return fail(listed.error());
  std::erase_if(*listed, [&](const api::Session& s) { return s.ProjectID != projectID; });
  auto missing =
      sessionsync::MissingHere(*listed, host, "", std::nullopt, sessionsHere(home, "", *listed));
  if (dryRun) {
    for (const auto& s : missing) {
      fmt::print("would recover {} {} into {}\n", s.Agent, shortID(s.SessionID), dir);
    }
    fmt::print("would recover {} session(s)\n", missing.size());
    return {};
  }
  return recoverSessions(c, home, host, missing, dir);
}

// kavel pull --project-id ID: one reconcile of the directory (--project, else the working
// directory) against every server session of the project id.
Status reconcileProjectID(client::Client& c, const std::string& projectID,
                          const std::string& project, bool dryRun, bool mine) {
  std::string dir;
  if (!project.empty()) {
    auto abs = paths::abs(project);
    if (!abs) return fail(abs.error());
    dir = *abs;
  } else {
    auto wd = currentDir();
    if (!wd) return fail(wd.error());
    dir = *wd;
  }
  // Without a home directory the project-based sessions are still restored; home-based ones
  // fail alone and stay unmarked, so a later run restores them.
  auto home = homeDir();
  if (mine) return recoverProjectID(c, home ? *home : std::string(), dir, projectID, dryRun);
  if (dryRun) return planProjectID(c, home ? *home : std::string(), dir, projectID);
  auto n = sessionsync::ReconcileOnce(c, home ? *home : std::string(), resolveHost(), dir,
                                      projectID, sessionsync::stdoutLogger());
  if (!n) return fail(n.error());
  fmt::print("pulled {} session(s) for {} into {}\n", *n, projectID, dir);
  return {};
}

}  // namespace

Status cmdPull(const Args& args) {
  FlagSet fs("pull");
  std::string agent, project, host, projectID, scope, name;
  bool latest = false, force = false, dryRun = false, skills = false, mine = false;
  int64_t version = 0;
  fs.stringVar(&agent, "agent", "", "with --latest: restrict to one agent");
  fs.stringVar(&project, "project", "",
               "with --latest: restrict to one project path; also overrides restore directory "
               "for project-based sessions");
  fs.stringVar(&host, "host", "", "with --latest: restrict to sessions pushed from one host");
  fs.boolVar(&latest, "latest", false,
             "pull the most recently updated session matching the filters");
  fs.stringVar(&projectID, "project-id", "",
               "restore every session for this project id into the current directory");
  fs.boolVar(&mine, "mine", false,
             "with --project-id: restore this machine's own sessions of the project that are "
             "missing here");
  fs.boolVar(&force, "force", false, "overwrite existing local files");
  fs.boolVar(&dryRun, "dry-run", false,
             "list archive contents (or, with --skills, the file changes) without writing "
             "anything");
  fs.boolVar(&skills, "skills", false,
             "pull agent configuration (skills, agents, commands, CLAUDE.md) instead of sessions");
  fs.stringVar(&scope, "scope", "user,project,org",
               "with --skills: scopes to pull (comma-separated)");
  fs.intVar(&version, "version", 0,
            "with --skills --name: pull this version of the unit instead of the latest");
  fs.stringVar(&name, "name", "",
               "with --skills: pull only this unit (e.g. skills/deploy, commands/fix-tests, "
               "CLAUDE.md)");
  fs.setUsage([&fs] {
    std::fputs(kPullUsage, stderr);
    fs.printDefaults();
  });
  fs.parse(args);

  auto c = client::Require();
  if (!c) return fail(c.error());

  if (skills) {
    return pullSkills(*c, SkillsFlags{.agents = agent,
                                      .scopes = scope,
                                      .project = project,
                                      .name = name,
                                      .version = version,
                                      .force = force,
                                      .dryRun = dryRun});
  }
  if (!projectID.empty()) return reconcileProjectID(*c, projectID, project, dryRun, mine);

  api::Session s;
  const auto& rest = fs.args();
  if (rest.size() == 1 && !latest) {
    auto got = c->Get(rest[0]);
    if (!got) return fail(got.error());
    s = std::move(*got);
  } else if (latest && rest.empty()) {
    auto list = c->List(agent, project, host, "");
    if (!list) return fail(list.error());
    if (list->empty()) return fail(ErrorKind::NotFound, "no sessions match the given filters");
    s = std::move(list->front());
  } else {
    fs.usage();
    std::exit(2);
  }

  auto body = c->Download(s.ID);
  if (!body) return fail(body.error());
  if (dryRun) return listArchive(*body);

  std::string home;
  std::string dest;
  if (s.Base == agents::kBaseHome) {
    auto h = homeDir();
    if (!h) return fail(h.error());
    home = dest = *h;
  } else if (s.Base == agents::kBaseProject) {
    dest = !project.empty() ? project : s.Project;
    if (dest.empty()) {
      return fail(ErrorKind::Invalid, "session restores into a project directory; pass --project");
    }
    // Only needed to find a custom agent's definition; a project restore works without it.
    if (auto h = homeDir()) home = *h;
  } else {
    return fail(ErrorKind::Invalid, "unknown archive base {}", quote(s.Base));
  }

  // Entries keep the names they were archived with: the pull command does not rename.
  auto unpacked = sessionsync::unpackSession(*body, s, dest, home, force);
  if (!unpacked) return fail(unpacked.error());

  std::string line =
      fmt::format("restored {} session {} ({}) into {}: {} files extracted", s.Agent, s.SessionID,
                  s.Title.empty() ? shortID(s.ID) : s.Title, dest, unpacked->written);
  if (!unpacked->skipped.empty()) {
    line += fmt::format(", {} existing files skipped (use --force to overwrite)",
                        unpacked->skipped.size());
  }
  fmt::print("{}\n", line);
  return {};
}

}  // namespace kavel::cmd
