// Configuration units as bundles: Build hashes the files of one unit on disk into a Bundle
// record (path, SHA-256, size, normalised mode per file) and a blob map from digest to a
// local file holding that content; Diff compares two bundles by path and digest.
//
// Only the local file system is read; nothing here talks to the server. Plain functions
// without shared state.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "agents/config.h"
#include "api/records.h"
#include "platform/error.h"

namespace kavel::bundle {

// Files above this size are left out of a bundle with a warning.
inline constexpr int64_t kMaxFileSize = 5 * 1024 * 1024;
// The only two modes a bundle carries.
inline constexpr uint32_t kModeExec = 0755;
inline constexpr uint32_t kModePlain = 0644;

// File path inside the unit -> SHA-256 digest.
using Manifest = std::map<std::string, std::string>;
// SHA-256 digest -> a local file with that content.
using BlobMap = std::map<std::string, std::string>;

struct Built {
  api::Bundle bundle;  // Scope, Name and Files set; the rest for the syncer and server
  BlobMap blobs;
};

// Builds the unit's bundle. Skipped entries (links, files over kMaxFileSize) are reported by
// appending to *warnings, which also happens when Build fails. A unit whose own path is a
// link gives an empty bundle and a warning.
Result<Built> Build(const agents::Unit& unit, const agents::ConfigRoot& root,
                    std::vector<std::string>* warnings);

// The SHA-256 of a file's content, streamed.
Result<std::string> fileSHA(const std::string& path);

// 0755 when any execute bit is set, else 0644.
uint32_t fileMode(uint32_t mode);

// The bundle's files as path -> digest (a later entry for the same path wins).
Manifest ManifestOf(const api::Bundle& b);
// The bundle's file paths in its own order.
std::vector<std::string> Paths(const api::Bundle& b);

// What differs between two bundles; each list ascending.
struct Changes {
  std::vector<std::string> Added;    // in the first only
  std::vector<std::string> Changed;  // in both, different digests
  std::vector<std::string> Removed;  // in the second only

  bool Empty() const { return Added.empty() && Changed.empty() && Removed.empty(); }
};
// Callers pass the local, current side first.
Changes Diff(const api::Bundle& first, const api::Bundle& second);
Changes Diff(const Manifest& first, const Manifest& second);

}  // namespace kavel::bundle
