#include "search/index.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>

namespace kavel::search {
namespace {

namespace stdfs = std::filesystem;

class IndexTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = stdfs::temp_directory_path() /
           ("kavel-index-" + std::to_string(::getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    stdfs::remove_all(dir_);
    stdfs::create_directories(dir_);
    path_ = (dir_ / "index.db").string();
  }
  void TearDown() override { stdfs::remove_all(dir_); }

  std::unique_ptr<Index> open() {
    auto idx = Index::Open(path_);
    EXPECT_TRUE(idx) << idx.error().message();
    return idx ? std::move(*idx) : nullptr;
  }

  // Indexes the texts as the session's messages, in order.
  static void put(Index& idx, const std::string& id, std::vector<std::string> texts,
                  std::string sha = "sha") {
    auto st = idx.Replace(id, IndexedSession{sha, 1}, [&](const auto& add) -> Status {
      int64_t i = 0;
      for (auto& t : texts) {
        if (!add(IndexedMessage{i, int(i % 2), "2026-01-02T03:04:05Z", t})) break;
        ++i;
      }
      return {};
    });
    ASSERT_TRUE(st) << st.error().message();
  }

  static std::set<std::string> found(Index& idx, std::string_view text) {
    auto q = ParseQuery(text);
    EXPECT_TRUE(q) << text;
    if (!q) return {};
    auto hits = idx.Search(*q);
    EXPECT_TRUE(hits) << text << ": " << hits.error().message();
    std::set<std::string> ids;
    if (hits)
      for (const auto& h : *hits) ids.insert(h.id);
    return ids;
  }

  stdfs::path dir_;
  std::string path_;
};

using Ids = std::set<std::string>;

TEST_F(IndexTest, FindsTermsPrefixesPhrasesAndIdentifierParts) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "s1", {"We fixed the OAuth refresh bug today", "see parseConfig in cfg.cpp"});
  put(*idx, "s2", {"refresh oauth tokens later", "call std::vector<int> and parse_config()"});
  put(*idx, "s3", {"alpha only here", "beta only here", "Größe des Fensters"});
  struct Case {
    std::string query;
    Ids want;
  };
  const std::vector<Case> cases = {
      {"oauth", {"s1", "s2"}},
      {"refre", {"s1", "s2"}},        // prefix
      {"\"oauth refresh\"", {"s1"}},  // phrase, in order
      {"\"refresh oauth\"", {"s2"}},
      {"config", {"s1", "s2"}},        // a part of parseConfig and parse_config
      {"parse_config", {"s1", "s2"}},  // the parts as a phrase
      {"parseconf", {"s1", "s2"}},     // the joined name, by prefix
      {"vector", {"s2"}},
      {"\"parse config\"", {"s1", "s2"}},  // a phrase over the parts of identifiers
      {"\"call std vector\"", {"s2"}},
      {"std::vector", {"s2"}},
      {"alpha beta", {}},  // every term inside one message
      {"alpha here", {"s3"}},
      {"GRÖSSE", {}},  // simple case mapping only: ß is not ss
      {"größe FENSTER", {"s3"}},
      {"OAUTH", {"s1", "s2"}},
      {"nothing-like-this", {}},
  };
  for (const Case& c : cases) EXPECT_EQ(found(*idx, c.query), c.want) << c.query;
}

TEST_F(IndexTest, TypedSyntaxIsHarmless) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "s1", {"NEAR the column: value ^ star * and OR not; DROP TABLE msg"});
  // Each query is read as plain words: it finds what its words find and never fails.
  struct Case {
    std::string query;
    bool finds;
  };
  const std::vector<Case> cases = {
      {"NEAR(the value)", true},
      {"column:value", true},
      {"^star", true},
      {"star*", true},
      {"the AND", true},
      {"OR not", true},
      {"(value", true},
      {"value)", true},
      {"'; DROP TABLE msg; --", true},
      {"- value", true},
      {"\"\" value \"\"\"", true},
      {"\"unbalanced", false},
      {"text:near", false},
      {"{text}: value", false},
      {"NOT star", true},
      {"star NOT value", true},
      {"col*", true},
      {"*", false},
  };
  for (const Case& c : cases) {
    auto q = ParseQuery(c.query);
    if (!q) {
      EXPECT_FALSE(c.finds) << c.query;
      continue;
    }
    auto hits = idx->Search(*q);
    ASSERT_TRUE(hits) << c.query << ": " << hits.error().message();
    EXPECT_EQ(hits->size(), c.finds ? 1u : 0u) << c.query;
  }
  // The tables are all still there.
  EXPECT_EQ(found(*idx, "column"), Ids{"s1"});
}

