// Uploading one local session, shared by `kavel push` and the daemon's push pass: its
// archive (files, or an agent database's export of its rows) and its metadata record.
//
// Callable from any one thread at a time per Client; PushSession blocks for the upload.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

#include "platform/error.h"
#include "secrets/session.h"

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
namespace kavel::secrets {
class Masker;
}

namespace kavel::sessionsync {

// What masking did to one push: the values replaced in the archive, and the files left out
// because they could not be masked without breaking them.
struct MaskReport {
  size_t masked = 0;
  std::vector<secrets::HeldFile> heldBack;
};

// Writes the session's archive to the sink: its files, or for a session kept in an agent's
// database the export of its rows under the session's one entry name. With a masker that is
// enabled, credentials are masked in what is packed (the local files never change): a file
// with a finding is packed as its masked copy, one that cannot be masked safely is left out,
// and a session whose every file is left out fails. Returns the number of files packed.
Result<int> PackSession(const archive::Sink& sink, const agents::LocalSession& s,
                        const secrets::Masker* masker = nullptr, MaskReport* report = nullptr);

// Packs the session's files into a temporary archive (removed again whatever happens),
// works out the project's identity, and pushes archive and metadata to the server. With a
// masker, the archive and every text of the metadata are masked (see PackSession).
// Returns the server's answer: the stored session and "created", "updated" or "unchanged".
// With `identities`, the project identity comes from that cache, so pushing many sessions of
// one project runs `git` once rather than once per session.
Result<api::PushResult> PushSession(client::Client& c, const std::string& host,
                                    const agents::LocalSession& s,
                                    gitrepo::IdentityCache* identities = nullptr,
                                    const secrets::Masker* masker = nullptr,
                                    MaskReport* report = nullptr);

}  // namespace kavel::sessionsync
