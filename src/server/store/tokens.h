// The server's registry of access tokens, kept in D/tokens.json. Only the SHA-256 digest of a
// token is stored or held in memory; the token text itself is seen only by Create's caller.
// Built once at start by OpenTokens and shared by every request thread: lookups take a
// shared lock, Register and Revoke an exclusive one held across the file write, so writes
// never interleave.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "platform/error.h"
#include "platform/shared_mutex.h"
#include "server/store/identity.h"

namespace kavel::server {

// Every generated token starts with this; the registry itself gives it no meaning.
inline constexpr std::string_view kTokenPrefix = "kvl_";

class Tokens : public Authenticator {
 public:
  // One registered token; also the form of each element of tokens.json.
  struct Record {
    std::string ID;    // 8 lower-case hex digits
    std::string Name;  // need not be unique
    std::string Hash;  // hashToken of the token
    bool Admin = false;
    Time CreatedAt = kZeroTime;
  };

  explicit Tokens(std::string path) : path_(std::move(path)) {}

  // True when no token is registered.
  bool Empty() const;
  // Makes a new random token (kTokenPrefix + 48 hex digits) and registers it. The result's
  // Token is the only copy of the secret.
  Result<api::TokenCreated> Create(const std::string& name, bool admin);
  // Registers a given token text. A text already registered returns its first registration
  // unchanged (name and flag given now are ignored) and writes nothing.
  Result<api::TokenInfo> Register(std::string_view token, const std::string& name, bool admin);
  // The registration of a token text, compared by digest in constant time.
  std::optional<api::TokenInfo> Check(std::string_view token) const;
  // Check, as an Identity of the default tenant.
  std::optional<Identity> Authenticate(std::string_view token) const override;
  // Every token in registration order.
  std::vector<api::TokenInfo> List() const;
  // Removes the token with this id: NotFound when there is none. When the file cannot be
  // written the error is returned but the token stays revoked in memory.
  Status Revoke(std::string_view id);

  // SHA-256 of the token text as 64 lower-case hex digits.
  static std::string hashToken(std::string_view token);

  const std::string& path() const { return path_; }

 private:
  friend Result<std::unique_ptr<Tokens>> OpenTokens(const std::string& dataDir);

  // Writes list to tokens.json; the caller holds writeMu_.
  Status save(const std::vector<Record>& list) const;

  std::string path_;
  // Serialises changes, file writes included, so that the file always follows the order of
  // changes. Checks never take it: they see the list published before or after a change.
  std::mutex writeMu_;
  // Guards list_, held only to read it or to publish a new one; never across a file write.
  mutable SharedMutex mu_;
  std::vector<Record> list_;
};

// Loads D/tokens.json; a missing file gives an empty registry, a corrupt one an error (the
// registry is unusable then). A leftover tokens.json.tmp of an interrupted save is removed.
Result<std::unique_ptr<Tokens>> OpenTokens(const std::string& dataDir);

}  // namespace kavel::server
