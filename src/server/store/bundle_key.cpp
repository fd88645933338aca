/*
 * Holds the checks that a bundle key and its file paths must pass before they become directory
 * names, and the hash and filter used for the in-memory heads. ValidKey tests scope, agent,
 * project and name in that order, and ValidUnitName adds its own limits to ValidBundlePath.
 */
#include "server/store/bundle_key.h"

#include <algorithm>
#include <functional>

#include "platform/digest.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::server {

size_t BundleKeyHash::operator()(const BundleKey& k) const {
  std::hash<std::string> h;
  size_t seed = h(k.Scope);
  for (const std::string* part : {&k.Agent, &k.Project, &k.Name}) {
    // Each later part's hash is mixed with shifted copies of the running seed, so swapping the
    // contents of two parts generally changes the result.
    seed ^= h(*part) + 0x9e3779b97f4a7c15ULL + (seed << 6) + (seed >> 2);
  }
  return seed;
}

bool BundleFilter::matches(const BundleKey& k) const {
  return (Scope.empty() || Scope == k.Scope) && (Agent.empty() || Agent == k.Agent) &&
         (Project.empty() || Project == k.Project) && (Name.empty() || Name == k.Name);
}

namespace {

bool validAgent(std::string_view a) {
  // The agent becomes a directory name, so a lone "." or ".." would name the scope directory or
  // its parent instead of a unit directory.
  if (a.empty() || a == "." || a == "..") return false;
  return std::all_of(a.begin(), a.end(), [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
           c == '.' || c == '_';
  });
}

}  // namespace

Status ValidKey(const BundleKey& k) {
  if (k.Scope != "org" && k.Scope != "user" && k.Scope != "project") {
    return fail(ErrorKind::Invalid, "invalid scope {}", quote(k.Scope));
  }
  if (!validAgent(k.Agent)) return fail(ErrorKind::Invalid, "invalid agent {}", quote(k.Agent));
  // This fails for scope "project" with an empty project, and for any other scope with a project
  // set.
  if (k.Project.empty() == (k.Scope == "project")) {
    return fail(ErrorKind::Invalid, "project must be set exactly when scope=project");
  }
  if (!ValidUnitName(k.Name)) {
    return fail(ErrorKind::Invalid, "invalid bundle name {} (want 1-{} clean path segments)",
                quote(k.Name), kMaxUnitSegments);
  }
  return {};
}

bool ValidBundlePath(std::string_view p) {
  if (p.empty() || p.front() == '/') return false;
  // The explicit length 5 keeps the NUL in the set; a view built from the pointer alone would stop
  // before the NUL and test only the backslash.
  if (p.find_first_of(std::string_view("\\\0\n\r\t", 5)) != std::string_view::npos) return false;
  if (p.size() >= 2 && p[1] == ':') return false;
  // Any path that paths::clean would change is refused; the loop below still checks every segment
  // itself.
  if (paths::clean(p) != p) return false;
  size_t start = 0;
  for (;;) {
    size_t end = p.find('/', start);
    std::string_view seg = p.substr(start, end == std::string_view::npos ? p.npos : end - start);
    if (seg.empty() || seg == "." || seg == "..") return false;
    if (end == std::string_view::npos) return true;
    start = end + 1;
  }
}

bool ValidUnitName(std::string_view name) {
  if (!ValidBundlePath(name)) return false;
  // Counting slashes bounds the segments: "a/b/c" has two slashes and passes, "a/b/c/d" has three
  // and is refused.
  if (std::count(name.begin(), name.end(), '/') >= kMaxUnitSegments) return false;
  return std::none_of(name.begin(), name.end(), [](char c) {
    auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127;
  });
}

bool validSHA(std::string_view digest) {
  return digest.size() == 64 && std::all_of(digest.begin(), digest.end(), [](char c) {
           return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f');
         });
}

// Sixteen hex digits keep 64 bits of the digest, enough to give each project its own directory
// name.
std::string projectHash(std::string_view project) { return sha256Hex(project).substr(0, 16); }

}  // namespace kavel::server
