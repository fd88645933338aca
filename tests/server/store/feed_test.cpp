// The store's change feed: positions, what changed after one, deletions, and positions of
// another store.
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

std::vector<std::string> ids(const EncodedSessions& list) {
  std::vector<std::string> out;
  for (const auto& rec : *list) {
    auto s = api::decode<api::Session>(*rec);
    EXPECT_TRUE(s) << *rec;
    out.push_back(s ? s->ID : "");
  }
  return out;
}

TEST_F(StoreTest, ChangesSinceAPositionNameWhatChangedAndWhatWasDeleted) {
  const ListFilter all;
  ListedSessions empty = store_->ListAt("", all);
  EXPECT_TRUE(empty.sessions->empty());
  ListChanges none = store_->ChangesSince("", all, empty.position);
  EXPECT_FALSE(none.full);
  EXPECT_TRUE(none.sessions->empty());

  std::string a = push(meta("a", "alpha"), "A").Session.ID;
  std::string b = push(meta("b", "beta"), "B").Session.ID;
  ListedSessions listed = store_->ListAt("", all);
  EXPECT_EQ(ids(listed.sessions), (std::vector<std::string>{b, a}));

  // An unchanged upload is no change.
  push(meta("a", "alpha"), "A");
  ListChanges idle = store_->ChangesSince("", all, listed.position);
  EXPECT_FALSE(idle.full);
  EXPECT_TRUE(idle.sessions->empty());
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
  EXPECT_EQ(listed.sessions->size(), 1u);
  EXPECT_FALSE(store_->ChangesSince("", ListFilter{}, listed.position).full);
}

// Listings share the records the store keeps ready: each is the reply encoding of its
// session, whether pushed or loaded at start, and one taken before a change stays as it was.
TEST_F(StoreTest, ListingsShareRecordsThatMatchTheirSessions) {
  auto records = [&](const ListFilter& f) {
    std::vector<std::string> out;
    const EncodedSessions listed = store_->ListAt("", f).sessions;
    for (const auto& rec : *listed) out.push_back(*rec);
    return out;
  };
  auto encoded = [&](const ListFilter& f) {
    std::vector<std::string> out;
    for (const auto& s : store_->List("", f)) out.push_back(*encodeSession(s));
    return out;
  };
  const ListFilter all, codex{.Agent = "codex"}, query{.Query = "BETA"};
  api::Session c = meta("c", "gamma");
  c.Agent = "codex";
  push(meta("a", "alpha"), "A");
  push(meta("b", "beta"), "B");
  push(c, "C");
  for (int round = 0; round < 2; ++round) {
    for (const ListFilter& f : {all, codex, query}) {
      EXPECT_EQ(records(f), encoded(f)) << "round " << round;
      EXPECT_FALSE(records(f).empty());
      EXPECT_EQ(records(f)[0].find('\n'), std::string::npos);
    }
    reopen();
  }
  EXPECT_EQ(store_->List("", all).size(), 3u);

  // The whole list is shared by listings until something changes.
  EncodedSessions before = store_->ListAt("", all).sessions;
  EXPECT_EQ(store_->ListAt("", all).sessions, before);
  const std::vector<std::string> snapshot = records(all);
  std::string a = push(meta("a", "alpha two"), "A2").Session.ID;
  EncodedSessions after = store_->ListAt("", all).sessions;
  EXPECT_NE(after, before);
  EXPECT_EQ(ids(after)[0], a);
  EXPECT_EQ(records(all), encoded(all));
  std::vector<std::string> kept;
  for (const auto& rec : *before) kept.push_back(*rec);
  EXPECT_EQ(kept, snapshot);
  ASSERT_TRUE(store_->Delete("", a));
  EXPECT_EQ(store_->ListAt("", all).sessions->size(), 2u);
  EXPECT_EQ(records(all), encoded(all));
}

}  // namespace
}  // namespace kavel::server::testing
