// push --skills and pull --skills.

#include "cmd/skills_sync.h"

#include <fmt/format.h>

#include <cstdio>
#include <memory>
#include <set>

#include "platform/env.h"
#include "platform/log.h"
#include "platform/text.h"
#include "skillsync/skillsync.h"

namespace kavel::cmd {
namespace {

// What both commands need for one run. remote is declared before syncer, so it is destroyed after
// the syncer that was handed its address.
struct SyncSetup {
  std::unique_ptr<skillsync::Remote> remote;
  skillsync::Syncer syncer;
  std::vector<skillsync::Target> targets;
};

// Standard output is flushed before anything goes to standard error, so that the lines of
// both streams keep their order on a terminal.
template <class... Args>
void errf(fmt::format_string<Args...> f, Args&&... args) {
  std::fflush(stdout);
  fmt::print(stderr, f, std::forward<Args>(args)...);
}

// The sink for warnings from target selection, unit listing and the syncer; it flushes standard
// output first, as errf does.
void warnLine(const std::string& w) {
  std::fflush(stdout);
  warnf(w);
}

// Resolves the home directory and, when the scopes name project and no --project was given, the
// working directory. It then turns agents and scopes into targets, printing their warnings, and
// builds the syncer. A missing directory or a syncer that cannot be made fails the command before
// any unit is touched.
Result<SyncSetup> skillsSyncer(client::Client* c, const SkillsFlags& f) {
  auto home = homeDir();
  if (!home) return fail(home.error());
  std::string project = f.project;
  if (f.scopes.find("project") != std::string::npos && project.empty()) {
    auto wd = currentDir();
    if (!wd) return fail(wd.error());
    project = *wd;
  }
  SyncSetup s;
  auto targets = skillsync::Targets(f.agents, f.scopes, *home, project);
  for (const auto& w : targets.warnings) warnLine(w);
  s.targets = std::move(targets.targets);
  // Without a client the remote stays null and the syncer is given a null pointer.
  if (c) s.remote = skillsync::ClientRemote(*c);
  auto syncer = skillsync::New(s.remote.get(), *home, warnLine);
  if (!syncer) return fail(syncer.error());
  s.syncer = std::move(*syncer);
  return s;
}

void reportApply(const std::string& label, int64_t version, bool dryRun,
                 const bundle::ApplyResult& r) {
  // padRight widens the verb to 10 columns so "pulled" and "would pull" line up; version 4 with 2
  // written, 0 deleted, 7 unchanged prints "pulled" and five spaces, the label, then "  v4: 2
  // written, 0 deleted, 7 unchanged".
  std::string line = fmt::format("{} {}  v{}: {} written, {} deleted, {} unchanged",
                                 padRight(dryRun ? "would pull" : "pulled", 10), label, version,
                                 r.Written.size(), r.Deleted.size(), r.Unchanged);
  if (!r.Modified.empty()) {
    line +=
        fmt::format(", {} locally modified (kept; use --force to overwrite)", r.Modified.size());
  }
  fmt::print("{}\n", line);
  // Only a dry run lists paths: + to be written, - to be deleted, ! kept because modified locally.
  if (!dryRun) return;
  for (const auto& p : r.Written) fmt::print("  + {}\n", p);
  for (const auto& p : r.Deleted) fmt::print("  - {}\n", p);
  for (const auto& p : r.Modified) fmt::print("  ! {} (modified locally)\n", p);
}

}  // namespace

Status pushSkills(client::Client* c, const SkillsFlags& f) {
  auto setup = skillsSyncer(c, f);
  if (!setup) return fail(setup.error());
  auto& s = setup->syncer;
  int attempted = 0, failed = 0;
  for (const auto& t : setup->targets) {
    auto units = t.Root.Units();
    for (const auto& w : units.warnings) warnLine(w);
    std::set<std::string> seen;
    for (const auto& u : units.units) {
      // --name narrows each target to one unit; only matching units count as attempted and as
      // seen.
      if (!f.name.empty() && u.Name != f.name) continue;
      seen.insert(u.Name);
      ++attempted;
      const std::string label = t.Label(u.Name);
      auto built = s.Build(t, u);
      if (!built) {
        errf("push failed  {}: {}\n", label, built.error().message());
        ++failed;
        continue;
      }
      const api::Bundle& b = built->bundle;
      // A unit whose bundle has no files is passed over silently, yet it still counts as
      // attempted, so --name does not report it missing.
      if (b.Files.empty()) continue;
      const bundle::Entry e = s.Entry(t, u.Name);
      // Compared with the entry last synced for this unit; a match prints that version and sends
      // nothing.
      if (skillsync::Syncer::Unchanged(e, b)) {
        fmt::print("unchanged  {}  (v{}, {} files)\n", label, e.Version, b.Files.size());
        continue;
      }
      if (f.dryRun) {
        fmt::print("would push  {}  ({} files, parent v{})\n", label, b.Files.size(), e.Version);
        continue;
      }
      auto v = s.Push(t, b, built->blobs, f.force);
      if (v) {
        fmt::print("pushed     {}  v{} ({} files)\n", label, *v, b.Files.size());
        continue;
      }
      ++failed;
      // Stale means the server moved past e.Version, the parent this push was built on; the hint
      // names this target's scope.
      if (v.error().is(ErrorKind::Stale)) {
        errf(
            "push failed  {}: the server has a newer version than the one you last synced "
            "(v{}).\n  Run `kavel pull --skills --scope {}` to merge it first, or `kavel push "
            "--skills --force` to overwrite.\n",
            label, e.Version, t.Scope);
      } else {
        errf("push failed  {}: {}\n", label, v.error().message());
      }
    }
    // Only an unfiltered run saw every local unit, so only then is a remembered unit that was not
    // seen reported as removed locally; nothing is deleted on the server.
    if (f.name.empty()) {
      for (const auto& name : s.Names(t)) {
        if (seen.contains(name)) continue;
        fmt::print(
            "missing    {}  (removed locally; server keeps v{}, `kavel skills delete {}` "
            "to remove)\n",
            t.Label(name), s.Entry(t, name).Version, name);
      }
    }
  }
  std::fflush(stdout);
  // attempted is summed over all targets, so NotFound means no target had the named unit.
  if (!f.name.empty() && attempted == 0) {
    return fail(ErrorKind::NotFound, "no local unit named {}", quote(f.name));
  }
  if (failed > 0) return fail(ErrorKind::Other, "{} unit(s) failed to push", failed);
  return {};
}

Status pullSkills(client::Client& c, const SkillsFlags& f) {
  // Checked before any setup or server call.
  if (f.version > 0 && f.name.empty()) {
    return fail(ErrorKind::Invalid, "--version needs --name: versions are per unit");
  }
  auto setup = skillsSyncer(&c, f);
  if (!setup) return fail(setup.error());
  auto& s = setup->syncer;
  skillsync::Remote& remote = *setup->remote;
  // With several scope words, the note for an empty server is left out for each target.
  const size_t scopeWords = split(f.scopes, ',').size();
  int failed = 0;
  for (const auto& t : setup->targets) {
    std::vector<api::Bundle> bundles;
    if (f.version <= 0) {
      auto list = remote.ListBundles(t.Scope, t.Agent, t.Project, f.name);
      // A failed listing ends the whole command, whereas a failed fetch of one version is counted
      // and the next target is tried.
      if (!list) return fail(list.error());
      bundles = std::move(*list);
    } else {
      auto b = remote.GetBundle(t.Key(f.name), f.version);
      if (!b) {
        errf("pull failed  {}: {}\n", t.Label(f.name), b.error().message());
        ++failed;
        continue;
      }
      bundles.push_back(std::move(*b));
    }
    std::set<std::string> seen;
    for (const auto& b : bundles) {
      seen.insert(b.Name);
      auto res = s.Pull(t, b, f.force, f.dryRun);
      if (!res) {
        errf("pull failed  {}: {}\n", t.Label(b.Name), res.error().message());
        ++failed;
        continue;
      }
      reportApply(t.Label(b.Name), b.Version, f.dryRun, *res);
    }
    if (bundles.empty() && scopeWords == 1 && (!f.name.empty() || f.version == 0)) {
      fmt::print("no {}/{} units on the server\n", t.Agent, t.Scope);
    }
    // Only a pull of the newest version of every unit sees the server's whole list for this
    // target, so only then are remembered units it no longer lists removed here; locally modified
    // files stay unless --force is given.
    if (f.name.empty() && f.version == 0) {
      for (const auto& name : s.Names(t)) {
        if (seen.contains(name)) continue;
        auto res = s.Remove(t, name, f.force, f.dryRun);
        if (!res) {
          errf("pull failed  {}: {}\n", t.Label(name), res.error().message());
          ++failed;
          continue;
        }
        std::string line = fmt::format("{} {}  (deleted on server): {} deleted",
                                       padRight(f.dryRun ? "would remove" : "removed", 10),
                                       t.Label(name), res->Deleted.size());
        if (!res->Modified.empty()) {
          line += fmt::format(", {} locally modified (kept; use --force to remove)",
                              res->Modified.size());
        }
        fmt::print("{}\n", line);
      }
    }
  }
  std::fflush(stdout);
  if (failed > 0) return fail(ErrorKind::Other, "{} unit(s) failed to pull", failed);
  return {};
}

}  // namespace kavel::cmd
