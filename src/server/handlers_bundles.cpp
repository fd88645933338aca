// The blob and bundle endpoints of skill sync: blob check, upload and download; bundle list,
// push, read (one version or the history) and delete. Any valid token may use them; writes
// of org-scope units need an admin token.
#include <charconv>

#include "server/server.h"

namespace kavel::server {

namespace {

// The unit a bundle route names: scope, agent and name from the path, project from the
// query.
BundleKey bundleKeyFrom(const Request& req) {
  return BundleKey{req.pathValue("scope"), req.pathValue("agent"), req.query("project"),
                   req.pathValue("name")};
}

// Reads a version number: empty is the head (0); otherwise an optional sign and digits that
// make a number of at least 0.
std::optional<int64_t> parseVersion(std::string_view text) {
  if (text.empty()) return 0;
  std::string_view digits = text;
  bool negative = false;
  if (digits.front() == '+' || digits.front() == '-') {
    negative = digits.front() == '-';
    digits.remove_prefix(1);
  }
  int64_t n = 0;
  auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), n);
  if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size()) {
    return std::nullopt;
  }
  if (negative && n != 0) return std::nullopt;
  return n;
}

Response noContent() {
  Response r;
  r.status = 204;
  return r;
}

}  // namespace

bool Server::requireScopeWrite(const Request& req, const BundleKey& key, Response& refusal) const {
  if (key.Scope == "org" && !identityFrom(req).Admin) {
    refusal = writeErr(403, "org scope requires an admin token");
    return false;
  }
  return true;
}

Response Server::handleBlobsCheck(Request& req) {
  auto body = readUpTo(*req.body, kMaxBundleBody);
  if (!body) return writeErr(400, "bad request body: " + body.error().message());
  api::BlobCheckRequest in;
  if (auto st = api::decodeFirstInto(*body, in); !st) {
    return writeErr(400, "bad request body: " + st.error().message());
  }
  if (in.Shas.size() > kMaxShasPerCheck) {
    return writeErr(400, fmt::format("at most {} shas per check", kMaxShasPerCheck));
  }
  auto missing = store_.HasBlobs(identityFrom(req).Tenant, in.Shas);
  if (!missing) return writeErr(400, missing.error().message());
  return writeJSON(200, api::BlobCheckReply{std::move(*missing)});
}

Response Server::handleBlobPut(Request& req) {
  const std::string sha = req.pathValue("sha");
  if (!validSHA(sha)) return writeErr(400, "invalid sha256 in path");
  // The size is decided before a byte of the body is read: a blob must state its length.
  if (req.chunked) return writeErr(411, "Content-Length is required");
  const uint64_t length = req.contentLength.value_or(0);
  const std::string tooLarge = fmt::format("blob exceeds limit of {} bytes", cfg_.MaxBlobBytes);
  if (length > uint64_t(cfg_.MaxBlobBytes)) return writeErr(413, tooLarge);
  // A body that breaks off or does not match its digest is the client's fault (400); a
  // failure to store it, such as a full disk, is the server's (500).
  bool bodyFailed = false;
  auto st = store_.PutBlob(
      identityFrom(req).Tenant, sha,
      [&](char* buf, size_t n) -> Result<size_t> {
        auto got = req.body->read(buf, n);
        if (!got) bodyFailed = true;
        return got;
      },
      int64_t(length));
  if (!st) {
    if (st.error().is(ErrorKind::TooLarge)) return writeErr(413, tooLarge);
    if (bodyFailed || st.error().is(ErrorKind::Invalid)) return writeErr(400, st.error().message());
    return writeErr(500, st.error().message());
  }
  return writeJSON(200, api::BlobPutReply{sha});
}

Response Server::handleBlobGet(Request& req) {
  const std::string sha = req.pathValue("sha");
  if (!validSHA(sha)) return writeErr(400, "invalid sha256 in path");
  auto blob = store_.OpenBlob(identityFrom(req).Tenant, sha);
  if (!blob) {
    if (blob.error().is(ErrorKind::NotFound)) return writeErr(404, "no such blob");
    return writeErr(500, blob.error().message());
  }
  const uint64_t size = blob->size();
  Response r;
  r.headers.set("Content-Type", "application/octet-stream");
  BodyPiece piece;
  piece.file = std::make_shared<const fs::File>(std::move(*blob));
  piece.length = size;
  r.body.push_back(std::move(piece));
  return r;
}

Response Server::handleBundleList(Request& req) {
  BundleFilter f{req.query("scope"), req.query("agent"), req.query("project"), req.query("name")};
  return textResponse(200, "application/json",
                      store_.ListBundlesReply(identityFrom(req).Tenant, f));
}

Response Server::handleBundlePut(Request& req) {
  const BundleKey key = bundleKeyFrom(req);
  Response refusal;
  if (!requireScopeWrite(req, key, refusal)) return refusal;
  auto body = readUpTo(*req.body, kMaxBundleBody);
  if (!body) return writeErr(400, "bad bundle: " + body.error().message());
  api::Bundle b;
  if (auto st = api::decodeFirstInto(*body, b); !st) {
    return writeErr(400, "bad bundle: " + st.error().message());
  }
  const bool force = req.query("force") == "1";
  const Identity id = identityFrom(req);
  b.Scope = key.Scope;
  b.Agent = key.Agent;
  b.Project = key.Project;
  b.Name = key.Name;
  if (b.Author.empty()) b.Author = id.Name;
  const int64_t parent = b.Parent;

  auto stored = store_.PutBundle(id.Tenant, key, std::move(b), force);
  if (stored) return writeJSON(201, *stored);
  const Error& err = stored.error();
  if (err.is(ErrorKind::Stale)) {
    if (auto head = store_.GetBundle(id.Tenant, key, 0)) {
      return writeErr(409, fmt::format("stale: current head is version {}, bundle parent is {}",
                                       head->Version, parent));
    }
    return writeErr(409, err.message());
  }
  if (err.is(ErrorKind::MissingBlob)) return writeErr(412, err.message());
  if (err.is(ErrorKind::Invalid)) return writeErr(400, err.message());
  // The bundle was sound but could not be stored (the disk failed or is full).
  return writeErr(500, err.message());
}

Response Server::handleBundleGet(Request& req) {
  const BundleKey key = bundleKeyFrom(req);
  if (!ValidUnitName(key.Name)) return writeErr(400, "invalid bundle name");
  const std::string tenant = identityFrom(req).Tenant;
  if (req.query("history") == "1") {
    if (!store_.GetBundle(tenant, key, 0)) return writeErr(404, "no such bundle");
    return writeJSON(200, store_.BundleHistory(tenant, key));
  }
  auto version = parseVersion(req.query("version"));
  if (!version) return writeErr(400, "version must be a non-negative integer");
  auto b = store_.GetBundle(tenant, key, *version);
  if (!b) return writeErr(404, "no such bundle");
  return writeJSON(200, *b);
}

Response Server::handleBundleDelete(Request& req) {
  const BundleKey key = bundleKeyFrom(req);
  Response refusal;
  if (!requireScopeWrite(req, key, refusal)) return refusal;
  auto st = store_.DeleteBundle(identityFrom(req).Tenant, key);
  if (!st) {
    if (st.error().is(ErrorKind::NotFound)) return writeErr(404, "no such bundle");
    return writeErr(400, st.error().message());
  }
  return noContent();
}

}  // namespace kavel::server
