// Routing by method and pattern: wildcards, rest-of-path, the root anchor, HEAD through GET,
// 405 with Allow, and redirects of paths that are not clean.
#include "server/http/router.h"

#include <gtest/gtest.h>

namespace kavel::server {
namespace {

// Each handler answers with its own name, so calling a matched route tells which one it is.
Handler named(std::string name) {
  return [name](Request&) { return textResponse(200, "text/plain", name); };
}

// Literal paths, the {$} anchor that matches only /, single-segment wildcards, and a trailing
// {name...} that takes the rest of the path.
Router table() {
  Router r;
  r.handle("GET", "/healthz", named("health"));
  r.handle("GET", "/{$}", named("page"));
  r.handle("POST", "/v1/sessions", named("push"));
  r.handle("GET", "/v1/sessions", named("list"));
  r.handle("GET", "/v1/sessions/{id}", named("get"));
  r.handle("GET", "/v1/sessions/{id}/archive", named("download"));
  r.handle("DELETE", "/v1/sessions/{id}", named("delete"));
  r.handle("PUT", "/v1/bundles/{scope}/{agent}/{name...}", named("bundle-put"));
  r.handle("GET", "/v1/bundles/{scope}/{agent}/{name...}", named("bundle-get"));
  return r;
}

// Runs the matched handler on an empty request and returns the text of its first body piece.
std::string handlerOf(const RouteMatch& m) {
  Request req;
  return m.route->handler(req).body.at(0).text;
}

TEST(HttpRouter, MatchesRoutesAndReadsPathValues) {
  struct Case {
    std::string method, path, handler;
    std::vector<std::pair<std::string, std::string>> values;
  };
  // HEAD uses the GET route when no HEAD route is registered. Values are percent-decoded after the
  // path is split into segments.
  const std::vector<Case> cases = {
      {"GET", "/", "page", {}},
      {"GET", "/healthz", "health", {}},
      {"HEAD", "/healthz", "health", {}},
      {"GET", "/v1/sessions", "list", {}},
      {"POST", "/v1/sessions", "push", {}},
      {"GET", "/v1/sessions/abc", "get", {{"id", "abc"}}},
      {"HEAD", "/v1/sessions/abc/archive", "download", {{"id", "abc"}}},
      {"DELETE", "/v1/sessions/abc", "delete", {{"id", "abc"}}},
      // An encoded slash stays inside its segment and is decoded in the value.
      {"GET", "/v1/sessions/a%2Fb", "get", {{"id", "a/b"}}},
      {"GET", "/v1/sessions/%61bc", "get", {{"id", "abc"}}},
      {"GET",
       "/v1/bundles/user/claude/skills/pdf",
       "bundle-get",
       {{"scope", "user"}, {"agent", "claude"}, {"name", "skills/pdf"}}},
      {"PUT",
       "/v1/bundles/org/codex/CLAUDE.md",
       "bundle-put",
       {{"scope", "org"}, {"agent", "codex"}, {"name", "CLAUDE.md"}}},
      // The rest of the path may be empty.
      {"GET",
       "/v1/bundles/user/claude/",
       "bundle-get",
       {{"scope", "user"}, {"agent", "claude"}, {"name", ""}}},
  };
  Router r = table();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = r.match(c.method, c.path);
    ASSERT_EQ(m.kind, RouteMatch::Kind::Found);
    EXPECT_EQ(handlerOf(m), c.handler);
    EXPECT_EQ(m.pathValues, c.values);
  }
}

TEST(HttpRouter, UnknownPathsAreNotFound) {
  Router r = table();
  // A trailing slash does not match a route without one, and {id} takes neither an empty nor a
  // multi-segment value. The bundle route needs the slash before its rest, and * and the empty
  // path match nothing.
  for (std::string path :
       {"/index.html", "/healthz/", "/v1/sessions/", "/v1/sessions/a/b", "/v1/session",
        "/v1/sessions/abc/archive/x", "/v1/bundles/user", "/v1/bundles/user/claude", "*", ""}) {
    SCOPED_TRACE(path);
    EXPECT_EQ(r.match("GET", path).kind, RouteMatch::Kind::NotFound);
  }
}

TEST(HttpRouter, OtherMethodsOnAKnownPathListTheAllowedOnes) {
  Router r = table();
  struct Case {
    std::string method, path, allow;
  };
  // The Allow list is sorted and has HEAD wherever GET is registered.
  for (const Case& c : std::vector<Case>{
           {"PUT", "/v1/sessions/abc", "DELETE, GET, HEAD"},
           {"POST", "/v1/sessions/abc/archive", "GET, HEAD"},
           {"DELETE", "/v1/sessions", "GET, HEAD, POST"},
           {"POST", "/", "GET, HEAD"},
           {"DELETE", "/v1/bundles/user/claude/x", "GET, HEAD, PUT"},
       }) {
    SCOPED_TRACE(c.method + " " + c.path);
    RouteMatch m = r.match(c.method, c.path);
    EXPECT_EQ(m.kind, RouteMatch::Kind::MethodNotAllowed);
    EXPECT_EQ(m.allow, c.allow);
  }
}

TEST(HttpRouter, PathsThatAreNotCleanRedirectToTheCleanForm) {
  Router r = table();
  struct Case {
    std::string path, query, location;
  };
  // Empty, . and .. segments redirect to the cleaned path, with the query kept after ?.
  for (const Case& c : std::vector<Case>{
           {"//healthz", "", "/healthz"},
           {"/v1/./sessions", "q=x", "/v1/sessions?q=x"},
           {"/v1/sessions/abc/../def", "", "/v1/sessions/def"},
           {"/v1/sessions//archive", "", "/v1/sessions/archive"},
       }) {
    SCOPED_TRACE(c.path);
    RouteMatch m = r.match("GET", c.path, c.query);
    EXPECT_EQ(m.kind, RouteMatch::Kind::Redirect);
    EXPECT_EQ(m.location, c.location);
  }
}

// The literal route is registered after the wildcard and still wins its own segment, so
// registration order does not decide.
TEST(HttpRouter, LiteralSegmentsWinOverWildcards) {
  Router r;
  r.handle("GET", "/v1/blobs/{sha}", named("blob"));
  r.handle("GET", "/v1/blobs/check", named("check"));
  EXPECT_EQ(handlerOf(r.match("GET", "/v1/blobs/check")), "check");
  EXPECT_EQ(handlerOf(r.match("GET", "/v1/blobs/abc")), "blob");
}

// An explicit HEAD route takes HEAD requests, while GET still reaches the GET route.
TEST(HttpRouter, AnExplicitHeadRouteWinsOverGet) {
  Router r;
  r.handle("GET", "/x", named("get"));
  r.handle("HEAD", "/x", named("head"));
  EXPECT_EQ(handlerOf(r.match("HEAD", "/x")), "head");
  EXPECT_EQ(handlerOf(r.match("GET", "/x")), "get");
}

// The 404 body ends in a newline, and the 405 answer copies the given method list into Allow.
TEST(HttpRouter, PlainTextAnswersOfTheRouter) {
  Response nf = notFoundResponse();
  EXPECT_EQ(nf.status, 404);
  EXPECT_EQ(nf.body.at(0).text, "404 page not found\n");
  EXPECT_EQ(nf.headers.get("content-type"), "text/plain; charset=utf-8");
  Response na = methodNotAllowedResponse("GET, HEAD");
  EXPECT_EQ(na.status, 405);
  EXPECT_EQ(na.headers.get("Allow"), "GET, HEAD");
}

}  // namespace
}  // namespace kavel::server
