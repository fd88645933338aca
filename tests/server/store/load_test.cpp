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
