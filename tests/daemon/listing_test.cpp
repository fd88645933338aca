// The listing the daemon keeps between passes: answers of the change feed applied to it.
#include "daemon/listing.h"

#include <gtest/gtest.h>

#include "listing_ids.h"
#include "platform/timefmt.h"

namespace kavel::daemon {
namespace {

api::Session at(std::string id, int second, std::string title = "") {
  api::Session s;
  s.ID = std::move(id);
  s.Title = std::move(title);
  s.UpdatedAt = Time{} + std::chrono::seconds(second);
  return s;
}

using testing::ids;

api::SessionChanges changes(std::string cursor, bool full, std::vector<api::Session> sessions,
                            std::vector<std::string> deleted = {}) {
  return {std::move(cursor), full, std::move(sessions), std::move(deleted)};
}

TEST(KeptListing, ChangesKeepTheServersOrder) {
  KeptListing l;
  EXPECT_EQ(l.cursor(), "");
  l.apply(changes("c1", true, {at("c", 30), at("b", 20), at("a", 10)}));
  EXPECT_EQ(l.cursor(), "c1");
  EXPECT_EQ(ids(l), (std::vector<std::string>{"c", "b", "a"}));

  // "a" updated (now newest), "d" new between, "b" deleted; the unknown "zz" is ignored.
  l.apply(changes("c2", false, {at("a", 40, "again"), at("d", 25)}, {"b", "zz"}));
  EXPECT_EQ(l.cursor(), "c2");
  EXPECT_EQ(ids(l), (std::vector<std::string>{"a", "c", "d"}));
  EXPECT_EQ(l.sessions()[0].Title, "again");

  // Equal times are ordered by id, as the server orders them.
  l.apply(changes("c3", false, {at("b2", 30), at("b1", 30)}));
  EXPECT_EQ(ids(l), (std::vector<std::string>{"a", "b1", "b2", "c", "d"}));

  // Nothing changed: only the cursor moves.
  l.apply(changes("c4", false, {}));
  EXPECT_EQ(l.cursor(), "c4");
  EXPECT_EQ(ids(l).size(), 5u);

  // An id named as changed and deleted is gone.
  l.apply(changes("c5", false, {at("e", 50)}, {"e", "d"}));
  EXPECT_EQ(ids(l), (std::vector<std::string>{"a", "b1", "b2", "c"}));

  // A full answer (a cursor the server could not use) replaces everything, and one from a
  // server without the feed leaves no cursor to ask with.
  l.apply(changes("", true, {at("x", 1)}));
  EXPECT_EQ(l.cursor(), "");
  EXPECT_EQ(ids(l), std::vector<std::string>{"x"});
}

}  // namespace
}  // namespace kavel::daemon
