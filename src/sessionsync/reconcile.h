// Bringing a project's sessions from other machines onto this one: the restore of one
// server session where the agent here looks for it, and the reconcile step over the
// sessions of a project (what `kavel link`, `kavel pull --project-id` and every daemon pass
// do). Restored sessions are marked in the sync state so that each is restored once.
//
// A Restorer is used by one thread at a time. It owns nothing: the client, the state and the
// optional memories belong to the caller and outlive it.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <string>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "archive/archive.h"
#include "platform/error.h"
#include "sessionsync/logger.h"
#include "sessionsync/state.h"

namespace kavel::client {
class Client;
}
namespace kavel::gitrepo {
class IdentityCache;
}

namespace kavel::sessionsync {

// How long a refused restore waits before it is tried again unchanged.
inline constexpr auto kRefusedRestoreRetry = std::chrono::hours(1);

// Sessions whose archive was refused as too large to restore here, with the digest that was
// refused and when. Such a session is not downloaded again until it changes or an hour has
// passed (the free space may have grown), so a large refused archive is not fetched and
// refused on every daemon pass.
struct Refusal {
  std::string sha256;
  std::chrono::steady_clock::time_point at;
};
using RefusedRestores = std::unordered_map<std::string, Refusal>;

struct Restorer {
  client::Client* client = nullptr;
  std::string home;  // may be empty when it could not be determined
  std::string host;
  State* state = nullptr;
  Logger log;
  // How much a restored archive may expand to; tests give a smaller one.
  archive::Budget budget;
  // Optional: project identities from a cache (else git is asked), and the memory of
  // refused archives (else a refused archive is tried again on the next reconcile).
  gitrepo::IdentityCache* identities = nullptr;
  RefusedRestores* refused = nullptr;

  // Downloads a server session and unpacks it under this machine's home directory (base
  // "home", with the agent's folders named after the project renamed to localDir's) or
  // under localDir (base "project"). Only the agent's own session storage is written;
  // existing files are never overwritten. Returns the number of files written.
  Result<int> restore(const std::string& localDir, const api::Session& s);

  // Restores into dir every listed session of projectID that was pushed from another host
  // and is not yet marked restored; marks each success in the state. Failures are logged
  // and retried next time; an archive refused as too large is retried only once the session
  // changes or kRefusedRestoreRetry has passed. Returns the number of sessions with a file
  // written.
  int reconcile(const std::string& dir, const std::string& projectID,
                const std::vector<api::Session>& sessions);

  // The listed sessions reconcile would restore into dir, in list order: those of projectID
  // pushed from another host, not yet marked restored, and not of another repository than
  // dir's own (two repositories whose remotes end in the same name share a project id).
  std::vector<const api::Session*> toReconcile(const std::string& dir, const std::string& projectID,
                                               const std::vector<api::Session>& sessions) const;

  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (log) log(fmt::format(f, std::forward<Args>(args)...));
  }
};

// One reconcile of one directory for `kavel link` and `kavel pull --project-id`: loads the
// state, lists the server's sessions, restores what is missing and saves the state. Logs
// through log. Returns the number of sessions restored (with at least one file written).
Result<int> ReconcileOnce(client::Client& c, const std::string& home, const std::string& host,
                          const std::string& dir, const std::string& projectID, Logger log);

}  // namespace kavel::sessionsync
