// Uploading one local session, shared by `kavel push` and the daemon's push pass, and the
// fingerprint with which the daemon skips sessions unchanged since their last push.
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

namespace kavel::daemon {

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

// "MODTIME-COUNT-BYTES": the session's modification time in nanoseconds since the epoch,
// the number of listed files and the sum of their current sizes (following links; a file
// that cannot be examined adds 0). Costs one stat per listed file and reads nothing.
// For a session kept in an agent's database: "MODTIME-ROWS-ROWS...", its row counts in
// place of the file count and sizes.
std::string fingerprint(const agents::LocalSession& s);
// The fingerprint written into `out` (its old text replaced), so that a pass over many
// sessions can reuse one buffer.
void fingerprintInto(const agents::LocalSession& s, std::string& out);

}  // namespace kavel::daemon
