// Matches arbitrary methods and raw paths against a router holding the server's route shapes
// (literals, {name}, {name...}, {$}) and checks what a match promises: a found route has the
// asked method (or GET for HEAD) and a value for each of its wildcards, a 405 lists allowed
// methods, and a redirect points at an absolute path that does not redirect again.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/http/router.h"

namespace {

using kavel::server::Request;
using kavel::server::Response;
using kavel::server::Route;
using kavel::server::Router;
using kavel::server::RouteMatch;

const Router& router() {
  static const Router r = [] {
    Router r;
    auto ok = [](Request&) { return Response{}; };
    r.handle("GET", "/healthz", ok);
    r.handle("GET", "/{$}", ok);
    r.handle("GET", "/v1/whoami", ok);
    r.handle("POST", "/v1/sessions", ok);
    r.handle("GET", "/v1/sessions", ok);
    r.handle("GET", "/v1/sessions/{id}", ok);
    r.handle("GET", "/v1/sessions/{id}/archive", ok);
    r.handle("DELETE", "/v1/sessions/{id}", ok);
    r.handle("GET", "/v1/tokens", ok);
    r.handle("POST", "/v1/tokens", ok);
    r.handle("DELETE", "/v1/tokens/{id}", ok);
    r.handle("POST", "/v1/blobs/check", ok);
    r.handle("PUT", "/v1/blobs/{sha}", ok);
    r.handle("GET", "/v1/blobs/{sha}", ok);
    r.handle("GET", "/v1/bundles", ok);
    r.handle("PUT", "/v1/bundles/{scope}/{agent}/{name...}", ok);
    r.handle("GET", "/v1/bundles/{scope}/{agent}/{name...}", ok);
    r.handle("DELETE", "/v1/bundles/{scope}/{agent}/{name...}", ok);
    r.handle("GET", "/static/{path...}", ok);
    r.handle("GET", "/files/{dir}/{$}", ok);
    return r;
  }();
  return r;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  // "METHOD PATH?QUERY"
  size_t sp = in.find(' ');
  if (sp == std::string_view::npos) return 0;
  std::string_view method = in.substr(0, sp);
  std::string_view target = in.substr(sp + 1);
  std::string_view query;
  if (size_t q = target.find('?'); q != std::string_view::npos) {
    query = target.substr(q + 1);
    target = target.substr(0, q);
  }
  RouteMatch m = router().match(method, target, query);
  switch (m.kind) {
    case RouteMatch::Kind::Found: {
      if (m.route == nullptr) __builtin_trap();
      if (m.route->method != method && !(method == "HEAD" && m.route->method == "GET"))
        __builtin_trap();
      size_t wildcards = 0;
      for (const auto& seg : m.route->segments) {
        if (seg.kind == Route::SegKind::Wildcard || seg.kind == Route::SegKind::Rest) ++wildcards;
      }
      if (m.pathValues.size() != wildcards) __builtin_trap();
      for (size_t i = 0; i < m.route->segments.size(); ++i) {
        if (m.route->segments[i].kind != Route::SegKind::Wildcard) continue;
        // A {name} value is one non-empty segment.
        bool found = false;
        for (const auto& [k, v] : m.pathValues) {
          if (k == m.route->segments[i].text) {
            found = true;
            if (v.empty()) __builtin_trap();
          }
        }
        if (!found) __builtin_trap();
      }
      break;
    }
    case RouteMatch::Kind::MethodNotAllowed:
      if (m.allow.empty()) __builtin_trap();
      break;
    case RouteMatch::Kind::Redirect:
    {
      if (m.location.empty() || m.location.front() != '/') __builtin_trap();
      // The cleaned path is final: following the redirect never redirects again.
      std::string_view loc = m.location;
      if (size_t q = loc.find('?'); q != std::string_view::npos) loc = loc.substr(0, q);
      if (router().match(method, loc).kind == RouteMatch::Kind::Redirect) __builtin_trap();
      break;
    }
    case RouteMatch::Kind::NotFound:
      break;
  }
  return 0;
}
