// The API client: the one object through which client commands and the daemon talk to a
// kavel server. Every request carries the bearer token; error replies become Error values
// with the server's message ("server: MESSAGE", or a Stale error "bundle is stale: MESSAGE"
// for status 409); success replies are decoded into the wire records of api/records.h.
//
// Session archives are never held in memory: Push streams the archive file into the
// multipart body as the request is sent, and Download hands back a Body the caller pulls
// the archive from as it arrives. Each request is bounded by a ten-minute time-out.
//
// A Client is cheap to copy (copies share one connection cache) and is used by one thread
// at a time; a Body belongs to the caller until it is destroyed, and the Client that made it
// may be used for other requests meanwhile.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "api/records.h"
#include "platform/error.h"

namespace kavel::client {

// The text of the error a 409 reply turns into; such errors have kind ErrorKind::Stale.
inline constexpr std::string_view kErrStaleText = "bundle is stale";
// Whether an error is (or wraps) the refusal of a stale bundle push.
inline bool isStale(const Error& e) { return e.is(ErrorKind::Stale); }

// Each request must connect within kConnectTimeout, and is given up when fewer than
// kLowSpeedBytes a second move for kLowSpeedTime (either way, or while waiting for the
// reply). A slow but moving upload of hundreds of MiB finishes; a dead peer fails within a
// minute. There is no bound on the whole request.
inline constexpr std::chrono::milliseconds kConnectTimeout = std::chrono::seconds(30);
inline constexpr long kLowSpeedBytes = 1024;
inline constexpr std::chrono::seconds kLowSpeedTime = std::chrono::seconds(60);

// The reply header in which the session list carries its change-feed cursor.
inline constexpr std::string_view kCursorHeader = "Kavel-Cursor";

// Escapes one URL path segment: letters, digits and - _ . ~ $ & + : = @ stay, every other
// byte (the slash included) becomes %XX with upper-case hex digits.
std::string escapePathSegment(std::string_view s);

// Query parameters in form encoding, sorted by key. Parameters with an empty value are left
// out; the result is "" when none remains, else "?" followed by the encoded pairs.
using Query = std::vector<std::pair<std::string, std::string>>;
std::string encodeQuery(Query params);

// A request body the client pulls as the request is sent. `read` fills up to `cap` bytes
// and returns how many, 0 at the end; an error aborts the request with that error. `length`
// is the exact number of bytes when known (sent as Content-Length), or -1 to stream the
// body in chunks.
struct BodySource {
  std::function<Result<size_t>(char* buf, size_t cap)> read;
  int64_t length = -1;
  // Starts the body again from its first byte, for a request that must be re-sent on a new
  // connection; empty when the body cannot be read twice.
  std::function<Status()> rewind;

  // A body held in memory (small JSON documents).
  static BodySource fromString(std::string data);
  // The whole content of a file, read as the request goes out and from its start again on a
  // re-send; the file stays open as long as a copy of the source exists. Its length is the
  // file's size when opened.
  static Result<BodySource> fromFile(const std::string& path);
};

// A configuration unit on the server: scope ("user", "project" or "org"), agent, project
// (set for scope "project") and name (one to three "/"-separated segments).
struct BundleKey {
  std::string Scope;
  std::string Agent;
  std::string Project;
  std::string Name;

  bool operator==(const BundleKey&) const = default;
};

// The path of a unit's bundle route: /v1/bundles/SCOPE/AGENT/NAME... with every part and
// every "/"-separated piece of the name escaped as one segment, then the query of `project`
// (when set) and the extra parameters.
std::string bundlePath(const BundleKey& key, Query extra = {});

// The body of a reply, pulled by the caller as it arrives over the network. Memory stays
// bounded: the transfer pauses while the caller does not read. Destroying the Body closes
// the connection's transfer (an unread rest is abandoned).
class Body {
 public:
  class Transfer;  // the transfer underneath; defined in client.cpp
  explicit Body(std::unique_ptr<Transfer> t);
  ~Body();
  Body(Body&&) noexcept;
  Body& operator=(Body&&) noexcept;

