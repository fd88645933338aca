/*
 * Turns route patterns into typed segments when routes are added, and at match time checks whether
 * a raw path is canonical before splitting it into segments and testing it against every route in
 * the order they were added. Routes whose path fits but whose method does not still add to the
 * Allow list. The most specific route that fits both path and method wins, and only that winner is
 * matched a second time to collect its path values. A non-canonical path (for any method but
 * CONNECT) becomes a Redirect before any route is tried.
 */
#include "server/http/router.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>

#include "platform/paths.h"
#include "server/http/text.h"

namespace kavel::server {
namespace {

using SegKind = Route::SegKind;

// A malformed pattern ends the process at once, so errors in route tables show up when routes are
// added rather than when requests arrive.
[[noreturn]] void badPattern(std::string_view pattern, std::string_view why) {
  std::fprintf(stderr, "invalid route pattern %.*s: %.*s\n", static_cast<int>(pattern.size()),
               pattern.data(), static_cast<int>(why.size()), why.data());
  std::abort();
}

// Example: "/files/{id}/{$}" gives Literal "files", Wildcard "id", End. "/a/" gives Literal "a"
// and then an empty Literal, because the text after the last "/" is always a segment.
std::vector<Route::Segment> parsePattern(std::string_view pattern) {
  if (pattern.empty() || pattern.front() != '/') badPattern(pattern, "must begin with /");
  std::vector<Route::Segment> segs;
  std::string_view rest = pattern.substr(1);
  while (true) {
    auto slash = rest.find('/');
    std::string_view seg = rest.substr(0, slash);
    bool last = slash == std::string_view::npos;
    // Only a segment that is wholly enclosed in braces is a wildcard. Any other brace inside a
    // segment aborts at the check below.
    if (seg.size() >= 2 && seg.front() == '{' && seg.back() == '}') {
      std::string_view name = seg.substr(1, seg.size() - 2);
      if (name == "$") {
        if (!last) badPattern(pattern, "{$} must end the pattern");
        segs.push_back({SegKind::End, ""});
      } else if (name.ends_with("...")) {
        if (!last) badPattern(pattern, "{name...} must end the pattern");
        // "{path...}" is stored under the name "path", without the dots.
        segs.push_back({SegKind::Rest, std::string(name.substr(0, name.size() - 3))});
      } else {
        segs.push_back({SegKind::Wildcard, std::string(name)});
      }
    } else {
      if (seg.find_first_of("{}") != std::string_view::npos) badPattern(pattern, "bad wildcard");
      segs.push_back({SegKind::Literal, std::string(seg)});
    }
    if (last) break;
    rest = rest.substr(slash + 1);
  }
  return segs;
}

// The segments of a raw path after its leading "/"; "/" alone is one empty segment.
std::vector<std::string_view> splitPath(std::string_view rawPath) {
  std::vector<std::string_view> out;
  // The caller must pass a path that starts with "/". "/a//b" gives "a", "", "b". Each piece is a
  // view into rawPath, so it lives only as long as rawPath does.
  std::string_view rest = rawPath.substr(1);
  while (true) {
    auto slash = rest.find('/');
    out.push_back(rest.substr(0, slash));
    if (slash == std::string_view::npos) break;
    rest = rest.substr(slash + 1);
  }
  return out;
}

// With values null this only tests the route. match calls it a second time with values only for
// the route that won.
bool matchRoute(const Route& route, const std::vector<std::string_view>& segs,
                std::string_view rawPath,
                std::vector<std::pair<std::string, std::string>>* values) {
  const auto& pat = route.segments;
  for (size_t i = 0; i < pat.size(); ++i) {
    const auto& p = pat[i];
    switch (p.kind) {
      case SegKind::End:
        // "{$}" follows a "/" in the pattern: the path must end in that "/".
        if (i + 1 != segs.size() || !segs[i].empty()) return false;
        return true;
      case SegKind::Rest: {
        if (i >= segs.size()) return false;
        // Everything from this segment on, separators included.
        size_t offset = static_cast<size_t>(segs[i].data() - rawPath.data());
        auto decoded = percentDecode(rawPath.substr(offset), false);
        if (!decoded) return false;
        if (values) values->emplace_back(p.text, std::move(*decoded));
        return true;
      }
      case SegKind::Wildcard: {
        // An empty segment (as in "/a//b") never fills a wildcard.
        if (i >= segs.size() || segs[i].empty()) return false;
        auto decoded = percentDecode(segs[i], false);
        if (!decoded) return false;
        if (values) values->emplace_back(p.text, std::move(*decoded));
        break;
      }
      case SegKind::Literal: {
        if (i >= segs.size()) return false;
        // Literals are compared after decoding, so "%61" matches "a". Because each segment is
        // decoded on its own, "%2F" never adds a separator.
        auto decoded = percentDecode(segs[i], false);
        if (!decoded || *decoded != p.text) return false;
        break;
      }
    }
  }
  // No Rest or End was reached, so the path must have exactly as many segments as the pattern.
  // Extra segments fail.
  return pat.size() == segs.size();
}

// Literal segments are more specific than wildcards, which are more specific than the rest
// of a path; the more specific route wins when several match.
bool moreSpecific(const Route& a, const Route& b) {
  // At the first position where the kinds differ, the kind earlier in the enum wins (Literal,
  // Wildcard, Rest, End). "/a/b" therefore beats "/a/{id}". When one pattern is a prefix of the
  // other, the longer one wins.
  size_t n = std::min(a.segments.size(), b.segments.size());
  for (size_t i = 0; i < n; ++i) {
    auto ka = a.segments[i].kind, kb = b.segments[i].kind;
    if (ka != kb) return static_cast<int>(ka) < static_cast<int>(kb);
  }
  return a.segments.size() > b.segments.size();
}

std::string cleanPath(std::string_view p) {
  if (p.empty()) return "/";
  std::string withSlash = p.front() == '/' ? std::string(p) : "/" + std::string(p);
  std::string np = paths::clean(withSlash);
  // A trailing "/" in the input is kept on the result unless the result is the root, so "{$}"
  // routes still see it.
  if (withSlash.back() == '/' && np != "/") np += "/";
  return np;
}

}  // namespace

void Router::handle(std::string method, std::string_view pattern, Handler handler,
                    RouteOptions options) {
  Route r;
  r.method = std::move(method);
  r.pattern = std::string(pattern);
  r.segments = parsePattern(pattern);
  r.handler = std::move(handler);
  r.options = options;
  routes_.push_back(std::move(r));
}

void Router::handleBody(std::string method, std::string_view pattern, BodyHandler open,
                        RouteOptions options) {
  // The route is first added without a handler, then gets its body opener through back(), the
  // element just pushed.
  handle(std::move(method), pattern, nullptr, options);
  routes_.back().openBody = std::move(open);
}

RouteMatch Router::match(std::string_view method, std::string_view rawPath,
                         std::string_view rawQuery) const {
  RouteMatch m;
  if (rawPath.empty() || rawPath.front() != '/') return m;
  // CONNECT is never redirected; its path is matched exactly as sent.
  if (method != "CONNECT") {
    std::string clean = cleanPath(rawPath);
    if (clean != rawPath) {
      m.kind = RouteMatch::Kind::Redirect;
      m.location = rawQuery.empty() ? clean : clean + "?" + std::string(rawQuery);
      return m;
    }
  }
  auto segs = splitPath(rawPath);
  const Route* best = nullptr;
  // std::set sorts and deduplicates, which gives the Allow text its stable order, for example
  // "DELETE, GET, HEAD".
  std::set<std::string> allowed;
  for (const auto& r : routes_) {
    if (!matchRoute(r, segs, rawPath, nullptr)) continue;
    allowed.insert(r.method);
    if (r.method == "GET") allowed.insert("HEAD");
    bool methodOk = r.method == method || (r.method == "GET" && method == "HEAD");
    if (!methodOk) continue;
    // An explicit HEAD route beats the GET route that also answers HEAD.
    bool better = !best || moreSpecific(r, *best) ||
                  (!moreSpecific(*best, r) && r.method == method && best->method != method);
    if (better) best = &r;
  }
  if (best) {
    m.kind = RouteMatch::Kind::Found;
    m.route = best;
    matchRoute(*best, segs, rawPath, &m.pathValues);
    return m;
  }
  // If no route fits the path at all, the result stays NotFound.
  if (!allowed.empty()) {
    m.kind = RouteMatch::Kind::MethodNotAllowed;
    std::string allow;
    for (const auto& a : allowed) {
      if (!allow.empty()) allow += ", ";
      allow += a;
    }
    m.allow = std::move(allow);
  }
  return m;
}

Response notFoundResponse() {
  Response r = textResponse(404, "text/plain; charset=utf-8", "404 page not found\n");
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

Response methodNotAllowedResponse(const std::string& allow) {
  Response r = textResponse(405, "text/plain; charset=utf-8", "Method Not Allowed\n");
  r.headers.set("Allow", allow);
  r.headers.set("X-Content-Type-Options", "nosniff");
  return r;
}

}  // namespace kavel::server
