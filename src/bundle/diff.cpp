// Manifests of bundles and their comparison.

#include "bundle/bundle.h"

namespace kavel::bundle {

Manifest ManifestOf(const api::Bundle& b) {
  Manifest m;
  for (const auto& f : b.Files) m[f.Path] = f.SHA256;
  return m;
}

std::vector<std::string> Paths(const api::Bundle& b) {
  std::vector<std::string> out;
  out.reserve(b.Files.size());
  for (const auto& f : b.Files) out.push_back(f.Path);
  return out;
}

Changes Diff(const Manifest& first, const Manifest& second) {
  // Both maps iterate in ascending byte order, so the lists come out sorted.
  Changes c;
  for (const auto& [path, sha] : first) {
    auto it = second.find(path);
    if (it == second.end()) {
      c.Added.push_back(path);
    } else if (it->second != sha) {
      c.Changed.push_back(path);
    }
  }
  for (const auto& [path, sha] : second) {
    if (!first.contains(path)) c.Removed.push_back(path);
  }
  return c;
}

Changes Diff(const api::Bundle& first, const api::Bundle& second) {
  return Diff(ManifestOf(first), ManifestOf(second));
}

}  // namespace kavel::bundle
