// Start-up over a directory large enough to be read by several threads at once: the index
// must come out as a one-by-one reading of the files in name order would build it.
#include <fmt/format.h>

#include "server/store/disk_store.h"
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

std::string idOf(int i) { return fmt::format("{:016x}", i); }

TEST_F(StoreTest, ManyRecordsLoadAsInNameOrder) {
  constexpr int kCount = 1500;
  for (int i = 0; i < kCount; ++i) {
    api::Session s = meta(fmt::format("key-{}", i), fmt::format("title {}", i));
    s.ID = idOf(i);
    s.SHA256 = sha256Hex(s.ID);
    if (i % 100 == 1) s.Key = fmt::format("key-{}", i - 1);  // later file, same key
    writeRecord(s);
  }
  // Corrupt files in between are skipped.
  ASSERT_TRUE(fs::writeFile(sessions() + "/" + idOf(10) + ".json", "{\"id\":", 0600));
  ASSERT_TRUE(fs::writeFile(sessions() + "/" + idOf(11) + ".json", "", 0600));
  // A record far larger than a small file: read in full.
  api::Session big = meta("big", "needle-" + std::string(200 * 1024, 'x'));
  big.ID = idOf(20);
  writeRecord(big);
  // A file sorting after all others that holds the id of an earlier one replaces it,
  // search text included.
  api::Session again = meta("again", "replacement");
  again.ID = idOf(30);
  writeRecord(again, "ffffffffffffffff");

  reopen();
  auto all = store_->List("", {});
  EXPECT_EQ(all.size(), size_t(kCount - 2));
  EXPECT_EQ(store_->Get("", big.ID), big);
  EXPECT_EQ(store_->Get("", again.ID), again);
  auto found = store_->List("", ListFilter{.Query = "NEEDLE-X"});
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0].ID, big.ID);
  EXPECT_TRUE(store_->List("", ListFilter{.Query = "title 30 /"}).empty());
  EXPECT_EQ(store_->List("", ListFilter{.Query = "replacement"}).size(), 1u);
  EXPECT_EQ(store_->List("", ListFilter{.Query = "title 1499 /"}).size(), 1u);

  // Each shared key belongs to the later file, and the earlier session stays listed.
  for (int i : {0, 700, 1400}) {
    auto r = push(meta(fmt::format("key-{}", i)), "new bytes");
    EXPECT_EQ(r.Status, "updated");
    EXPECT_EQ(r.Session.ID, idOf(i + 1));
    EXPECT_TRUE(store_->Get("", idOf(i)));
  }
  EXPECT_EQ(push(meta("key-2"), "new bytes").Session.ID, idOf(2));
}

}  // namespace
}  // namespace kavel::server::testing

namespace kavel::server::testing {
namespace {

// What a listing answers, as bytes: the records of ListAt, and the records and deletions of
// ChangesSince from a few positions.
std::string answers(DiskStore& store, const ListFilter& f) {
  std::string out;
  const EncodedSessions listed = store.ListAt("", f).sessions;
  for (const auto& rec : *listed) out += *rec + "\n";
  for (uint64_t from : {uint64_t(0), uint64_t(40), uint64_t(119)}) {
    ListChanges c = store.ChangesSince("", f, from);
    out += fmt::format("since {} full {} at {}\n", from, c.full, c.position);
    for (const auto& rec : *c.sessions) out += *rec + "\n";
    for (const auto& id : c.deleted) out += "deleted " + id + "\n";
  }
  for (const auto& s : store.List("", f)) out += s.ID + " ";
  return out;
}

// A store that answers its first listings before anything listings need was made at start
// answers exactly as one that made all of it first (in the background pass or by an earlier
// listing), for every filter and from every position of the change feed; and later changes
// are seen by both alike.
TEST_F(StoreTest, ListingsAfterALazyStartAreThoseOfAPreparedStore) {
  for (int i = 0; i < 120; ++i) {
    api::Session s = meta(fmt::format("key-{}", i), fmt::format("t\u00e9tle <{}> \"q\"", i));
    s.ID = idOf(i * 7919 % 1000);
    s.Agent = i % 3 ? "claude" : "codex";
    s.Host = fmt::format("host{}", i % 4);
    s.UpdatedAt = Time(std::chrono::seconds(1700000000 + i % 9));
    s.SHA256 = sha256Hex(s.ID);
    if (i % 10 == 3) s.Title = std::string("bad \xff byte ") + std::to_string(i);
    writeRecord(s);
  }
  const std::vector<ListFilter> filters = {{},
                                           {.Agent = "codex"},
                                           {.Host = "host2"},
                                           {.Query = "TÉTLE <1"},
                                           {.Query = "\xff"},
                                           {.Agent = "claude", .Query = "\"q\""}};
  auto open = [&] {
    auto s = OpenStore(dir_.path());
    EXPECT_TRUE(s) << s.error().message();
    return std::move(*s);
  };
  std::unique_ptr<DiskStore> prepared = open();
  prepared->PrepareListings();
  std::vector<std::string> want;
  for (const ListFilter& f : filters) want.push_back(answers(*prepared, f));

  for (size_t first = 0; first < filters.size(); ++first) {
    // Each filter in turn is the first to find the records unprepared.
    std::unique_ptr<DiskStore> lazy = open();
    EXPECT_EQ(answers(*lazy, filters[first]), want[first]) << "first " << first;
    for (size_t i = 0; i < filters.size(); ++i) {
      EXPECT_EQ(answers(*lazy, filters[i]), want[i]) << "first " << first << " then " << i;
    }
  }
  // A push and a delete right after a lazy start, racing the background pass.
  std::unique_ptr<DiskStore> lazy = open();
  lazy->PrepareListings();
  for (DiskStore* s : {prepared.get(), lazy.get()}) {
    ASSERT_TRUE(s->Delete("", idOf(0)));
    api::Session m = meta("key-5", "renamed");
    ASSERT_TRUE(s->Put("", m, sourceOf("new bytes")));
  }
  // Updated sessions carry the time of their push, which differs between the stores: each
  // listing is held to the records of its own sessions instead.
  for (const ListFilter& f : filters) {
    std::vector<std::string> listed, encoded;
    const EncodedSessions records = lazy->ListAt("", f).sessions;
    for (const auto& rec : *records) listed.push_back(*rec);
    for (const auto& s : lazy->List("", f)) encoded.push_back(*encodeSession(s));
    EXPECT_EQ(listed, encoded);
    EXPECT_EQ(listed.size(), prepared->ListAt("", f).sessions->size());
  }
  EXPECT_EQ(lazy->List("", {.Query = "RENAMED"}).size(), 1u);
  EXPECT_EQ(lazy->List("", {}).size(), 119u);
}

}  // namespace
}  // namespace kavel::server::testing