TEST_F(IndexTest, CountsMatchesAndPicksTheBestMessage) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "s1",
      {"nothing", "token once in a long message about many other things entirely",
       "token token token", "nothing again"});
  auto q = ParseQuery("token");
  ASSERT_TRUE(q);
  auto hits = idx->Search(*q);
  ASSERT_TRUE(hits);
  ASSERT_EQ(hits->size(), 1u);
  EXPECT_EQ((*hits)[0].matches, 2);
  auto m = idx->Message((*hits)[0].message);
  ASSERT_TRUE(m) << m.error().message();
  EXPECT_EQ(m->index, 2);
  EXPECT_EQ(m->role, 0);
  EXPECT_EQ(m->time, "2026-01-02T03:04:05Z");
  EXPECT_EQ(m->text, "token token token");
}

TEST_F(IndexTest, ReplaceAndRemoveLeaveNoOldHits) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "s1", {"first version with oldword"}, "a");
  put(*idx, "s2", {"neighbour keeps oldword"}, "b");
  put(*idx, "s1", {"second version with newword"}, "c");
  EXPECT_EQ(found(*idx, "oldword"), Ids{"s2"});
  EXPECT_EQ(found(*idx, "newword"), Ids{"s1"});
  auto indexed = idx->Indexed();
  ASSERT_TRUE(indexed);
  EXPECT_EQ(*indexed,
            (std::unordered_map<std::string, IndexedSession>{{"s1", {"c", 1}}, {"s2", {"b", 1}}}));

  ASSERT_TRUE(idx->Remove("s2"));
  ASSERT_TRUE(idx->Remove("never-indexed"));
  EXPECT_EQ(found(*idx, "oldword"), Ids{});
  EXPECT_EQ(found(*idx, "version"), Ids{"s1"});
  // The removed rows are gone from the full-text table too, not only hidden.
  auto again = open();
  ASSERT_TRUE(again);
  put(*again, "s3", {"unrelated"});
  EXPECT_EQ(found(*again, "neighbour"), Ids{});
}

TEST_F(IndexTest, AFailedProducerKeepsTheOldMessages) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "s1", {"kept words"});
  auto st = idx->Replace("s1", IndexedSession{"x", 1}, [](const auto& add) -> Status {
    add(IndexedMessage{0, 0, "", "replacement words"});
    return fail(ErrorKind::IO, "archive vanished");
  });
  EXPECT_FALSE(st);
  EXPECT_EQ(found(*idx, "kept"), Ids{"s1"});
  EXPECT_EQ(found(*idx, "replacement"), Ids{});
}

