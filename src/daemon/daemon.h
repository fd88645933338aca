// The Daemon object: everything a sync pass, a restore or a reconcile works with (the API
// client, the home directory, the host name, the loaded State, the skills-pass memory and
// the logger). `kavel daemon` makes one for its whole run; `kavel link` and
// `kavel pull --project-id` make one for a single reconcile (ReconcileOnce).
//
// A Daemon is used by one thread at a time and holds no locks. It does not own its client:
// the caller keeps the Client alive for as long as the Daemon is used.
#pragma once

#include <chrono>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "archive/archive.h"
#include "daemon/state.h"
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/timefmt.h"

namespace kavel::client {
class Client;
}
namespace kavel::api {
struct Session;
}

namespace kavel::daemon {

// Receives one message line at a time, without its line break; adds any prefix it wants.
using Logger = std::function<void(std::string_view line)>;

// A logger writing plain lines to standard output (the link and pull --project-id paths).
Logger stdoutLogger();

// The skills pass remembers, per unit, the manifest it last saw and since when, so that a
// unit is published only after it has been quiet for the debounce window.
struct pending {
  std::string hash;        // manifest text of the unit last observed
  Time first = kZeroTime;  // when that text was first observed
};

struct debouncer {
  Duration window{};
  std::unordered_map<std::string, pending> seen;  // unit label -> pending
};

// Memory of the skills pass for the daemon's lifetime; never saved.
struct skillsSync {
  debouncer deb;
  std::unordered_set<std::string> logged;  // once-only log lines already written
};

// State the sync passes keep in memory from one pass to the next (for example the project
// identity of each directory). Defined by the pass code; the Daemon only carries it.
struct PassMemory;
struct ListingOwner;

class Daemon {
 public:
  client::Client* client = nullptr;
  std::string home;  // may be empty when it could not be determined (see restore)
  std::string host;
  State state;
  // The state's maps while a helper thread still builds them (New with
  // StateLoading::Background), with the number of entries they will hold. The passes call
  // takeState() before they read or change the state.
  std::optional<std::future<Result<State>>> stateBuilding;
  size_t stateBuildingEntries = 0;
  std::optional<skillsSync> skills;  // none when the skills pass is switched off
  Logger log;
  std::shared_ptr<PassMemory> passes;
  // How much a restored archive may expand to; tests give a smaller one.
  archive::Budget restoreBudget;

  // Formats one line and hands it to the logger.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (log) log(fmt::format(f, std::forward<Args>(args)...));
  }

  // Downloads a server session and unpacks it under this machine's home directory (base
  // "home", with the Claude Code transcript directory renamed to the local project path)
  // or under localDir (base "project"). Only the agent's own session storage is written;
  // existing files are never overwritten. Returns the number of files written.
  Result<int> restore(const std::string& localDir, const api::Session& s);

  // Restores into dir every listed session of projectID that was pushed from another host
  // and is not yet marked restored; marks each success in state.Restored. Failures are
  // logged and retried next time; an archive refused as too large is retried only once the
  // session changes or an hour has passed (see PassMemory::refused). Returns the number of
  // sessions with a file written.
  int reconcile(const std::string& dir, const std::string& projectID,
                const std::vector<api::Session>& sessions);

  // The listed sessions reconcile would restore into dir, in list order: those of projectID
  // pushed from another host, not yet marked restored, and not of another repository than
  // dir's own (two repositories whose remotes end in the same name share a project id).
  std::vector<const api::Session*> toReconcile(const std::string& dir, const std::string& projectID,
                                               const std::vector<api::Session>& sessions);

  // Waits for the maps a helper thread builds, if any, and puts them in `state`.
  void takeState();
  // Whether the state records any pushed or restored session (without waiting for it).
  bool stateHasEntries() const;

  // The loop and its passes, defined beside the loop (run.cpp, passes.cpp).
  void Run(std::stop_token cancel, Duration interval);
  void SyncOnce();
  // Pushes what changed; linkDirs are the linked project directories, searched (with every
  // directory of a local session) for the sessions that live inside a project.
  std::unordered_map<std::string, std::string> pushPass(
      const std::vector<std::string>& linkDirs = {});
  void reconcilePass(const std::unordered_map<std::string, std::string>& projects);
  // Writes the server's list as the passes saw it to disk when it changed and the last
  // write is kListingSaveInterval old, or at once when stopping.
  void keepListing(bool stopping);
  // Whom the kept list belongs to: this client's server and token, and this host.
  ListingOwner listingOwner() const;
};

// Whether the daemon's skills pass runs: off only when $KAVEL_SYNC_SKILLS is exactly "0".
bool skillsEnabled();

// $KAVEL_SKILLS_DEBOUNCE read as a duration when it parses and is not negative, else 2m.
Duration skillsDebounce();

// How New reads the state: all at once, or only the file and its check, the maps then being
// built on a helper thread while the first pass scans the disk (what `kavel daemon` does).
enum class StateLoading { Now, Background };

// Loads the State and builds a Daemon around it; a damaged state file is an error, in the
// background case too (a file that passes the check cannot fail to build).
Result<Daemon> New(client::Client& client, std::string home, std::string host, Logger log,
                   StateLoading loading = StateLoading::Now);

}  // namespace kavel::daemon
