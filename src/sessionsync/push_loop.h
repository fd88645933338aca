// The one loop that pushes a list of local sessions, shared by `kavel push` and the daemon's
// push pass: it picks the sessions worth sending, pushes them one after the other through
// PushSession, and hands each outcome to the caller, who prints or logs it.
//
// Runs on the calling thread and blocks for every upload; only the comparison with the
// sync state is spread over a few helper threads, which read and never write.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "platform/error.h"
#include "sessionsync/push.h"

namespace kavel::agents {
struct LocalSession;
}
namespace kavel::api {
struct PushResult;
}
namespace kavel::client {
class Client;
}
namespace kavel::gitrepo {
class IdentityCache;
}
namespace kavel::secrets {
class Masker;
}

namespace kavel::sessionsync {

struct State;

struct PushLoop {
  client::Client* client = nullptr;
  std::string host;
  // Project identities, so that many sessions of one project ask git once; none asks git
  // for every session with a project.
  gitrepo::IdentityCache* identities = nullptr;
  // Masks credentials in what is sent (see PackSession); none sends the files as they are.
  const secrets::Masker* masker = nullptr;
  // With a state, a session whose fingerprint equals its entry is not sent again, and every
  // accepted push records the fingerprint the session had before it was packed.
  State* state = nullptr;
  // Sends only the first of several sessions with one key (the newest, as detection lists
  // them): two copies of one conversation would otherwise overwrite each other on the server
  // on every pass. `kavel push` sends what it is shown and leaves this off.
  bool newestCopyOnly = false;
};

// One session's push, as the caller is told of it once the upload has ended.
struct PushOutcome {
  const agents::LocalSession& session;
  const MaskReport& report;
  const Result<api::PushResult>& result;
};

// Pushes the sessions the loop's settings pick, in their order, calling done after each
// upload, before the next begins.
void PushAll(const PushLoop& loop, const std::vector<agents::LocalSession>& sessions,
             const std::function<void(const PushOutcome&)>& done);

}  // namespace kavel::sessionsync
