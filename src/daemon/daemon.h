// The Daemon object: everything the background sync passes work with (the API client, the
// home directory, the host name, the loaded sync state, the skills-pass memory and the
// logger). `kavel daemon` makes one for its whole run; the one-shot commands use session
// sync (sessionsync/) directly.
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
#include "platform/duration.h"
#include "platform/error.h"
#include "platform/timefmt.h"
#include "sessionsync/logger.h"
#include "sessionsync/reconcile.h"
#include "sessionsync/state.h"

namespace kavel::client {
class Client;
}
namespace kavel::api {
struct Session;
}
namespace kavel::secrets {
class Masker;
}

namespace kavel::daemon {

using Logger = sessionsync::Logger;
using State = sessionsync::State;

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
  // Masks credentials in what the push pass sends; none sends the files as they are. Owned
  // by the caller, as the client is.
  const secrets::Masker* masker = nullptr;

  // Formats one line and hands it to the logger.
  template <class... Args>
  void logf(fmt::format_string<Args...> f, Args&&... args) const {
    if (log) log(fmt::format(f, std::forward<Args>(args)...));
  }

  // The restorer of the reconcile pass: this daemon's client, home, host, state, logger and
  // budget, with the pass memory's project identities and refused archives. Valid while
  // the daemon is neither moved nor its state rebuilt.
  sessionsync::Restorer restorer();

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
