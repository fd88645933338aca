// The Remote of a real server: each operation forwards to the API client's operation of the
// same name; a blob's reply body becomes the BlobReader that apply pulls from.

#include <memory>

#include "client/client.h"
#include "skillsync/remote.h"

namespace kavel::skillsync {
namespace {

// Holds no state beyond a borrowed client, so every call goes over that client's connection
// settings and its errors pass through unchanged.
class ClientBackedRemote : public Remote {
 public:
  // Stores a reference: the client must outlive this remote.
  explicit ClientBackedRemote(client::Client& c) : c_(c) {}

  Result<std::vector<std::string>> BlobsCheck(const std::vector<std::string>& shas) override {
    return c_.BlobsCheck(shas);
  }
  Status PutBlob(const std::string& sha, client::BodySource body, int64_t length) override {
    return c_.PutBlob(sha, std::move(body), length);
  }
  Result<bundle::BlobReader> GetBlob(const std::string& sha) override {
    // A failed request returns its error before any reader exists.
    auto body = c_.GetBlob(sha);
    if (!body) return fail(body.error());
    // The body moves into a shared pointer so the reader's callable can be copied while every copy
    // still reads the one reply stream, and the body stays alive as long as any copy does.
    auto shared = std::make_shared<client::Body>(std::move(*body));
    return bundle::BlobReader(
        [shared](char* buf, size_t cap) -> Result<size_t> { return shared->read(buf, cap); });
  }
  Result<std::vector<api::Bundle>> ListBundles(const std::string& scope, const std::string& agent,
                                               const std::string& project,
                                               const std::string& name) override {
    return c_.ListBundles(scope, agent, project, name);
  }
  Result<api::Bundle> PutBundle(const BundleKey& key, const api::Bundle& b, bool force) override {
    return c_.PutBundle(key, b, force);
  }
  Result<api::Bundle> GetBundle(const BundleKey& key, int64_t version) override {
    return c_.GetBundle(key, version);
  }
  Result<std::vector<api::Bundle>> BundleHistory(const BundleKey& key) override {
    return c_.BundleHistory(key);
  }
  Status DeleteBundle(const BundleKey& key) override { return c_.DeleteBundle(key); }

 private:
  client::Client& c_;
};

}  // namespace

// The returned remote borrows c and must not be used after c is destroyed.
std::unique_ptr<Remote> ClientRemote(client::Client& c) {
  return std::make_unique<ClientBackedRemote>(c);
}

}  // namespace kavel::skillsync
