// The identity of a configuration unit on the server and the rules its parts and the paths
// of its files must follow. A key's parts end up as directory names under the data
// directory, so these tests are what keeps a pushed unit inside its tenant's bundle area.
// Stateless; any thread may call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "platform/error.h"

namespace kavel::server {

// A unit: scope ("user", "project" or "org"), agent, project (set exactly for scope
// "project") and name (one to three "/"-separated segments).
struct BundleKey {
  std::string Scope;
  std::string Agent;
  std::string Project;
  std::string Name;

  bool operator==(const BundleKey&) const = default;
  auto operator<=>(const BundleKey&) const = default;  // scope, agent, project, name
};

struct BundleKeyHash {
  size_t operator()(const BundleKey& k) const;
};

// The filters of a bundle listing; an empty field accepts every value, any other must equal
// the key's field exactly.
struct BundleFilter {
  std::string Scope;
  std::string Agent;
  std::string Project;
  std::string Name;

  bool matches(const BundleKey& k) const;
};

// The most segments a unit name may have.
inline constexpr int kMaxUnitSegments = 3;

// The rules of a key, tested in order, the first failure decides (kind Invalid):
// "invalid scope %q", "invalid agent %q", "project must be set exactly when scope=project",
// "invalid bundle name %q (want 1-3 clean path segments)".
Status ValidKey(const BundleKey& k);

// A clean relative "/"-separated path: non-empty, no leading "/", no backslash, NUL, line
// feed, carriage return or tab, no empty, "." or ".." segment, no trailing "/", and no ":"
// as its second character (a drive letter on Windows).
bool ValidBundlePath(std::string_view p);
// ValidBundlePath with at most three segments and no control character.
bool ValidUnitName(std::string_view name);
// Exactly 64 lower-case hexadecimal digits.
bool validSHA(std::string_view digest);

// The first 16 hex digits of the SHA-256 of a project identity: the directory that holds a
// project's units.
std::string projectHash(std::string_view project);

}  // namespace kavel::server
