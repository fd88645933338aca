// The token endpoints, for admin tokens only: list, create and revoke.
#include "server/server.h"

namespace kavel::server {

Response Server::handleTokenList(Request&) { return writeJSON(200, tokens_->List()); }

Response Server::handleTokenCreate(Request& req) {
  // At most kMaxJSONBody bytes are read; only the first JSON value in them is decoded into the
  // request.
  auto body = readUpTo(*req.body, kMaxJSONBody);
  if (!body) return writeErr(400, "bad request body: " + body.error().message());
  api::TokenCreateRequest in;
  if (auto st = api::decodeFirstInto(*body, in); !st) {
    return writeErr(400, "bad request body: " + st.error().message());
  }
  // Only the name is checked; the Admin flag is passed to Create as given.
  if (in.Name.empty()) return writeErr(400, "name is required");
  auto created = tokens_->Create(in.Name, in.Admin);
  if (!created) return writeErr(500, created.error().message());
  return writeJSON(201, *created);
}

Response Server::handleTokenRevoke(Request& req) {
  std::string id = req.pathValue("id");
  // A request cannot revoke the token that authenticated it, so it is compared with the caller's
  // identity ID first.
  if (id == identityFrom(req).ID) {
    return writeErr(400, "refusing to revoke the token used for this request");
  }
  if (auto st = tokens_->Revoke(id); !st) {
    // An unknown id gets 404 and other failures 500; success is 204 with no body.
    if (st.error().is(ErrorKind::NotFound)) return writeErr(404, "no such token");
    return writeErr(500, st.error().message());
  }
  Response r;
  r.status = 204;
  return r;
}

}  // namespace kavel::server
