// GET /v1/search: full-text search of the caller's sessions (see search_service.h).
#include <charconv>

#include "api/json_codec.h"
#include "platform/text.h"
#include "server/search_service.h"
#include "server/server.h"

namespace kavel::server {
namespace {

// A whole number from a query parameter within [min, max]; `fallback` when absent.
Result<int64_t> number(const Request& req, std::string_view name, int64_t fallback, int64_t min,
                       int64_t max) {
  std::string text = req.query(name);
  // An empty value counts as absent, so "limit=" gets the default rather than an error.
  if (text.empty()) return fallback;
  int64_t v = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
  // The parse must use up the whole text, so "10x" and " 10" are refused, as is a value past the
  // int64 range. A value outside [min, max] is refused too: with limit's min of 1, "0" fails.
  if (ec != std::errc() || end != text.data() + text.size() || v < min || v > max) {
    return fail(ErrorKind::Invalid, "invalid {} {}: want a whole number from {} to {}", name,
                quote(text), min, max);
  }
  return v;
}

}  // namespace

Response handleSearch(SearchService* search, Request& req) {
  // With no search service the route still answers, with 503 rather than 404.
  if (search == nullptr) return writeErr(503, "search is off on this server");
  SearchRequest sr;
  sr.Text = req.query("q");
  if (sr.Text.empty()) return writeErr(400, "missing query parameter q");
  sr.Agent = req.query("agent");
  sr.Project = req.query("project");
  sr.Host = req.query("host");
  std::string sort = req.query("sort");
  // An empty sort or "relevance" leaves Recent as it is; any other word is refused.
  if (sort == "recent") {
    sr.Recent = true;
  } else if (!sort.empty() && sort != "relevance") {
    return writeErr(400, fmt::format("invalid sort {}: want relevance or recent", quote(sort)));
  }
  auto limit = number(req, "limit", kDefaultSearchLimit, 1, kMaxSearchLimit);
  if (!limit) return writeErr(400, limit.error().message());
  // Offset is capped at one billion.
  auto offset = number(req, "offset", 0, 0, 1'000'000'000);
  if (!offset) return writeErr(400, offset.error().message());
  sr.Limit = *limit;
  sr.Offset = *offset;

  auto answer = search->Search(identityFrom(req).Tenant, sr);
  if (!answer) {
    // An Invalid error from the service is passed on as 400 with its own message; any other
    // failure is 500.
    if (answer.error().is(ErrorKind::Invalid)) return writeErr(400, answer.error().message());
    return writeErr(500, "search: " + answer.error().message());
  }
  api::Json results = api::Json::array();
  for (const SearchResult& r : answer->Results) {
    api::Json highlights = api::Json::array();
    // Each highlight pair (s, e) is written as a two-element array, e.g. [3, 8].
    for (auto [s, e] : r.Highlights) highlights.push_back(api::Json::array({s, e}));
    api::Json j = api::Json::object();
    j["session"] = api::toJson(r.Session);
    j["matches"] = r.Matches;
    j["message"] = r.Message;
    j["role"] = r.Role;
    j["time"] = r.Time;
    j["snippet"] = r.Snippet;
    j["highlights"] = std::move(highlights);
    results.push_back(std::move(j));
  }
  api::Json body = api::Json::object();
  body["results"] = std::move(results);
  // The total and the complete flag come from the service's answer as they are.
  body["total"] = answer->Total;
  body["complete"] = answer->Complete;
  return textResponse(200, "application/json", api::encodeCompact(body));
}

}  // namespace kavel::server
