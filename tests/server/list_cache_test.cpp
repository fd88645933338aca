// Kept list bodies: the bytes of the list answer, one per tenant and position, replaced by a
// later position, never past the budget.
#include "server/list_cache.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "api/json_codec.h"
#include "listed_sessions.h"
#include "platform/fs.h"

namespace kavel::server {
namespace {

std::string contents(const BodyPiece& p) {
  EXPECT_TRUE(p.file);
  std::string out(p.length, '\0');
  size_t n = 0;
  while (n < out.size()) {
    auto r = p.file->readAt(out.data() + n, out.size() - n, p.offset + n);
    if (!r || *r == 0) break;
    n += *r;
  }
  out.resize(n);
  char extra;
  EXPECT_EQ(*p.file->readAt(&extra, 1, p.offset + p.length), 0u) << "the file ends with the body";
  return out;
}

TEST(ListCacheTest, BodyIsTheListAnswerForEverySize) {
  fs::TempDir dir;
  for (const std::string& where : {std::string(), dir.path()}) {
    ListCache cache(where, 0, 1 << 20);
    int position = 0;
    for (int n : {0, 1, 2, 50}) {
      const auto list = listedSessions(n);
      auto piece = cache.body("", ++position, encodedRecords(list));
      ASSERT_TRUE(piece) << n;
      EXPECT_EQ(contents(*piece), api::replyBody(list)) << n;
      EXPECT_EQ(cache.bytes(), piece->length);  // one body per tenant
    }
  }
  EXPECT_EQ(fs::listDir(dir.path())->size(), 0u) << "kept bodies have no name";
}

TEST(ListCacheTest, ABodyThatCannotBeWrittenIsNotKept) {
  fs::TempDir dir;
  ListCache cache(dir.path() + "/missing", 0, 1 << 20);
  EXPECT_FALSE(cache.body("", 1, encodedRecords(listedSessions(3))));
  EXPECT_EQ(cache.bytes(), 0u);
}

TEST(ListCacheTest, ABodyOnDiskLeavesTheFreeSpaceItIsTold) {
  fs::TempDir dir;
  const auto list = listedSessions(3);
  // More than any disk holds: whatever other processes free meanwhile, it cannot be left.
  constexpr uint64_t kMore = uint64_t(1) << 62;
  EXPECT_FALSE(ListCache(dir.path(), 0, 1 << 20, ListCache::Writes::Inline, kMore)
                   .body("", 1, encodedRecords(list)))
      << "the body would leave less than asked";
  EXPECT_TRUE(ListCache(dir.path(), 0, 1 << 20, ListCache::Writes::Inline, 0)
                  .body("", 1, encodedRecords(list)));
  EXPECT_TRUE(ListCache("", 0, 1 << 20, ListCache::Writes::Inline, kMore)
                  .body("", 1, encodedRecords(list)))
      << "a body in memory takes no disk";
}

TEST(ListCacheTest, OnePositionSharesOneBodyAndALaterOneReplacesIt) {
  ListCache cache("", 0, 1 << 20);
  auto first = cache.body("team", 5, encodedRecords(listedSessions(3)));
  auto again = cache.body("team", 5, encodedRecords(listedSessions(3, "ignored")));
  ASSERT_TRUE(first && again);
  EXPECT_EQ(first->file, again->file) << "a kept body is handed out, not written again";

  auto other = cache.body("", 5, encodedRecords(listedSessions(2)));
  ASSERT_TRUE(other);
  EXPECT_NE(other->file, first->file) << "tenants do not share bodies";

  const auto changed = listedSessions(4, "changed ");
  auto later = cache.body("team", 6, encodedRecords(changed));
  ASSERT_TRUE(later);
  EXPECT_EQ(contents(*later), api::replyBody(changed));

  // A caller still holding an earlier list gets its own answer, and the later body stays.
  const auto old = listedSessions(3);
  auto stale = cache.body("team", 5, encodedRecords(old));
  ASSERT_TRUE(stale);
  EXPECT_EQ(contents(*stale), api::replyBody(old));
  auto kept = cache.body("team", 6, encodedRecords(listedSessions(1)));
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->file, later->file);
  EXPECT_EQ(contents(*first), api::replyBody(listedSessions(3))) << "a body handed out never changes";
}

TEST(ListCacheTest, SmallListsAndListsOverTheBudgetAreNotKept) {
  const auto list = listedSessions(10);
  const uint64_t size = api::replyBody(list).size();
  EXPECT_FALSE(ListCache("", size + 1, 1 << 20).body("", 1, encodedRecords(list)));
  EXPECT_FALSE(ListCache("", 0, size - 1).body("", 1, encodedRecords(list)));
  EXPECT_TRUE(ListCache("", size, size).body("", 1, encodedRecords(list)));
}

TEST(ListCacheTest, TheLeastRecentlyUsedBodyGoesWhenTheBudgetIsFull) {
  const auto list = listedSessions(10);
  const uint64_t size = api::replyBody(list).size();
  ListCache cache("", 0, 2 * size);
  auto a = cache.body("a", 1, encodedRecords(list));
  auto b = cache.body("b", 1, encodedRecords(list));
  ASSERT_TRUE(cache.body("a", 1, encodedRecords(list)));  // a used after b
  auto c = cache.body("c", 1, encodedRecords(list));
  ASSERT_TRUE(a && b && c);
  EXPECT_EQ(cache.bytes(), 2 * size);
  EXPECT_EQ(cache.body("a", 1, encodedRecords(list))->file, a->file);
  EXPECT_EQ(cache.body("c", 1, encodedRecords(list))->file, c->file);
  EXPECT_NE(cache.body("b", 1, encodedRecords(list))->file, b->file) << "b was dropped";
  EXPECT_EQ(cache.bytes(), 2 * size);
}

// The body the background writer has kept by now for tenant at position, asking until it
// is there (at most about ten seconds).
std::optional<BodyPiece> bodyOnceWritten(ListCache& cache, const std::string& tenant,
                                         uint64_t position, const EncodedSessions& sessions) {
  for (int i = 0; i < 2000; ++i) {
    if (auto piece = cache.body(tenant, position, sessions)) return piece;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::nullopt;
}

TEST(ListCacheTest, InTheBackgroundCallersAreAnsweredFromTheRecordsUntilTheBodyIsWritten) {
  fs::TempDir dir;
  ListCache cache(dir.path(), 0, 1 << 20, ListCache::Writes::Background);
  const auto list = listedSessions(50);
  EXPECT_FALSE(cache.body("team", 1, encodedRecords(list))) << "nothing is written on the caller's thread";
  auto piece = bodyOnceWritten(cache, "team", 1, encodedRecords(list));
  ASSERT_TRUE(piece);
  EXPECT_EQ(contents(*piece), api::replyBody(list));
  EXPECT_EQ(cache.body("team", 1, encodedRecords(list))->file, piece->file);

  // After a change the old body is not handed out; the new one follows.
  const auto changed = listedSessions(51, "changed ");
  EXPECT_FALSE(cache.body("team", 2, encodedRecords(changed)));
  auto later = bodyOnceWritten(cache, "team", 2, encodedRecords(changed));
  ASSERT_TRUE(later);
  EXPECT_EQ(contents(*later), api::replyBody(changed));
  EXPECT_EQ(cache.bytes(), later->length);
  EXPECT_EQ(fs::listDir(dir.path())->size(), 0u) << "kept bodies have no name";

  // A cache going away with bodies still asked for finishes or drops them, and ends.
  for (int tenant = 0; tenant < 20; ++tenant) {
    cache.body(std::to_string(tenant), 3, encodedRecords(list));
  }
}

}  // namespace
}  // namespace kavel::server
