// The passes of one daemon sync (Daemon::SyncOnce, pushPass, reconcilePass, declared in
// daemon.h) and the report of projects that exist on the server but not on this machine,
// which `kavel status` prints. Passes run on the daemon's one sync thread; only the listing
// of the server's sessions may be fetched on a helper thread while the push pass runs.
#pragma once

#include <chrono>
#include <future>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "agents/agents.h"
#include "api/records.h"
#include "daemon/daemon.h"
#include "daemon/listing.h"
#include "gitrepo/identity_cache.h"
#include "sessionsync/reconcile.h"

namespace kavel::daemon {

// Local project directory -> project id.
using ProjectMap = std::unordered_map<std::string, std::string>;

// What the passes carry from one pass to the next. The project identity of a directory
// needs a `git` run; the cache asks again only when the repository's config changed, so an
// idle pass over many sessions starts no process at all.
struct PassMemory {
  PassMemory() = default;
  // Tests count the git lookups through their own remote function.
  explicit PassMemory(gitrepo::IdentityCache::RemoteFn remote) : identities(std::move(remote)) {}

  gitrepo::IdentityCache identities;
  // Whether the identities kept on disk by an earlier daemon were read in.
  bool identitiesLoaded = false;
  // The sessions the push pass found here, with the project id of each directory as the
  // push pass gave it (before links). Kept for the reconcile pass of the same sync and let
  // go once the state is written.
  std::vector<agents::LocalSession> found;
  ProjectMap foundProjects;
  // "agent|session id|project id" of every session in `found`. A server session with the
  // same three is this machine's own conversation coming back through another host (which
  // restored it and pushed it under its own name): restoring it would put a second copy
  // beside the original. Built when a pass first needs it: a pass whose listed sessions are
  // all this host's own or restored long ago never does.
  const std::unordered_set<std::string>& localIdentities();
  // Lets go of `found` and what was built from it.
  void releaseFound();
  // The server's list as the last pass saw it; each pass asks only for what changed since.
  // It is kept on disk too (listing_file.h): read in by the first pass, written when it
  // changed, at most every kListingSaveInterval while the daemon runs and when it stops.
  KeptListing listing;
  bool listingLoaded = false;
  bool listingChanged = false;  // since it was last written
  std::optional<std::chrono::steady_clock::time_point> listingSaved;
  // Asking the server is the slowest step of a pass over many unchanged sessions when the
  // server has no change feed (or after a start, when the whole list comes). When the last
  // pass served a project directory, this one is all but sure to ask too, so SyncOnce asks
  // on a helper thread before the push pass and the answer is prepared while the push pass
  // scans the disk. The reconcile pass takes the answer; it is dropped unused when the pass
  // turns out to know no project directory. None before the first pass, which goes by the
  // state: a machine that pushed or restored sessions before serves project directories.
  std::optional<bool> listAhead;
  // What the helper thread brings back: the answer, and on a first pass the list an earlier
  // daemon kept on disk (read there too, as its owner check is the first use of the digest
  // code and costs a few milliseconds), from whose cursor it asked.
  struct Ahead {
    std::optional<KeptListing> kept;
    Result<api::SessionChanges> changes;
  };
  std::optional<std::future<Ahead>> changes;
  // Sessions whose archive was refused as too large to restore here (see RefusedRestores).
  sessionsync::RefusedRestores refused;

 private:
  std::optional<std::unordered_set<std::string>> local_;
};

// How often at most a running daemon writes the server's list to disk. A team's list can be
// tens of MB; an older list on disk costs a restarted daemon only the changes since.
inline constexpr auto kListingSaveInterval = std::chrono::minutes(10);

// Where the project identities are kept between runs: beside the daemon state, so that
// the first pass of a freshly started daemon asks git only about repositories that changed.
std::string identityCachePath(const std::string& statePath);

// The server sessions reconcile may restore: all but those whose agent, session id and
// project id belong to a session found here (isLocalCopy).
std::vector<api::Session> withoutLocalCopies(std::vector<api::Session> sessions,
                                             const std::unordered_set<std::string>& local);
std::string localIdentity(std::string_view agent, std::string_view sessionID,
                          std::string_view projectID);
bool isLocalCopy(const api::Session& s, const std::unordered_set<std::string>& local);

// The project directories the daemon serves: every directory with local sessions under the
// id git gives it, with each link of links.json (directory and id both set) overriding or
// adding its directory.
struct LinkEntry {
  std::string dir, projectID;
};
void applyLinks(ProjectMap& projects, const std::vector<LinkEntry>& links);

// Per project id, the listed sessions that belong to a project, come from another host, are
// of no project known here and were never restored here; sorted by id.
std::map<std::string, int> unreconciledCounts(const std::vector<api::Session>& sessions,
                                              const std::set<std::string>& knownProjectIDs,
                                              const std::string& host, const State* state);
// The lines printUnreconciled writes for those counts ("" when there are none).
std::string unreconciledReport(const std::map<std::string, int>& counts);

// Prints the unreconciled report for this machine to standard output. Never fails: without
// a login, a home directory or an answer from the server it prints nothing.
void printUnreconciled();

}  // namespace kavel::daemon
