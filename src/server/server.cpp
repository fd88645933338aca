#include "server/server.h"

#include "platform/log.h"
#include "server/messages.h"
#include "server/search_service.h"
#include "server/web_page.h"

namespace kavel::server {

namespace {

// The page, with headers that confine it: only its own inline script and style run, it
// connects only to this origin, no other site may frame it, browsers take its type as sent,
// and links out of it carry no referrer.
Response serveWebUI() {
  Response r = textResponse(200, "text/html; charset=utf-8", std::string(kWebPage));
  r.headers.set("Content-Security-Policy", std::string(kWebPagePolicy));
  r.headers.set("X-Content-Type-Options", "nosniff");
  r.headers.set("Referrer-Policy", "no-referrer");
  r.headers.set("X-Frame-Options", "DENY");
  return r;
}

}  // namespace

Server::Server(Backend& store, const Authenticator& auth, Tokens* tokens, Config cfg)
    : store_(store),
      auth_(auth),
      tokens_(tokens),
      cfg_(cfg),
      // Bodies of unfiltered lists from 1 MiB, up to 256 MiB in all, written in the
      // background since the list is answered on an I/O thread.
      lists_(cfg_.ScratchDir, uint64_t(1) << 20, uint64_t(256) << 20,
             ListCache::Writes::Background) {
  if (cfg_.MaxUploadBytes <= 0) cfg_.MaxUploadBytes = kDefaultMaxUploadBytes;
  if (cfg_.MaxBlobBytes <= 0) cfg_.MaxBlobBytes = kDefaultMaxBlobBytes;
  registerRoutes();
}

void Server::registerRoutes() {
  auto bind = [this](Response (Server::*fn)(Request&)) {
    return [this, fn](Request& req) { return (this->*fn)(req); };
  };
  // Every route that needs a token admits its caller on the request's header, so that no
  // body is read, buffered or streamed for a caller without one.
  const RouteOptions anyToken = authed(false);
  const RouteOptions adminToken = authed(true);
  auto blocking = [](RouteOptions o, uint64_t bodyLimit = 0) {
    o.blocking = true;
    o.bodyLimit = bodyLimit;
    return o;
  };
  RouteOptions push = anyToken;
  push.bodyLimit = static_cast<uint64_t>(cfg_.MaxUploadBytes);

  router_.handle("GET", "/healthz", [](Request&) {
    Response r;
    r.setText("ok\n");  // no Content-Type: the HTTP layer names plain text itself
    return r;
  });
  router_.handle("GET", "/{$}", [](Request&) { return serveWebUI(); });
  router_.handle("GET", "/v1/whoami", bind(&Server::handleWhoami), anyToken);
  router_.handleBody("POST", "/v1/sessions", [this](Request& req) { return openPush(req); },
                     push);
  router_.handle("GET", "/v1/sessions", bind(&Server::handleList), anyToken);
  router_.handle("GET", "/v1/sessions/{id}", bind(&Server::handleGet), anyToken);
  router_.handle("GET", "/v1/sessions/{id}/archive", bind(&Server::handleDownload), anyToken);
  router_.handle(
      "GET", "/v1/sessions/{id}/messages",
      [this](Request& req) { return handleMessages(store_, req); }, blocking(anyToken));
  router_.handle("DELETE", "/v1/sessions/{id}", bind(&Server::handleDelete), blocking(anyToken));
  router_.handle(
      "GET", "/v1/search", [this](Request& req) { return handleSearch(cfg_.Search, req); },
      blocking(anyToken));
  if (tokens_) {
    router_.handle("GET", "/v1/tokens", bind(&Server::handleTokenList), adminToken);
    router_.handle("POST", "/v1/tokens", bind(&Server::handleTokenCreate),
                   blocking(adminToken, kMaxJSONBody));
    router_.handle("DELETE", "/v1/tokens/{id}", bind(&Server::handleTokenRevoke),
                   blocking(adminToken));
  }

  RouteOptions blobPut = anyToken;
  blobPut.bodyLimit = static_cast<uint64_t>(cfg_.MaxBlobBytes);
  // The store flushes a bundle version to disk.
  const RouteOptions bundleBody = blocking(anyToken, kMaxBundleBody);
  router_.handle("POST", "/v1/blobs/check", bind(&Server::handleBlobsCheck), bundleBody);
  router_.handleBody("PUT", "/v1/blobs/{sha}", [this](Request& req) { return openBlobPut(req); },
                     blobPut);
  router_.handle("GET", "/v1/blobs/{sha}", bind(&Server::handleBlobGet), anyToken);
  router_.handle("GET", "/v1/bundles", bind(&Server::handleBundleList), anyToken);
  const char* bundleRoute = "/v1/bundles/{scope}/{agent}/{name...}";
  router_.handle("PUT", bundleRoute, bind(&Server::handleBundlePut), bundleBody);
  router_.handle("GET", bundleRoute, bind(&Server::handleBundleGet), blocking(anyToken));
  router_.handle("DELETE", bundleRoute, bind(&Server::handleBundleDelete), blocking(anyToken));

  // logRequests: one line per request once it has been answered.
  router_.onComplete = [](const Request& req) { log::line(requestLogLine(req)); };
}

RouteOptions Server::authed(bool adminOnly) const {
  RouteOptions o;
  o.admit = [this, adminOnly](Request& req) -> std::optional<Response> {
    std::string header = req.headers.get("Authorization");
    constexpr std::string_view kScheme = "Bearer ";
    bool hasScheme = std::string_view(header).starts_with(kScheme);
    std::string_view token = hasScheme ? std::string_view(header).substr(kScheme.size()) : "";
    if (token.empty()) return writeErr(401, "missing bearer token");
    auto id = auth_.Authenticate(token);
    if (!id) return writeErr(401, "invalid token");
    if (adminOnly && !id->Admin) return writeErr(403, "admin token required");
    req.context = *id;
    return std::nullopt;
  };
  return o;
}

Identity identityFrom(const Request& req) {
  if (const auto* id = std::any_cast<Identity>(&req.context)) return *id;
  return Identity{};
}

Response writeErr(int status, std::string message) {
  return writeJSON(status, api::Error{std::move(message)});
}

std::string requestLogLine(const Request& req) {
  // The path is decoded; control characters in it are written as escapes so that a request
  // can never add a line of its own to the log.
  std::string path;
  path.reserve(req.path.size());
  for (unsigned char c : req.path) {
    if (c < 0x20 || c == 0x7f) {
      path += fmt::format("%{:02X}", c);
    } else {
      path.push_back(static_cast<char>(c));
    }
  }
  return fmt::format("{} {} {}", req.remoteAddr, req.method, path);
}

std::string attachmentDisposition(std::string_view fileName) {
  std::string safe;
  safe.reserve(fileName.size());
  for (unsigned char c : fileName) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
              c == '.' || c == '-' || c == '_';
    safe.push_back(ok ? static_cast<char>(c) : '_');
  }
  return fmt::format("attachment; filename=\"{}\"", safe);
}

std::unique_ptr<Server> New(Backend& store, const Authenticator& auth, Tokens* tokens, Config cfg) {
  return std::make_unique<Server>(store, auth, tokens, cfg);
}

}  // namespace kavel::server
