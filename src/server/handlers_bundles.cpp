// The blob and bundle endpoints of skill sync: blob check, upload and download; bundle list,
// push, read (one version or the history) and delete. Any valid token may use them; writes
// of org-scope units need an admin token.
#include <algorithm>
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

namespace {

// The bytes of a blob as they arrive, on the I/O thread: written and hashed into the
// store's temporary file (or dropped when the blob is stored already); checked, flushed and
// published on a worker thread once the body is in.
class BlobSink final : public BodySink {
 public:
  BlobSink(Backend& store, std::string tenant, std::string sha, uint64_t length,
           BlobUpload upload, std::string tooLarge)
      : store_(store),
        tenant_(std::move(tenant)),
        sha_(std::move(sha)),
        length_(length),
        upload_(std::move(upload)),
        tooLarge_(std::move(tooLarge)),
        size_(static_cast<size_t>(std::clamp<uint64_t>(length, 1, kBuffer))),
        buf_(new char[size_]) {}

  std::span<char> room() override { return std::span<char>(buf_.get(), size_); }

  SinkStep take(size_t n) override {
    if (!upload_.file) return SinkStep::more();
    if (auto st = upload_.file->write(buf_.get(), n); !st) {
      return SinkStep::respond(writeErr(500, st.error().message()));
    }
    return SinkStep::more();
  }

  SinkStep end() override { return SinkStep::complete(); }

  // A body that breaks off is the client's fault (400), or over the limit (413).
  Response broken(const Error& e) override {
    if (e.is(ErrorKind::TooLarge)) return writeErr(413, tooLarge_);
    return writeErr(400, e.message());
  }

  // A body that does not match its digest is the client's fault (400); a failure to store
  // it, such as a full disk, is the server's (500).
  Response complete() override {
    auto st = store_.CommitBlob(tenant_, sha_, std::move(upload_), int64_t(length_));
    if (!st) {
      if (st.error().is(ErrorKind::Invalid)) return writeErr(400, st.error().message());
      return writeErr(500, st.error().message());
    }
    return writeJSON(200, api::BlobPutReply{sha_});
  }

 private:
  static constexpr uint64_t kBuffer = 64 << 10;

  Backend& store_;
  const std::string tenant_;
  const std::string sha_;
  const uint64_t length_;
  BlobUpload upload_;
  const std::string tooLarge_;
  const size_t size_;
  std::unique_ptr<char[]> buf_;
};

}  // namespace

std::variant<Response, std::unique_ptr<BodySink>> Server::openBlobPut(Request& req) {
  const std::string sha = req.pathValue("sha");
  if (!validSHA(sha)) return writeErr(400, "invalid sha256 in path");
  // The size is decided before a byte of the body is read: a blob must state its length.
  if (req.chunked) return writeErr(411, "Content-Length is required");
  const uint64_t length = req.contentLength.value_or(0);
  std::string tooLarge = fmt::format("blob exceeds limit of {} bytes", cfg_.MaxBlobBytes);
  if (length > uint64_t(cfg_.MaxBlobBytes)) return writeErr(413, tooLarge);
  const std::string tenant = identityFrom(req).Tenant;
  auto upload = store_.BeginBlob(tenant, sha);
  if (!upload) {
    return writeErr(upload.error().is(ErrorKind::Invalid) ? 400 : 500, upload.error().message());
  }
  return std::make_unique<BlobSink>(store_, tenant, sha, length, std::move(*upload),
                                    std::move(tooLarge));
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
