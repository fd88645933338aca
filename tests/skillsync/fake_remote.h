// An in-memory server for the syncer tests: blobs by digest and numbered bundle versions
// per unit, refusing a stale parent as the real server does, and counting the requests.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "platform/digest.h"
#include "skillsync/remote.h"

namespace kavel::skillsync::testing {

// Implements Remote entirely in memory. Every override first returns the unreachable error while
// down is set, before touching any counter or map, so a failed request is never counted. Only
// BlobsCheck, PutBlob, ListBundles and PutBundle increment a counter; reads and deletes are not
// counted.
class FakeRemote : public Remote {
 public:
  // Blob contents keyed by their SHA-256 hex digest; filled by PutBlob after verification and
  // directly by publish.
  std::map<std::string, std::string> blobs;
  // Versions of each unit keyed by (scope, agent, project, name), appended in push order so back()
  // is the head; the map orders units by scope first, then agent, project and name.
  std::map<std::tuple<std::string, std::string, std::string, std::string>, std::vector<api::Bundle>>
      units;
  // Plain public counters that tests reset by assignment, e.g. setting checks and uploads to 0
  // before measuring a second upload pass.
  int checks = 0, uploads = 0, bundlePuts = 0, lists = 0;
  bool down = false;  // every request fails as if the server were unreachable

  // Builds the tuple in the same field order as the units key, so lookups and inserts agree.
  static auto keyOf(const BundleKey& k) {
    return std::make_tuple(k.Scope, k.Agent, k.Project, k.Name);
  }

