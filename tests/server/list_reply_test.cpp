// The list and change-feed answers written from shared records carry the same bytes as
// encoding the sessions as a reply.
#include "server/list_reply.h"

#include <gtest/gtest.h>

#include "api/json_codec.h"

namespace kavel::server {
namespace {

std::string bodyOf(const Response& r) {
  std::string out;
  for (const auto& p : r.body) {
    if (!p.texts) {
      out += p.text;
      continue;
    }
    for (size_t i = 0; i < p.texts->size(); ++i)
      out += (i ? p.text : "") + std::string(p.texts->views()[i]);
  }
  EXPECT_EQ(out.size(), r.bodySize());
  return out;
}

std::vector<api::Session> sessions(int n) {
  std::vector<api::Session> out;
  for (int i = 0; i < n; ++i) {
    api::Session s;
    s.ID = "id" + std::to_string(i);
    s.Key = "k\"" + std::to_string(i);
    s.Title = "t\u00e9\n" + std::to_string(i);
    s.Agent = "claude";
    out.push_back(s);
  }
  return out;
}

EncodedSessions records(const std::vector<api::Session>& list) {
  auto out = std::make_shared<SharedTextList>();
  for (const auto& s : list) out->push_back(encodeSession(s));
  return out;
}

TEST(ListReplyTest, BytesAreThoseOfTheEncodedReply) {
  for (int n : {0, 1, 3}) {
    const auto list = sessions(n);
    Response r = listReply(records(list));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(r), api::replyBody(list)) << n;

    for (bool full : {false, true}) {
      for (const std::vector<std::string>& deleted :
           {std::vector<std::string>{}, std::vector<std::string>{"x", "y\"z"}}) {
        api::SessionChanges want{"ab12-7", full, list, deleted};
        Response c = changesReply(want.Cursor, full, records(list), deleted);
        EXPECT_EQ(bodyOf(c), api::replyBody(want)) << n << full << deleted.size();
      }
    }
  }
}

}  // namespace
}  // namespace kavel::server
