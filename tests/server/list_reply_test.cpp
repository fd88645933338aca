// The list and change-feed answers written from shared records carry the same bytes as
// encoding the sessions as a reply.
#include "server/list_reply.h"

#include <gtest/gtest.h>

#include "api/json_codec.h"
#include "listed_sessions.h"

namespace kavel::server {
namespace {

// bodyOf joins the response body: a piece without texts adds its own text, and a piece with texts
// adds each view with the piece's text placed between views, so views {A,B} with text "," give
// "A,B". The size check ties bodySize to that joined length.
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

TEST(ListReplyTest, BytesAreThoseOfTheEncodedReply) {
  for (int n : {0, 1, 3}) {
    const auto list = listedSessions(n);
    Response r = listReply(encodedRecords(list));
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers.get("Content-Type"), "application/json");
    EXPECT_EQ(bodyOf(r), api::replyBody(list)) << n;

    // The change-feed answer is checked with the full flag off and on, and with no deletions or
    // with a deletion holding a quote that must be escaped.
    for (bool full : {false, true}) {
      for (const std::vector<std::string>& deleted :
           {std::vector<std::string>{}, std::vector<std::string>{"x", "y\"z"}}) {
        api::SessionChanges want{"ab12-7", full, list, deleted};
        Response c = changesReply(want.Cursor, full, encodedRecords(list), deleted);
        EXPECT_EQ(bodyOf(c), api::replyBody(want)) << n << full << deleted.size();
      }
    }
  }
}

}  // namespace
}  // namespace kavel::server
