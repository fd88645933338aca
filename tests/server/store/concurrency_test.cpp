/*
 * One test in which writer threads and a reader start together on an atomic flag. The writers'
 * results are tallied, and the store's listing, files and reloaded state are checked once every
 * thread has joined.
 */
#include <atomic>
#include <thread>

#include "server/store/disk_store.h"
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

// Fifty uploads of one key with fifty different archives race each other while readers list
// and fetch. Exactly one session survives and its record describes the archive on disk.
TEST_F(StoreTest, ParallelPushesOfOneKeyLeaveOneConsistentSession) {
  constexpr int kWriters = 50;
  std::atomic<bool> go{false};
  std::atomic<int> created{0}, failed{0};
  std::vector<std::jthread> threads;
  for (int i = 0; i < kWriters; ++i) {
    threads.emplace_back([&, i] {
      while (!go) std::this_thread::yield();
      // Both the text and the length differ per writer, so every archive and its digest are
      // distinct.
      std::string bytes = "archive number " + std::to_string(i) + std::string(4096 + i, 'z');
      auto r =
          store_->Put("", meta("one-key", "writer " + std::to_string(i)), sourceOf(bytes, 1000));
      if (!r) {
        ++failed;
      } else if (r->Status == "created") {
        ++created;
      }
    });
  }
  std::atomic<bool> stop{false};
  std::jthread reader([&] {
    while (!go) std::this_thread::yield();
    while (!stop) {
      // Every session the reader lists must still be fetchable and belong to one-key while writers
      // keep replacing it.
      for (const auto& s : store_->List("", {.Query = "writer"})) {
        auto got = store_->Get("", s.ID);
        ASSERT_TRUE(got);
        EXPECT_EQ(got->Key, "one-key");
      }
    }
  });
  go = true;
  for (auto& t : threads) t.join();
  stop = true;
  reader.join();

  EXPECT_EQ(failed, 0);
  EXPECT_EQ(created, 1);
  auto all = store_->List("", {});
  ASSERT_EQ(all.size(), 1u);
  const api::Session& s = all[0];
  const std::string base = sessions() + "/" + s.ID;
  // The kept record's digest must match the archive actually on disk, not another writer's bytes.
  EXPECT_EQ(*sha256File(base + ".tar.gz"), s.SHA256);
  EXPECT_EQ(*fs::readFile(base + ".json"), api::encodeIndented(api::toJson(s)));
  // Only the survivor's two files remain in the sessions directory.
  EXPECT_EQ(files(), (std::vector<std::string>{s.ID + ".json", s.ID + ".tar.gz"}));

  reopen();
  EXPECT_EQ(store_->List("", {}), all);
}

}  // namespace
}  // namespace kavel::server::testing
