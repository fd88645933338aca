// kavel pull: restores one stored session (by id or the latest matching filters) into this
// machine's home or a project directory, lists an archive instead with --dry-run, or
// restores a whole project into the working directory with --project-id.
#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "agents/agents.h"
#include "agents/placement.h"
#include "api/records.h"
#include "archive/archive.h"
#include "client/config.h"
#include "cmd/commands.h"
#include "cmd/project_dir.h"
#include "cmd/recover.h"
#include "cmd/skills_sync.h"
#include "platform/env.h"
#include "platform/flags.h"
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

// Prints every entry of a session archive, of whatever type: size, local time, name.
Status listArchive(client::Body& body) {
  auto source =
      archive::Source::callback([&body](char* buf, size_t cap) { return body.read(buf, cap); });
  return archive::ListEntries(source, [](const archive::EntryInfo& e) {
    fmt::print("{:>10}  {}  {}\n", e.size, formatLocalMinute(e.modTime), e.name);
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
      if (!name.empty()) fmt::print("{:>10}  {}  {}\n", e.size, formatLocalMinute(e.modTime), name);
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
  auto resolved = resolveProject(project);
  if (!resolved) return fail(resolved.error());
  const std::string& dir = *resolved;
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

// The flags of kavel pull; those of pull --skills are passed on to the skill syncer.
struct PullFlags {
  std::string agent, project, host, projectID, scope, name;
  bool latest = false, force = false, dryRun = false, skills = false, mine = false;
  int64_t version = 0;
};

void definePullFlags(FlagSet& fs, PullFlags& f) {
  fs.stringVar(&f.agent, "agent", "", "with --latest: restrict to one agent");
  fs.stringVar(&f.project, "project", "",
               "with --latest: restrict to one project path; also overrides restore directory "
               "for project-based sessions");
  fs.stringVar(&f.host, "host", "", "with --latest: restrict to sessions pushed from one host");
  fs.boolVar(&f.latest, "latest", false,
             "pull the most recently updated session matching the filters");
  fs.stringVar(&f.projectID, "project-id", "",
               "restore every session for this project id into the current directory");
  fs.boolVar(&f.mine, "mine", false,
             "with --project-id: restore this machine's own sessions of the project that are "
             "missing here");
  fs.boolVar(&f.force, "force", false, "overwrite existing local files");
  fs.boolVar(&f.dryRun, "dry-run", false,
             "list archive contents (or, with --skills, the file changes) without writing "
             "anything");
  fs.boolVar(&f.skills, "skills", false,
             "pull agent configuration (skills, agents, commands, CLAUDE.md) instead of sessions");
  fs.stringVar(&f.scope, "scope", "user,project,org",
               "with --skills: scopes to pull (comma-separated)");
  fs.intVar(&f.version, "version", 0,
            "with --skills --name: pull this version of the unit instead of the latest");
  fs.stringVar(&f.name, "name", "",
               "with --skills: pull only this unit (e.g. skills/deploy, commands/fix-tests, "
               "CLAUDE.md)");
  fs.setUsage([&fs] {
    std::fputs(kPullUsage, stderr);
    fs.printDefaults();
  });
}

// The most recently updated session that matches the --latest filters.
Result<api::Session> latestSession(client::Client& c, const PullFlags& f) {
  auto list = c.List(f.agent, f.project, f.host, "");
  if (!list) return fail(list.error());
  if (list->empty()) return fail(ErrorKind::NotFound, "no sessions match the given filters");
  return std::move(list->front());
}

// Where a session is unpacked: its base directory, and the home directory, which a custom
// agent's definition is looked up in.
struct Destination {
  std::string home;
  std::string dir;
};

// The home directory for a home-based session; for a project-based one --project, else the
// directory it was pushed from.
Result<Destination> destinationOf(const api::Session& s, const std::string& project) {
  Destination d;
  if (s.Base == agents::kBaseHome) {
    auto h = homeDir();
    if (!h) return fail(h.error());
    d.home = d.dir = *h;
  } else if (s.Base == agents::kBaseProject) {
    d.dir = !project.empty() ? project : s.Project;
    if (d.dir.empty()) {
      return fail(ErrorKind::Invalid, "session restores into a project directory; pass --project");
    }
    // Only needed to find a custom agent's definition; a project restore works without it.
    if (auto h = homeDir()) d.home = *h;
  } else {
    return fail(ErrorKind::Invalid, "unknown archive base {}", quote(s.Base));
  }
  return d;
}

// Downloads the session and lists its archive (--dry-run) or unpacks it, entries keeping
// the names they were archived with: pulling by id or --latest does not rename.
Status restoreSession(client::Client& c, const api::Session& s, const PullFlags& f) {
  auto body = c.Download(s.ID);
  if (!body) return fail(body.error());
  if (f.dryRun) return listArchive(*body);
  auto dest = destinationOf(s, f.project);
  if (!dest) return fail(dest.error());
  // What the restore could not do besides (a Codex thread left out of Codex's own index) is
  // said after the files, on standard error.
  std::vector<std::string> notes;
  auto unpacked =
      sessionsync::unpackSession(*body, s, dest->dir, dest->home, f.force, nullptr, {}, {},
                                 [&notes](std::string_view line) { notes.emplace_back(line); });
  if (!unpacked) return fail(unpacked.error());
  for (const auto& n : notes) std::fprintf(stderr, "%s\n", n.c_str());

  std::string line =
      fmt::format("restored {} session {} ({}) into {}: {} files extracted", s.Agent, s.SessionID,
                  s.Title.empty() ? shortID(s.ID) : s.Title, dest->dir, unpacked->written);
  if (!unpacked->skipped.empty()) {
    line += fmt::format(", {} existing files skipped (use --force to overwrite)",
                        unpacked->skipped.size());
  }
  fmt::print("{}\n", line);
  return {};
}

}  // namespace

Status cmdPull(const Args& args) {
  FlagSet fs("pull");
  PullFlags f;
  definePullFlags(fs, f);
  if (auto st = fs.parse(args); !st) return st;

  auto c = client::Require();
  if (!c) return fail(c.error());

  if (f.skills) {
    return pullSkills(*c, SkillsFlags{.agents = f.agent,
                                      .scopes = f.scope,
                                      .project = f.project,
                                      .name = f.name,
                                      .version = f.version,
                                      .force = f.force,
                                      .dryRun = f.dryRun});
  }
  if (!f.projectID.empty()) return reconcileProjectID(*c, f.projectID, f.project, f.dryRun, f.mine);

  const auto& rest = fs.args();
  const bool byID = rest.size() == 1 && !f.latest;
  if (!byID && !(f.latest && rest.empty())) return fs.usageFailure();
  auto s = byID ? c->Get(rest[0]) : latestSession(*c, f);
  if (!s) return fail(s.error());
  return restoreSession(*c, *s, f);
}

}  // namespace kavel::cmd
