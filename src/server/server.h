// The server's whole HTTP handler: the route table, bearer-token authentication, request
// logging, the JSON reply conventions and the endpoints for health, the web page, identity,
// sessions and tokens. It decides what to answer; the HTTP layer (http/) owns the
// sockets. Built once by New before serving starts and read-only afterwards, so request
// threads share it freely; the store and the token registry do their own locking.
#pragma once

#include <cstdint>
#include <memory>
#include <variant>

#include "api/json_codec.h"
#include "server/http/router.h"
#include "server/list_cache.h"
#include "server/store/backend.h"
#include "server/store/identity.h"
#include "server/store/tokens.h"

namespace kavel::server {

inline constexpr int64_t kDefaultMaxUploadBytes = 200LL << 20;  // 209,715,200
inline constexpr int64_t kDefaultMaxBlobBytes = 5LL << 20;      // 5,242,880
// JSON request bodies and the meta part of a push are decoded from at most this much.
inline constexpr size_t kMaxJSONBody = 1 << 20;
// The reply header that carries the session list's change-feed cursor.
inline constexpr std::string_view kCursorHeader = "Kavel-Cursor";
// A bundle push and a blob check are decoded from at most this much of their body.
inline constexpr size_t kMaxBundleBody = 2 << 20;
// The most digests one blob check may ask about.
inline constexpr size_t kMaxShasPerCheck = 10000;

class SearchService;

struct Config {
  int64_t MaxUploadBytes = 0;       // largest push body; 0 or less means 200 MiB
  int64_t MaxBlobBytes = 0;         // largest blob upload; 0 or less means 5 MiB
  std::string ScratchDir;           // where kept list bodies live, unnamed; "" keeps them in memory
  SearchService* Search = nullptr;  // full-text search; null: /v1/search answers 503
};

class Server {
 public:
  // tokens may be null: the token endpoints do not exist then.
  Server(Backend& store, const Authenticator& auth, Tokens* tokens, Config cfg);
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  const Router& router() const { return router_; }
  const Config& config() const { return cfg_; }

 private:
  void registerRoutes();
  // Route options that admit only a valid bearer token (and, when adminOnly, an admin one),
  // leaving the caller's Identity in the request's context for the handler. The token is
  // checked on the header, before the body is read. Add the body limit and the threading
  // the route needs to the options returned.
  RouteOptions authed(bool adminOnly) const;
  // The full id of the session named by the path value "id", or the error reply.
  std::optional<std::string> resolve(Request& req, Response& errorReply);

  Response handleWhoami(Request& req);
  // Opens the sink that takes a push's multipart body as it arrives (handlers_sessions.cpp).
  std::variant<Response, std::unique_ptr<BodySink>> openPush(Request& req);
  Response handleList(Request& req);
  Response handleGet(Request& req);
  Response handleDownload(Request& req);
  Response handleDelete(Request& req);
  Response handleTokenList(Request& req);
  Response handleTokenCreate(Request& req);
  Response handleTokenRevoke(Request& req);
  Response handleBlobsCheck(Request& req);
  // Opens the sink that takes a blob's bytes as they arrive (handlers_bundles.cpp).
  std::variant<Response, std::unique_ptr<BodySink>> openBlobPut(Request& req);
  Response handleBlobGet(Request& req);
  Response handleBundleList(Request& req);
  Response handleBundlePut(Request& req);
  Response handleBundleGet(Request& req);
  Response handleBundleDelete(Request& req);
  // Whether the caller may write the unit: org-scope units need an admin token. When not,
  // refusal is set to the 403 reply.
  bool requireScopeWrite(const Request& req, const BundleKey& key, Response& refusal) const;

  Backend& store_;
  const Authenticator& auth_;
  Tokens* tokens_;
  Config cfg_;
  Router router_;
  ListCache lists_;
};

std::unique_ptr<Server> New(Backend& store, const Authenticator& auth, Tokens* tokens, Config cfg);

// The identity that authed stored in the request (an empty one outside authed routes).
Identity identityFrom(const Request& req);

// A JSON reply: Content-Type application/json, the value as compact JSON and a line feed.
template <class T>
Response writeJSON(int status, const T& value) {
  return textResponse(status, "application/json", api::replyBody(value));
}
// writeJSON of an Error record holding the message.
Response writeErr(int status, std::string message);

// The line logRequests writes for a request: remote address, method and path.
std::string requestLogLine(const Request& req);

// "attachment; filename=..." for a download; characters other than letters, digits, ".",
// "-" and "_" in the name become "_", so stored text can never end or extend the header.
std::string attachmentDisposition(std::string_view fileName);

}  // namespace kavel::server