  // Fills up to `cap` bytes of `buf` and returns how many, 0 at the end of the body. A
  // transport failure or time-out in the middle of the body is an IO error.
  Result<size_t> read(char* buf, size_t cap);
  // Reads the whole rest of the body into memory; for small replies only.
  Result<std::string> readAll();
  // The reply's status code (below 400: doRequest turns the others into errors).
  int status() const;
  // The value of the reply's header `name` (any letter case), "" when it has none.
  std::string header(std::string_view name) const;

 private:
  std::unique_ptr<Transfer> t_;
};

class Client {
 public:
  // `server` with every trailing "/" removed becomes the base URL that request paths are
  // appended to; `token` is sent as "Authorization: Bearer TOKEN" on every request.
  Client(std::string_view server, std::string token);

  const std::string& base() const { return base_; }
  const std::string& token() const { return token_; }

  // Session operations.
  Result<api::PushResult> Push(const std::string& archivePath, const api::Session& meta);
  // Stored sessions, newest first; empty filters are not sent.
  Result<std::vector<api::Session>> List(const std::string& agent, const std::string& project,
                                         const std::string& host, const std::string& q);
  // The whole session list as a change feed, for a caller that keeps the list between
  // calls. With an empty cursor: the unfiltered list (exactly List's request); with the
  // cursor of an earlier answer: GET /v1/sessions?since=CURSOR, only what changed since.
  // The answer is Full (Sessions is the whole list) for the first call, when the server
  // found the cursor unusable (from an earlier server process, or older than the deletions
  // it keeps), and against a server without the feed. Its Cursor is the one to pass next
  // time; it is empty from a server without the feed, whose every answer is the whole list.
  Result<api::SessionChanges> ListChanges(const std::string& cursor);
  // `id` is a full session id or an unambiguous prefix of one.
  Result<api::Session> Get(const std::string& id);
  Result<Body> Download(const std::string& id);
  Status Delete(const std::string& id);

  // Identity and token management (the token routes need an admin token).
  Result<api::Whoami> GetWhoami();
  Result<std::vector<api::TokenInfo>> TokenList();
  Result<api::TokenCreated> TokenCreate(const std::string& name, bool admin);
  Status TokenRevoke(const std::string& id);

  // Blob and bundle operations (skill sync). A 409 reply is a Stale error for all of them
  // except PutBlob, which has no stale case.

  // The digests of the list that the server does not hold, in request order.
  Result<std::vector<std::string>> BlobsCheck(const std::vector<std::string>& shas);
  // Uploads one blob of exactly `length` bytes, stated as its Content-Length.
  Status PutBlob(const std::string& sha, BodySource body, int64_t length);
  Result<Body> GetBlob(const std::string& sha);
  // Unit heads matching the filters (empty ones are not sent), sorted by the server.
  Result<std::vector<api::Bundle>> ListBundles(const std::string& scope, const std::string& agent,
                                               const std::string& project, const std::string& name);
  // Publishes b as the next version of the unit; the server answers a stale parent with
  // 409 (a Stale error) unless force is set.
  Result<api::Bundle> PutBundle(const BundleKey& key, const api::Bundle& b, bool force);
  // Version `version` of the unit; 0 means the head.
  Result<api::Bundle> GetBundle(const BundleKey& key, int64_t version);
  // Every version of the unit, newest first.
  Result<std::vector<api::Bundle>> BundleHistory(const BundleKey& key);
  Status DeleteBundle(const BundleKey& key);

  // The one request path: `method` on base + `path` (already escaped, query included) with
  // an optional body and content type. Transport failures are IO errors "METHOD URL: cause";
  // a status of 400 or more is an error as described at the top; otherwise the reply body
  // is returned for the caller to read.
  Result<Body> doRequest(std::string_view method, const std::string& path, BodySource body = {},
                         std::string_view contentType = {});

  // A bound on each whole request, for tests; by default there is none (see
  // kConnectTimeout).
  void setTimeout(std::chrono::milliseconds t) { timeout_ = t; }

  struct Shared;       // the connection cache shared by copies; defined in client.cpp
  struct RequestSpec;  // what send() sends; defined in client.cpp

 private:
  Result<Body> send(const RequestSpec& r);

  // GET path and decode the reply as one JSON value into T.
  template <class T>
  Result<T> getJSON(const std::string& path);

  std::string base_;
  std::string token_;
  std::chrono::milliseconds timeout_{0};  // 0: no bound on the whole request
  std::shared_ptr<Shared> shared_;
};

}  // namespace kavel::client
