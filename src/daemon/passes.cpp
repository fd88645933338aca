#include "daemon/passes.h"

#include <algorithm>
#include <cstdio>
#include <future>
#include <optional>
#include <system_error>

#include "agents/agents.h"
#include "api/records.h"
#include "client/client.h"
#include "client/config.h"
#include "daemon/listing_file.h"
#include "daemon/skills_pass.h"
#include "gitrepo/gitrepo.h"
#include "platform/env.h"
#include "platform/parallel.h"
#include "platform/paths.h"
#include "platform/text.h"
#include "secrets/session.h"
#include "sessionsync/fingerprint.h"
#include "sessionsync/known_sessions.h"
#include "sessionsync/push.h"
#include "sessionsync/push_loop.h"

namespace kavel::daemon {

namespace {

// Starts asking the server for its list (what changed since the cursor) on a thread of its
// own, through a copy of the client (copies share one connection cache, which is safe
// across threads). Given the path of a kept list, the thread reads that first and asks from
// its cursor. Without a thread to spare there is no asking ahead and the reconcile pass
// asks in turn.
std::optional<std::future<PassMemory::Ahead>> listAhead(client::Client c, std::string cursor,
                                                        std::string keptPath, ListingOwner owner) {
  try {
    return std::async(std::launch::async,
                      [c = std::move(c), cursor = std::move(cursor), keptPath = std::move(keptPath),
                       owner = std::move(owner)]() mutable {
                        PassMemory::Ahead ahead;
                        if (!keptPath.empty()) {
                          ahead.kept = loadListing(keptPath, owner);
                          if (ahead.kept) cursor = ahead.kept->cursor();
                        }
                        ahead.changes = c.ListChanges(cursor);
                        return ahead;
                      });
  } catch (const std::system_error&) {
    return std::nullopt;
  }
}

// The identities an earlier daemon kept, read on a helper thread while the disk is scanned
// (nothing else touches them before the scan ends); read here without a thread to spare.
// Only the first pass of a daemon reads them.
std::optional<std::future<void>> loadKeptIdentities(Daemon& d) {
  if (d.passes->identitiesLoaded) return std::nullopt;
  d.passes->identitiesLoaded = true;
  auto path = identityCachePath(d.state.path);
  if (path.empty()) return std::nullopt;
  try {
    return std::async(std::launch::async,
                      [cache = &d.passes->identities, path] { cache->load(path); });
  } catch (const std::system_error&) {
    d.passes->identities.load(path);
    return std::nullopt;
  }
}

// The sessions kept under the home directory. What the state knows spares reading the
// transcripts of sessions unchanged since their last push; a state without entries knows
// nothing, and asking it would only cost time.
agents::Detection detectHomeSessions(Daemon& d) {
  sessionsync::StateKnownSessions known(
      [&d]() -> const State& {
        d.takeState();
        return d.state;
      },
      d.host);
  auto found = agents::Detect({}, d.home, "", d.stateHasEntries() ? &known : nullptr,
                              client::LinkedDirs());
  for (const auto& w : found.warnings) d.logf("detect: {}", w);
  return found;
}

// Sessions kept inside project directories are found only by looking in each project: every
// linked directory and every one with sessions. Adds them to `found` and returns every
// directory looked at, marked true when it holds sessions.
std::map<std::string, bool> detectInProjects(Daemon& d, const std::vector<std::string>& linkDirs,
                                             agents::Detection& found) {
  std::map<std::string, bool> dirs;
  for (const auto& dir : linkDirs) dirs.emplace(dir, false);
  for (const auto& s : found.sessions) {
    if (!s.Project.empty()) dirs[s.Project] = true;
  }
  std::vector<std::string> searched;
  searched.reserve(dirs.size());
  for (const auto& entry : dirs) searched.push_back(entry.first);
  auto inProjects = agents::DetectProjectBased(d.home, searched);
  for (const auto& w : inProjects.warnings) d.logf("detect: {}", w);
  for (const auto& s : inProjects.sessions) {
    if (!s.Project.empty()) dirs[s.Project] = true;
  }
  std::move(inProjects.sessions.begin(), inProjects.sessions.end(),
            std::back_inserter(found.sessions));
  return dirs;
}

// The project directories served: those with sessions, under the id git gives each. An
// unchanged repository still costs a few stat calls; over hundreds of directories the
// lookups run on a few threads (the cache takes them from several).
ProjectMap servedProjects(Daemon& d, const std::map<std::string, bool>& dirs) {
  std::vector<const std::string*> served;
  for (const auto& [dir, withSessions] : dirs) {
    if (withSessions) served.push_back(&dir);
  }
  std::vector<std::string> ids(served.size());
  parallelFor(
      served.size(), defaultParallelism(),
      [&](size_t i) { ids[i] = d.passes->identities.lookup(*served[i]).ProjectID; },
      /*minPerThread=*/32);
  ProjectMap projects;
  projects.reserve(served.size());
  for (size_t i = 0; i < served.size(); ++i) projects.emplace(*served[i], std::move(ids[i]));
  return projects;
}

// Pushes the sessions changed since their last push, the newest copy of each, and logs what
// happened to each: held-back files and masked values once per pushed version, failures,
// and every push the server did not find unchanged.
void pushChanged(Daemon& d, const std::vector<agents::LocalSession>& sessions) {
  const sessionsync::PushLoop loop{.client = d.client,
                                   .host = d.host,
                                   .identities = &d.passes->identities,
                                   .masker = d.masker,
                                   .state = &d.state,
                                   .newestCopyOnly = true};
  sessionsync::PushAll(loop, sessions, [&d](const sessionsync::PushOutcome& o) {
    const agents::LocalSession& s = o.session;
    for (const auto& held : o.report.heldBack) {
      d.logf("push {} {}: held back {}: {} ({})", s.Agent, shortID(s.SessionID), held.path,
             secrets::KindList(held.kinds), held.reason);
    }
    if (!o.result) {
      d.logf("push {} {}: {}", s.Agent, shortID(s.SessionID), o.result.error().message());
      return;
    }
    if (o.report.masked > 0) {
      d.logf("masked {} secrets in {} {}; kavel secrets shows where", o.report.masked, s.Agent,
             shortID(s.SessionID));
    }
    if (o.result->Status != api::kStatusUnchanged) {
      d.logf("{} {} {} [{}]", o.result->Status, s.Agent, shortID(s.SessionID),
             shortID(o.result->Session.ID));
    }
  });
}

}  // namespace

std::string identityCachePath(const std::string& statePath) {
  if (statePath.empty()) return "";
  return paths::join(paths::dir(statePath), "project-identities.json");
}

void applyLinks(ProjectMap& projects, const std::vector<LinkEntry>& links) {
  for (const auto& l : links) {
    if (!l.dir.empty() && !l.projectID.empty()) projects[l.dir] = l.projectID;
  }
}

void Daemon::SyncOnce() {
  if (!passes) passes = std::make_shared<PassMemory>();
  // The first pass reads the list an earlier daemon kept: on the thread that asks ahead,
  // when there is one, else here.
  std::string keptPath;
  if (!passes->listingLoaded) {
    passes->listingLoaded = true;
    keptPath = listingFilePath(state.path);
  }
  if (passes->listAhead.value_or(stateHasEntries())) {
    passes->changes = listAhead(*client, passes->listing.cursor(), keptPath, listingOwner());
    if (passes->changes) keptPath.clear();
  }
  if (!keptPath.empty()) {
    if (auto kept = loadListing(keptPath, listingOwner())) passes->listing = std::move(*kept);
  }
  std::vector<LinkEntry> entries;
  if (auto links = client::LoadLinks()) {
    for (const auto& l : *links) entries.push_back({l.Dir, l.ProjectID});
  } else {
    logf("links: {}", links.error().message());
  }
  std::vector<std::string> linkDirs;
  for (const auto& e : entries) {
    if (!e.dir.empty()) linkDirs.push_back(e.dir);
  }
  ProjectMap projects = pushPass(linkDirs);
  applyLinks(projects, entries);
  passes->listAhead = !projects.empty();
  reconcilePass(projects);
  skillsPass(*this, projects);
  takeState();
  if (auto st = state.Save(); !st) logf("state save: {}", st.error().message());
  // Only a cache: a failure to keep it costs the next daemon's first pass some git runs, and
  // a directory where the state cannot be saved is reported just above.
  if (auto path = identityCachePath(state.path); !path.empty()) {
    (void)passes->identities.save(path);
  }
  keepListing(false);
  passes->releaseFound();
}

void Daemon::keepListing(bool stopping) {
  if (!passes || !passes->listingChanged) return;
  const std::string path = listingFilePath(state.path);
  if (path.empty()) return;
  const auto now = std::chrono::steady_clock::now();
  if (!stopping && passes->listingSaved && now - *passes->listingSaved < kListingSaveInterval) {
    return;
  }
  // Only a cache, as the identities are: a list that cannot be written costs the next
  // daemon's first pass the whole list, and is tried again after the interval, not on
  // every pass.
  if (saveListing(path, listingOwner(), passes->listing)) passes->listingChanged = false;
  passes->listingSaved = now;
}

ListingOwner Daemon::listingOwner() const {
  return ListingOwner{client ? client->base() : "", client ? client->token() : "", host};
}

std::unordered_map<std::string, std::string> Daemon::pushPass(
    const std::vector<std::string>& linkDirs) {
  if (!passes) passes = std::make_shared<PassMemory>();
  auto identitiesLoading = loadKeptIdentities(*this);
  agents::Detection found = detectHomeSessions(*this);
  if (identitiesLoading) identitiesLoading->get();
  std::map<std::string, bool> dirs = detectInProjects(*this, linkDirs, found);
  ProjectMap projects = servedProjects(*this, dirs);

  // The state is needed from here on; a freshly started daemon built it meanwhile.
  takeState();
  // Kept for the reconcile pass (local copies) until the state is written.
  passes->releaseFound();
  passes->found = std::move(found.sessions);
  pushChanged(*this, passes->found);
  passes->foundProjects = projects;
  return projects;
}

void Daemon::reconcilePass(const std::unordered_map<std::string, std::string>& projects) {
  if (!passes) passes = std::make_shared<PassMemory>();
  takeState();
  std::optional<Result<api::SessionChanges>> answer;
  if (passes->changes) {
    PassMemory::Ahead ahead = passes->changes->get();
    passes->changes.reset();
    if (ahead.kept) passes->listing = std::move(*ahead.kept);
    answer = std::move(ahead.changes);
  }
  // A listing asked for ahead but not needed ends here.
  if (projects.empty()) return;
  auto changes = answer ? std::move(*answer) : client->ListChanges(passes->listing.cursor());
  if (!changes) {
    logf("reconcile: list failed: {}", changes.error().message());
    return;
  }
  if (changes->Full || !changes->Sessions.empty() || !changes->Deleted.empty()) {
    passes->listingChanged = true;
  }
  passes->listing.apply(std::move(*changes));
  // Only sessions of other hosts that were never restored can be restored; grouping them
  // by project id once keeps a pass over many projects and sessions linear. The cheap tests
  // come first: most listed sessions are this host's own or restored long ago.
  std::unordered_map<std::string, std::vector<const api::Session*>> byProject;
  for (const auto& s : passes->listing.sessions()) {
    if (s.Host == host || s.ProjectID.empty()) continue;
    if (auto it = state.Restored.find(s.ID); it != state.Restored.end() && it->second) continue;
    if (isLocalCopy(s, passes->localIdentities())) continue;
    byProject[s.ProjectID].push_back(&s);
  }
  for (const auto& [dir, projectID] : projects) {
    // An empty id would match every session pushed without a project.
    if (projectID.empty()) continue;
    auto it = byProject.find(projectID);
    if (it == byProject.end()) continue;
    std::vector<api::Session> candidates;
    candidates.reserve(it->second.size());
    for (const auto* s : it->second) candidates.push_back(*s);
    restorer().reconcile(dir, projectID, candidates);
  }
}

const std::unordered_set<std::string>& PassMemory::localIdentities() {
  if (!local_) {
    local_.emplace();
    local_->reserve(found.size());
    static const std::string kNoProject;
    for (const auto& s : found) {
      const std::string* projectID = &kNoProject;
      if (!s.Project.empty()) {
        if (auto it = foundProjects.find(s.Project); it != foundProjects.end()) {
          projectID = &it->second;
        }
      }
      local_->insert(localIdentity(s.Agent, s.SessionID, *projectID));
    }
  }
  return *local_;
}

void PassMemory::releaseFound() {
  found = {};
  foundProjects = {};
  local_.reset();
}

std::string localIdentity(std::string_view agent, std::string_view sessionID,
                          std::string_view projectID) {
  return fmt::format("{}|{}|{}", agent, sessionID, projectID);
}

bool isLocalCopy(const api::Session& s, const std::unordered_set<std::string>& local) {
  return local.contains(localIdentity(s.Agent, s.SessionID, s.ProjectID));
}

std::vector<api::Session> withoutLocalCopies(std::vector<api::Session> sessions,
                                             const std::unordered_set<std::string>& local) {
  std::erase_if(sessions, [&](const api::Session& s) { return isLocalCopy(s, local); });
  return sessions;
}

std::map<std::string, int> unreconciledCounts(const std::vector<api::Session>& sessions,
                                              const std::set<std::string>& knownProjectIDs,
                                              const std::string& host, const State* state) {
  std::map<std::string, int> counts;
  for (const auto& s : sessions) {
    if (s.ProjectID.empty() || s.Host == host || knownProjectIDs.contains(s.ProjectID)) continue;
    if (state) {
      if (auto it = state->Restored.find(s.ID); it != state->Restored.end() && it->second) continue;
    }
    ++counts[s.ProjectID];
  }
  return counts;
}

std::string unreconciledReport(const std::map<std::string, int>& counts) {
  if (counts.empty()) return "";
  std::string out = "\n";
  for (const auto& [id, n] : counts) {
    out += fmt::format("  {} session(s) under {} are on the server but not here \u2014\n", n,
                       quote(id));
    out += fmt::format(
        "    cd into that project and run `kavel link` (or `kavel pull --project-id {}`)\n", id);
  }
  return out;
}

void printUnreconciled() {
  auto c = client::Require();
  if (!c) return;
  auto home = homeDir();
  if (!home) return;
  const std::string host = resolveHost();

  std::set<std::string> known;
  std::set<std::string> dirs;
  for (const auto& s : agents::Detect({}, *home, "", nullptr, client::LinkedDirs()).sessions) {
    if (!s.Project.empty()) dirs.insert(s.Project);
  }
  // The daemon's identity cache spares a git run per unchanged repository.
  gitrepo::IdentityCache identities;
  auto statePathOr = sessionsync::statePath();
  const std::string cachePath = statePathOr ? identityCachePath(*statePathOr) : "";
  if (!cachePath.empty()) identities.load(cachePath);
  for (const auto& dir : dirs) known.insert(identities.lookup(dir).ProjectID);
  if (!cachePath.empty()) (void)identities.save(cachePath);
  if (auto links = client::LoadLinks()) {
    for (const auto& l : *links) known.insert(l.ProjectID);
  }

  auto sessions = c->List("", "", "", "");
  if (!sessions) return;
  auto state = sessionsync::LoadState();
  std::string report =
      unreconciledReport(unreconciledCounts(*sessions, known, host, state ? &*state : nullptr));
  std::fwrite(report.data(), 1, report.size(), stdout);
  std::fflush(stdout);
}

}  // namespace kavel::daemon
