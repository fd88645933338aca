/*
 * Sends the caller's filters as GET /v1/search, keeps the reply text as received in
 * SearchReply::Body, and decodes the same text into hits. Missing keys and wrong JSON types make
 * nlohmann's at() and get() throw; the try block turns any such exception into one Invalid error.
 */
#include "client/search.h"

#include "api/json_codec.h"

namespace kavel::client {

Result<SearchReply> Search(Client& c, const SearchParams& p) {
  // Empty filters are dropped by encodeQuery, so an unset Agent sends no agent parameter.
  Query q{{"q", p.Query}, {"agent", p.Agent}, {"project", p.Project}, {"host", p.Host}};
  // A zero or negative Limit is not sent, leaving the count to the server.
  if (p.Limit > 0) q.emplace_back("limit", std::to_string(p.Limit));
  auto body = c.doRequest("GET", "/v1/search" + encodeQuery(std::move(q)));
  if (!body) return fail(body.error());
  auto text = body->readAll();
  if (!text) return fail(text.error());
  auto j = api::parseJson(*text);
  if (!j) return wrapErr(j.error(), "decode search reply");
  SearchReply out;
  // The text is moved only after parsing, so the parsed value j does not depend on it.
  out.Body = std::move(*text);
  try {
    out.Total = j->at("total").get<int64_t>();
    out.Complete = j->at("complete").get<bool>();
    for (const auto& r : j->at("results")) {
      SearchHit h;
      if (auto st = api::fromJson(r.at("session"), h.Session); !st) {
        return wrapErr(st.error(), "decode search reply");
      }
      h.Matches = r.at("matches").get<int64_t>();
      h.Message = r.at("message").get<int64_t>();
      h.Role = r.at("role").get<std::string>();
      h.Time = r.at("time").get<std::string>();
      h.Snippet = r.at("snippet").get<std::string>();
      for (const auto& range : r.at("highlights")) {
        // Each range is a two-element array; a shorter one throws from at(1) and fails the whole
        // reply.
        h.Highlights.emplace_back(range.at(0).get<int64_t>(), range.at(1).get<int64_t>());
      }
      out.Results.push_back(std::move(h));
    }
  } catch (const std::exception& e) {
    return fail(ErrorKind::Invalid, "decode search reply: {}", e.what());
  }
  return out;
}

}  // namespace kavel::client