TEST_F(IndexTest, ABatchIsSeenWholeAtCommitAndAFailedSessionLeavesTheRest) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "kept", {"kept words"});
  put(*idx, "gone", {"doomed words"});
  ASSERT_TRUE(idx->Begin());
  EXPECT_TRUE(idx->InBatch());
  put(*idx, "s1", {"batched words"});
  auto st = idx->Replace("kept", IndexedSession{"x", 1}, [](const auto& add) -> Status {
    add(IndexedMessage{0, 0, "", "replacement words"});
    return fail(ErrorKind::IO, "archive vanished");
  });
  EXPECT_FALSE(st);
  ASSERT_TRUE(idx->Remove("gone"));
  put(*idx, "s1", {"batched again"});  // a session written twice in one batch
  // Searches read the last committed state until the batch is committed.
  EXPECT_EQ(found(*idx, "words"), (Ids{"kept", "gone"}));
  ASSERT_TRUE(idx->Commit());
  EXPECT_FALSE(idx->InBatch());
  EXPECT_EQ(found(*idx, "words"), Ids{"kept"});
  EXPECT_EQ(found(*idx, "kept"), Ids{"kept"});
  EXPECT_EQ(found(*idx, "replacement"), Ids{});
  EXPECT_EQ(found(*idx, "batched"), Ids{"s1"});
  auto indexed = idx->Indexed();
  ASSERT_TRUE(indexed);
  EXPECT_EQ(indexed->size(), 2u);
  // Tidy leaves no log and no free pages behind, even after a large session is replaced.
  std::vector<std::string> many;
  for (int i = 0; i < 3000; ++i) many.push_back("filler text number " + std::to_string(i));
  put(*idx, "big", many);
  put(*idx, "big", {"small now"});
  ASSERT_TRUE(idx->Tidy());
  EXPECT_EQ(stdfs::file_size(path_ + "-wal"), 0u);
  {
    auto db = sqlite::Database::Open(path_, sqlite::Mode::ReadOnly, std::chrono::seconds(1));
    ASSERT_TRUE(db);
    auto st = db->prepare("PRAGMA freelist_count");
    ASSERT_TRUE(st);
    ASSERT_TRUE(st->step());
    EXPECT_EQ(st->columnInt(0), 0);
  }
  ASSERT_TRUE(idx->Remove("big"));
  // A batch never committed leaves nothing behind.
  ASSERT_TRUE(idx->Begin());
  put(*idx, "s2", {"uncommitted words"});
  idx.reset();
  auto again = open();
  ASSERT_TRUE(again);
  EXPECT_EQ(found(*again, "uncommitted"), Ids{});
  EXPECT_EQ(found(*again, "batched"), Ids{"s1"});
}

TEST_F(IndexTest, CapsEachMessageAtACharacter) {
  auto idx = open();
  ASSERT_TRUE(idx);
  std::string big = "head ";
  while (big.size() < kMaxIndexedBytes + 10) big += "é";  // the cut falls inside an é
  big += " tailword";
  put(*idx, "s1", {big});
  EXPECT_EQ(found(*idx, "head"), Ids{"s1"});
  EXPECT_EQ(found(*idx, "tailword"), Ids{});
  auto q = ParseQuery("head");
  auto hits = idx->Search(*q);
  ASSERT_TRUE(hits && hits->size() == 1);
  auto m = idx->Message((*hits)[0].message);
  ASSERT_TRUE(m);
  EXPECT_LE(m->text.size(), kMaxIndexedBytes);
  EXPECT_TRUE(m->text.ends_with("é"));
}

TEST_F(IndexTest, ReplacesAnUnreadableOrForeignFile) {
  struct Case {
    std::string name;
    std::function<void(const std::string&)> spoil;
  };
  const std::vector<Case> cases = {
      {"garbage", [](const std::string& p) { std::ofstream(p) << std::string(5000, 'g'); }},
      {"truncated", [](const std::string& p) { stdfs::resize_file(p, stdfs::file_size(p) / 3); }},
      {"header smashed",
       [](const std::string& p) {
         std::fstream f(p, std::ios::in | std::ios::out | std::ios::binary);
         f.seekp(0);
         f << "not an sqlite header at all";
       }},
  };
  for (const Case& c : cases) {
    {
      auto idx = open();
      ASSERT_TRUE(idx);
      for (int i = 0; i < 50; ++i)
        put(*idx, "s" + std::to_string(i), {"some text " + std::to_string(i)});
      ASSERT_EQ(found(*idx, "some").size(), 50u);
    }
    ::unlink((path_ + "-wal").c_str());
    ::unlink((path_ + "-shm").c_str());
    c.spoil(path_);
    auto idx = open();
    ASSERT_TRUE(idx) << c.name;
    auto indexed = idx->Indexed();
    ASSERT_TRUE(indexed) << c.name;
    put(*idx, "fresh", {"after rebuild"});
    EXPECT_EQ(found(*idx, "rebuild"), Ids{"fresh"}) << c.name;
    idx.reset();
    stdfs::remove(path_);
  }
}

TEST_F(IndexTest, ResetStartsEmpty) {
  auto idx = open();
  ASSERT_TRUE(idx);
  put(*idx, "s1", {"before reset"});
  EXPECT_TRUE(idx->Healthy());
  ASSERT_TRUE(idx->Reset());
  EXPECT_EQ(found(*idx, "before"), Ids{});
  put(*idx, "s2", {"after reset"});
  EXPECT_EQ(found(*idx, "reset"), Ids{"s2"});
}

}  // namespace
}  // namespace kavel::search
