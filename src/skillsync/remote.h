// The server operations skill sync needs, behind a small interface so that the syncer can be
// tested against an in-memory fake. ClientRemote (client_remote.cpp) forwards each one to
// the API client's blob and bundle operations of the same name.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "bundle/apply.h"
#include "client/client.h"
#include "platform/error.h"

namespace kavel::skillsync {

// Identifies one configuration unit on the server: scope, agent, project, name.
using BundleKey = client::BundleKey;

class Remote {
 public:
  virtual ~Remote() = default;
  // The digests the server lacks, in request order.
  virtual Result<std::vector<std::string>> BlobsCheck(const std::vector<std::string>& shas) = 0;
  // Uploads exactly `length` bytes pulled from `body`.
  virtual Status PutBlob(const std::string& sha, client::BodySource body, int64_t length) = 0;
  virtual Result<bundle::BlobReader> GetBlob(const std::string& sha) = 0;
  // Empty filters are not applied.
  virtual Result<std::vector<api::Bundle>> ListBundles(const std::string& scope,
                                                       const std::string& agent,
                                                       const std::string& project,
                                                       const std::string& name) = 0;
  // A refused stale parent is an error of kind Stale.
  virtual Result<api::Bundle> PutBundle(const BundleKey& key, const api::Bundle& b, bool force) = 0;
  // Version 0 or less: the newest.
  virtual Result<api::Bundle> GetBundle(const BundleKey& key, int64_t version) = 0;
  virtual Result<std::vector<api::Bundle>> BundleHistory(const BundleKey& key) = 0;
  virtual Status DeleteBundle(const BundleKey& key) = 0;
};

// The Remote of a real server, through the API client (which must outlive it).
std::unique_ptr<Remote> ClientRemote(client::Client& c);

}  // namespace kavel::skillsync