  // Returns the requested digests that are not stored, in request order; a digest repeated in the
  // request is reported once per occurrence.
  Result<std::vector<std::string>> BlobsCheck(const std::vector<std::string>& shas) override {
    if (down) return unreachable();
    ++checks;
    std::vector<std::string> missing;
    for (const auto& s : shas) {
      if (!blobs.contains(s)) missing.push_back(s);
    }
    return missing;
  }
  // Counts the upload before reading, so a rejected blob still counts. The body is drained in
  // 4096-byte chunks until read returns 0, and a read error is returned as is. The blob is stored
  // only if both the byte count and the digest match; on a mismatch nothing is stored.
  Status PutBlob(const std::string& sha, client::BodySource content, int64_t length) override {
    if (down) return unreachable();
    ++uploads;
    std::string data;
    char buf[4096];
    for (;;) {
      auto n = content.read(buf, sizeof buf);
      if (!n) return fail(n.error());
      if (*n == 0) break;
      data.append(buf, *n);
    }
    if (static_cast<int64_t>(data.size()) != length || sha256Hex(data) != sha) {
      return fail(ErrorKind::Invalid, "server: blob does not match");
    }
    blobs[sha] = data;
    return {};
  }
  // Copies the content into a shared string and keeps the read position in a shared counter. The
  // returned reader therefore does not depend on later changes to blobs, and copies of the reader
  // advance together.
  Result<bundle::BlobReader> GetBlob(const std::string& sha) override {
    if (down) return unreachable();
    auto it = blobs.find(sha);
    if (it == blobs.end()) return fail(ErrorKind::NotFound, "server: blob not found");
    auto data = std::make_shared<std::string>(it->second);
    auto pos = std::make_shared<size_t>(0);
    return bundle::BlobReader([data, pos](char* buf, size_t cap) -> Result<size_t> {
      // Clamps to the bytes left; once pos reaches the end this yields 0, which the reader's
      // caller takes as end of data.
      size_t n = std::min(cap, data->size() - *pos);
      std::copy_n(data->data() + *pos, n, buf);
      *pos += n;
      return n;
    });
  }
  // An empty filter argument matches any value. For each matching unit only the head version is
  // returned, in map key order.
  Result<std::vector<api::Bundle>> ListBundles(const std::string& scope, const std::string& agent,
                                               const std::string& project,
                                               const std::string& name) override {
    if (down) return unreachable();
    ++lists;
    std::vector<api::Bundle> out;
    for (const auto& [k, versions] : units) {
      const auto& [s, a, p, n] = k;
      if ((!scope.empty() && s != scope) || (!agent.empty() && a != agent) ||
          (!project.empty() && p != project) || (!name.empty() && n != name)) {
        continue;
      }
      out.push_back(versions.back());
    }
    return out;
  }
  // Missing blobs are checked before staleness, so a bundle naming an unknown digest fails with
  // MissingBlob even when its parent is wrong. With head v1, a push with Parent 0 fails "parent v0
  // is not the head v1"; the same push with force becomes v2. The key's fields overwrite whatever
  // the bundle carried.
  Result<api::Bundle> PutBundle(const BundleKey& key, const api::Bundle& b, bool force) override {
    if (down) return unreachable();
    ++bundlePuts;
    for (const auto& f : b.Files) {
      if (!blobs.contains(f.SHA256)) return fail(ErrorKind::MissingBlob, "server: missing blob");
    }
    auto& versions = units[keyOf(key)];
    int64_t head = versions.empty() ? 0 : versions.back().Version;
    if (!force && b.Parent != head) {
      return fail(ErrorKind::Stale, "bundle is stale: parent v{} is not the head v{}", b.Parent,
                  head);
    }
    api::Bundle stored = b;
    stored.Scope = key.Scope;
    stored.Agent = key.Agent;
    stored.Project = key.Project;
    stored.Name = key.Name;
    stored.Version = head + 1;
    if (stored.Author.empty()) stored.Author = "tester";
    versions.push_back(stored);
    return stored;
  }
  // A version of zero or below asks for the head; any other version is found by a linear scan.
  Result<api::Bundle> GetBundle(const BundleKey& key, int64_t version) override {
    if (down) return unreachable();
    auto it = units.find(keyOf(key));
    if (it == units.end()) return fail(ErrorKind::NotFound, "server: bundle not found");
    if (version <= 0) return it->second.back();
    for (const auto& b : it->second) {
      if (b.Version == version) return b;
    }
    return fail(ErrorKind::NotFound, "server: version not found");
  }
  // Returns all versions newest first.
  Result<std::vector<api::Bundle>> BundleHistory(const BundleKey& key) override {
    if (down) return unreachable();
    auto it = units.find(keyOf(key));
    if (it == units.end()) return fail(ErrorKind::NotFound, "server: bundle not found");
    return std::vector<api::Bundle>(it->second.rbegin(), it->second.rend());
  }
  // Drops every version of the unit; the blobs stay stored.
  Status DeleteBundle(const BundleKey& key) override {
    if (down) return unreachable();
    if (units.erase(keyOf(key)) == 0) return fail(ErrorKind::NotFound, "server: bundle not found");
    return {};
  }

  // Publishes a version as another machine would: its blobs and the bundle on top of head.
  api::Bundle publish(const BundleKey& key, const std::map<std::string, std::string>& files) {
    // Iterating the map puts Files in path order with mode 0644. Blobs are stored directly, so no
    // upload or check is counted, but PutBundle still counts one bundle put.
    api::Bundle b;
    for (const auto& [path, content] : files) {
      std::string sha = sha256Hex(content);
      blobs[sha] = content;
      b.Files.push_back(api::BundleFile{path, sha, static_cast<int64_t>(content.size()), 0644});
    }
    auto& versions = units[keyOf(key)];
    // Parent is always the current head, so this push is never stale and the dereference below
    // sees a value.
    b.Parent = versions.empty() ? 0 : versions.back().Version;
    b.Host = "other";
    return *PutBundle(key, b, false);
  }

 private:
  // The single error returned by every request while down is set.
  static std::unexpected<Error> unreachable() {
    return fail(ErrorKind::IO, "GET http://127.0.0.1:1/v1/bundles: connection refused");
  }
};

}  // namespace kavel::skillsync::testing
