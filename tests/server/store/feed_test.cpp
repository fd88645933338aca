// The store's change feed: positions, what changed after one, deletions, and positions of
// another store.
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

std::vector<std::string> ids(const std::vector<api::Session>& list) {
  std::vector<std::string> out;
  for (const auto& s : list) out.push_back(s.ID);
  return out;
}

TEST_F(StoreTest, ChangesSinceAPositionNameWhatChangedAndWhatWasDeleted) {
  const ListFilter all;
  ListedSessions empty = store_->ListAt("", all);
  EXPECT_TRUE(empty.sessions.empty());
  ListChanges none = store_->ChangesSince("", all, empty.position);
  EXPECT_FALSE(none.full);
  EXPECT_TRUE(none.sessions.empty());

  std::string a = push(meta("a", "alpha"), "A").Session.ID;
  std::string b = push(meta("b", "beta"), "B").Session.ID;
  ListedSessions listed = store_->ListAt("", all);
  EXPECT_EQ(ids(listed.sessions), (std::vector<std::string>{b, a}));

  // An unchanged upload is no change.
  push(meta("a", "alpha"), "A");
  ListChanges idle = store_->ChangesSince("", all, listed.position);
  EXPECT_FALSE(idle.full);
  EXPECT_TRUE(idle.sessions.empty());
  EXPECT_TRUE(idle.deleted.empty());
  EXPECT_EQ(idle.position, listed.position);

  std::string c = push(meta("c", "gamma"), "C").Session.ID;
  push(meta("a", "alpha two"), "A2");
  ASSERT_TRUE(store_->Delete("", b));
  ListChanges changes = store_->ChangesSince("", all, listed.position);
  EXPECT_FALSE(changes.full);
  EXPECT_EQ(ids(changes.sessions), (std::vector<std::string>{a, c}));
  EXPECT_EQ(changes.deleted, std::vector<std::string>{b});
  EXPECT_GT(changes.position, listed.position);
  EXPECT_EQ(changes.position, store_->ListAt("", all).position);

  // With a filter, a changed session that no longer matches leaves the caller's list.
  ListChanges filtered = store_->ChangesSince("", ListFilter{"", "", "", "gamma"}, listed.position);
  EXPECT_EQ(ids(filtered.sessions), std::vector<std::string>{c});
  EXPECT_EQ(filtered.deleted, (std::vector<std::string>{a, b}));

  // A position this store never gave gets the whole list.
  ListChanges ahead = store_->ChangesSince("", all, changes.position + 1);
  EXPECT_TRUE(ahead.full);
  EXPECT_EQ(ids(ahead.sessions), (std::vector<std::string>{a, c}));
  EXPECT_TRUE(store_->ChangesSince("other", all, 3).full);
  EXPECT_FALSE(store_->ChangesSince("other", all, 0).full);
}

TEST_F(StoreTest, EveryOpenedStoreHasItsOwnEpoch) {
  push(meta("a"), "A");
  const std::string first = store_->Epoch();
  EXPECT_EQ(first.size(), 16u);
  reopen();
  EXPECT_NE(store_->Epoch(), first);
  // The reopened store lists what it loaded from a position of its own.
  ListedSessions listed = store_->ListAt("", ListFilter{});
  EXPECT_EQ(listed.sessions.size(), 1u);
  EXPECT_FALSE(store_->ChangesSince("", ListFilter{}, listed.position).full);
}

}  // namespace
}  // namespace kavel::server::testing
