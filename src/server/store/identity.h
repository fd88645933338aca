// The authenticated caller as the HTTP layer sees it, and the interface that turns a bearer
// token into one. Implementations must be safe to call from many request threads at once.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kavel::server {

struct Identity {
  std::string ID;      // the token's id
  std::string Tenant;  // the storage area; empty is the default tenant
  std::string Name;    // the token's name
  bool Admin = false;

  bool operator==(const Identity&) const = default;
};

class Authenticator {
 public:
  virtual ~Authenticator() = default;
  // The identity of a token, or nothing when the token is not registered.
  virtual std::optional<Identity> Authenticate(std::string_view token) const = 0;
};

}  // namespace kavel::server
