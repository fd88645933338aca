// Uploading one local session, shared by `kavel push` and the daemon's push pass: its
// archive (files, or an agent database's export of its rows) and its metadata record.
//
// Callable from any one thread at a time per Client; PushSession blocks for the upload.
#pragma once

#include <string>

#include "platform/error.h"

namespace kavel::client {
class Client;
}
namespace kavel::agents {
struct LocalSession;
}
namespace kavel::api {
struct PushResult;
}
namespace kavel::gitrepo {
class IdentityCache;
}
namespace kavel::archive {
class Sink;
}

namespace kavel::sessionsync {

// Writes the session's archive to the sink: its files, or for a session kept in an agent's
// database the export of its rows under the session's one entry name. Returns the number
// of files packed.
Result<int> PackSession(const archive::Sink& sink, const agents::LocalSession& s);

// Packs the session's files into a temporary archive (removed again whatever happens),
// works out the project's identity, and pushes archive and metadata to the server.
// Returns the server's answer: the stored session and "created", "updated" or "unchanged".
// With `identities`, the project identity comes from that cache, so pushing many sessions of
// one project runs `git` once rather than once per session.
Result<api::PushResult> PushSession(client::Client& c, const std::string& host,
                                    const agents::LocalSession& s,
                                    gitrepo::IdentityCache* identities = nullptr);

}  // namespace kavel::sessionsync
