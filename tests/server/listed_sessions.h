// Small session lists for the tests of the list answers: records whose texts need escaping,
// and the encoded records a store keeps ready for them.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "api/records.h"
#include "server/store/backend.h"

namespace kavel::server {

inline std::vector<api::Session> listedSessions(int n, const std::string& title = "t\u00e9\n") {
  std::vector<api::Session> out;
  for (int i = 0; i < n; ++i) {
    api::Session s;
    s.ID = "id" + std::to_string(i);
    s.Key = "k\"" + std::to_string(i);
    s.Title = title + std::to_string(i);
    s.Agent = "claude";
    out.push_back(s);
  }
  return out;
}

inline EncodedSessions encodedRecords(const std::vector<api::Session>& list) {
  auto out = std::make_shared<SharedTextList>();
  for (const auto& s : list) out->push_back(encodeSession(s));
  return out;
}

}  // namespace kavel::server
