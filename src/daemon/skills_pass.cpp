/*
 * Runs the daemon's configuration sync pass. It takes one server listing, then handles each user,
 * org and project target in three steps: it removes units gone from the server, pulls newer server
 * versions or reports conflicts, and pushes local changes. The debouncer in the daemon's skills
 * memory holds each label's latest manifest text and the time it was first seen, so a push waits
 * until that text has stayed the same for the window. Pushes, pulls, removals and unchanged units
 * clear that entry. once() keeps a set of logged messages, so each conflict or stale report
 * appears only once per label and version.
 */
#include "daemon/skills_pass.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "client/client.h"
#include "skillsync/skillsync.h"

namespace kavel::daemon {

std::string manifestHash(const bundle::Manifest& m) {
  std::vector<std::string> lines;
  lines.reserve(m.size());
  for (const auto& [path, sha] : m) lines.push_back(path + "=" + sha);
  // Sorting makes the text independent of the manifest's iteration order, so two manifests with
  // the same paths and digests give equal text.
  std::sort(lines.begin(), lines.end());
  std::string out;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i > 0) out += '\n';
    out += lines[i];
  }
  return out;
}

bool Observe(debouncer& deb, const std::string& label, const std::string& hash, Time now) {
  auto it = deb.seen.find(label);
  // Same text as before: it has settled once the time since it was first seen reaches the window.
  // Example with a 10s window: first seen at 0s gives false at 5s and true at 12s.
  if (it != deb.seen.end() && it->second.hash == hash) return now - it->second.first >= deb.window;
  // New or changed text restarts the wait from now; with a zero window it counts as settled at
  // once.
  deb.seen[label] = pending{hash, now};
  return deb.window == Duration::zero();
}

void Forget(debouncer& deb, const std::string& label) { deb.seen.erase(label); }

bool once(skillsSync& s, std::string_view kind, std::string_view label, int64_t version) {
  return s.logged.insert(fmt::format("{} {}@{}", kind, label, version)).second;
}

PullDecision decidePull(int64_t stateVersion, int64_t serverVersion, bool org, bool existsLocally,
                        bool changedLocally) {
  // Example: state v3, server v5, a user target whose files exist and are unchanged gives Pull;
  // modified files give Conflict; state v0 with files present gives Conflict. Org targets and
  // units without local files are pulled whenever the server is newer.
  if (stateVersion >= serverVersion) return PullDecision::Nothing;
  if (org || !existsLocally) return PullDecision::Pull;
  if (stateVersion == 0 || changedLocally) return PullDecision::Conflict;
  return PullDecision::Pull;
}

