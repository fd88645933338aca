// The client side of full-text search: GET /v1/search with the caller's filters, the reply
// decoded into records and kept as the server sent it (for --json).
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "api/records.h"
#include "client/client.h"
#include "platform/error.h"

namespace kavel::client {

struct SearchParams {
  std::string Query;
  std::string Agent, Project, Host;
  int64_t Limit = 0;  // 0: the server's default
};

struct SearchHit {
  api::Session Session;
  int64_t Matches = 0;
  int64_t Message = 0;
  std::string Role, Time, Snippet;
  std::vector<std::pair<int64_t, int64_t>> Highlights;
};

struct SearchReply {
  std::vector<SearchHit> Results;
  int64_t Total = 0;
  bool Complete = true;
  std::string Body;  // the reply body as received
};

Result<SearchReply> Search(Client& c, const SearchParams& p);

}  // namespace kavel::client
