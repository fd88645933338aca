// The blob and bundle operations of Client, which skill sync uses.
#include <memory>

#include "api/json_codec.h"
#include "client/client.h"
#include "client/json_body.h"
#include "client/transfer.h"
#include "platform/file.h"

namespace kavel::client {

// The file is read with readAt at an offset kept beside it, so reads never depend on the
// descriptor's own position. rewind only resets that offset to 0, which lets the same body be sent
// again. length is the file's size at opening.
Result<BodySource> BodySource::fromFile(const std::string& path) {
  auto opened = fs::File::openRead(path);
  if (!opened) return fail(opened.error());
  // Shared by the copies of the source; the last one closes the file.
  auto file = std::make_shared<fs::File>(std::move(*opened));
  auto pos = std::make_shared<uint64_t>(0);
  BodySource src;
  src.length = int64_t(file->size());
  src.read = [file, pos](char* buf, size_t cap) -> Result<size_t> {
    auto n = file->readAt(buf, cap, *pos);
    if (n) *pos += *n;
    return n;
  };
  src.rewind = [pos]() -> Status {
    *pos = 0;
    return {};
  };
  return src;
}

// Scope and agent are one escaped segment each. The name is split at every '/' and each piece is
// escaped alone, so "team/lint" stays two path segments. The project is always added to the query
// after any extra parameters.
std::string bundlePath(const BundleKey& key, Query extra) {
  std::string path =
      "/v1/bundles/" + escapePathSegment(key.Scope) + "/" + escapePathSegment(key.Agent);
  size_t start = 0;
  for (;;) {
    size_t slash = key.Name.find('/', start);
    path += "/" + escapePathSegment(std::string_view(key.Name).substr(
                      start, slash == std::string::npos ? std::string::npos : slash - start));
    if (slash == std::string::npos) break;
    start = slash + 1;
  }
  extra.emplace_back("project", key.Project);
  return path + encodeQuery(std::move(extra));
}

// Returns the server's Missing list: the digests from shas that the server does not yet hold.
Result<std::vector<std::string>> Client::BlobsCheck(const std::vector<std::string>& shas) {
  auto reply = decodeReply<api::BlobCheckReply>(
      doRequest("POST", "/v1/blobs/check",
                BodySource::fromString(compactBody(api::toJson(api::BlobCheckRequest{shas}))),
                "application/json"));
  if (!reply) return fail(reply.error());
  return std::move(reply->Missing);
}

// length overrides the body's own length. With conflictIsStale off, a 409 reply becomes a plain
// server error instead of a Stale one.
Status Client::PutBlob(const std::string& sha, BodySource body, int64_t length) {
  RequestSpec r;
  r.method = "PUT";
  r.path = "/v1/blobs/" + escapePathSegment(sha);
  r.body = std::move(body);
  r.body.length = length;
  r.contentType = "application/octet-stream";
  r.conflictIsStale = false;
  auto reply = send(r);
  if (!reply) return fail(reply.error());
  return {};
}

Result<Body> Client::GetBlob(const std::string& sha) {
  return doRequest("GET", "/v1/blobs/" + escapePathSegment(sha));
}

Result<std::vector<api::Bundle>> Client::ListBundles(const std::string& scope,
                                                     const std::string& agent,
                                                     const std::string& project,
                                                     const std::string& name) {
  return decodeReply<std::vector<api::Bundle>>(doRequest(
      "GET",
      "/v1/bundles" +
          encodeQuery({{"scope", scope}, {"agent", agent}, {"project", project}, {"name", name}})));
}

Result<api::Bundle> Client::PutBundle(const BundleKey& key, const api::Bundle& b, bool force) {
  Query extra;
  // force is sent as force=1 only when set; otherwise the parameter is absent.
  if (force) extra.emplace_back("force", "1");
  return decodeReply<api::Bundle>(doRequest("PUT", bundlePath(key, std::move(extra)),
                                            BodySource::fromString(compactBody(api::toJson(b))),
                                            "application/json"));
}

Result<api::Bundle> Client::GetBundle(const BundleKey& key, int64_t version) {
  Query extra;
  // Only a positive version is sent; with 0 or less the server picks the version.
  if (version > 0) extra.emplace_back("version", std::to_string(version));
  return decodeReply<api::Bundle>(doRequest("GET", bundlePath(key, std::move(extra))));
}

Result<std::vector<api::Bundle>> Client::BundleHistory(const BundleKey& key) {
  return decodeReply<std::vector<api::Bundle>>(
      doRequest("GET", bundlePath(key, {{"history", "1"}})));
}

Status Client::DeleteBundle(const BundleKey& key) {
  // The reply body is dropped, since only whether the request succeeded matters.
  auto body = doRequest("DELETE", bundlePath(key));
  if (!body) return fail(body.error());
  return {};
}

}  // namespace kavel::client