namespace {

using UnitIndex = std::set<std::tuple<std::string, std::string, std::string, std::string>>;

void syncTarget(Daemon& d, skillsync::Syncer& s, const skillsync::Target& t,
                const std::vector<api::Bundle>& listed, const UnitIndex& onServer, Time now) {
  skillsSync& mem = *d.skills;

  std::map<std::string, bundle::Built> local;
  // Org targets are never built, so they are never pushed; only their removals and pulls run.
  if (!t.IsOrg()) {
    for (const auto& u : t.Root.Units().units) {
      auto built = s.Build(t, u);
      // Units that fail to build, or that build with no files, take no part in pushing.
      if (built && !built->bundle.Files.empty()) local.emplace(u.Name, std::move(*built));
    }
  }

  for (const auto& name : s.Names(t)) {
    // A name the syncer reports for this target that is absent from the server listing is removed
    // here.
    if (onServer.contains({t.Scope, t.Agent, t.Project, name})) continue;
    const std::string label = t.Label(name);
    auto res = s.Remove(t, name, false, false);
    if (!res) {
      d.logf("skills: remove {}: {}", label, res.error().message());
      continue;
    }
    if (!res->Deleted.empty() || !res->Modified.empty()) {
      d.logf("skills removed {} (deleted on server): {} files, {} modified kept", label,
             res->Deleted.size(), res->Modified.size());
    }
    // Erasing it keeps the push step from sending the removed unit back in this pass.
    local.erase(name);
    Forget(mem.deb, label);
  }

  for (const auto& b : listed) {
    if (b.Scope != t.Scope || b.Agent != t.Agent || b.Project != t.Project) continue;
    const std::string label = t.Label(b.Name);
    const bundle::Entry e = s.Entry(t, b.Name);
    auto here = local.find(b.Name);
    const bool exists = here != local.end();
    const bool changed =
        exists && manifestHash(bundle::ManifestOf(here->second.bundle)) != manifestHash(e.Manifest);
    switch (decidePull(e.Version, b.Version, t.IsOrg(), exists, changed)) {
      case PullDecision::Nothing:
        break;
      case PullDecision::Pull: {
        auto res = s.Pull(t, b, t.IsOrg(), false);
        if (!res) {
          d.logf("skills: pull {}: {}", label, res.error().message());
          break;
        }
        d.logf("skills pulled {} v{}: {} written, {} deleted", label, b.Version,
               res->Written.size(), res->Deleted.size());
        // A pulled unit drops out of the push step for this pass.
        local.erase(b.Name);
        Forget(mem.deb, label);
        break;
      }
      case PullDecision::Conflict:
        if (once(mem, "conflict", label, b.Version)) {
          d.logf(
              "skills conflict {}: server has v{}, local files modified; run `kavel pull "
              "--skills` to resolve",
              label, b.Version);
        }
        break;
    }
  }

  for (auto& [name, built] : local) {
    const std::string label = t.Label(name);
    const bundle::Entry e = s.Entry(t, name);
    if (skillsync::Syncer::Unchanged(e, built.bundle)) {
      Forget(mem.deb, label);
      continue;
    }
    // Pushes only once the debouncer reports the current text as settled. A failed push keeps the
    // debounce entry, so a later pass with the same text retries without waiting again.
    if (!Observe(mem.deb, label, manifestHash(bundle::ManifestOf(built.bundle)), now)) continue;
    auto v = s.Push(t, built.bundle, built.blobs, false);
    if (v) {
      Forget(mem.deb, label);
      d.logf("skills pushed {} v{} ({} files)", label, *v, built.bundle.Files.size());
    } else if (v.error().is(ErrorKind::Stale)) {
      if (once(mem, "stale", label, e.Version)) {
        d.logf("skills stale {}: server moved past v{}; run `kavel pull --skills` to merge", label,
               e.Version);
      }
    } else {
      d.logf("skills: push {}: {}", label, v.error().message());
    }
  }
}

}  // namespace

void skillsPassWith(Daemon& d, skillsync::Remote& remote, const ProjectMap& projects) {
  if (!d.skills) return;
  auto syncer =
      skillsync::New(&remote, d.home, [&d](const std::string& w) { d.logf("skills: {}", w); });
  if (!syncer) {
    d.logf("skills: {}", syncer.error().message());
    return;
  }
  syncer->Host = d.host;

  // User and org targets come first, then the project targets of each directory in sorted order,
  // so targets are handled in the same order on every pass.
  std::vector<skillsync::Target> targets = skillsync::Targets("", "user,org", d.home, "").targets;
  std::vector<std::string> dirs;
  for (const auto& [dir, id] : projects) dirs.push_back(dir);
  std::sort(dirs.begin(), dirs.end());
  for (const auto& dir : dirs) {
    for (auto& t : skillsync::Targets("", "project", d.home, dir).targets) {
      targets.push_back(std::move(t));
    }
  }

  // One unfiltered listing serves every target; if it fails, nothing is removed, pulled or pushed
  // in this pass.
  auto listed = remote.ListBundles("", "", "", "");
  if (!listed) {
    d.logf("skills: list failed: {}", listed.error().message());
    return;
  }
  UnitIndex onServer;
  for (const auto& b : *listed) onServer.insert({b.Scope, b.Agent, b.Project, b.Name});

  // One timestamp for the whole pass, so every label's debounce is measured against the same
  // moment.
  const Time passTime = now();
  for (const auto& t : targets) syncTarget(d, *syncer, t, *listed, onServer, passTime);
}

void skillsPass(Daemon& d, const ProjectMap& projects) {
  // Needs both the skills memory and a server client.
  if (!d.skills || !d.client) return;
  auto remote = skillsync::ClientRemote(*d.client);
  skillsPassWith(d, *remote, projects);
}

}  // namespace kavel::daemon
