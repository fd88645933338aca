/*
 * Tests of lookups on DiskStore. StoreQueryTest writes records and archive files by hand and then
 * reopens the store, so the index under test is the one built at start-up. The tests cover List
 * filtering and its newest-first order, ResolveID's rules for full ids and prefixes, OpenArchive's
 * reads, and how Delete and later pushes keep search results current.
 */
#include <algorithm>
#include <chrono>

#include "server/store/disk_store.h"
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

using std::chrono::seconds;

// Records written by hand, so that ids and times are chosen by the test.
api::Session record(const std::string& id, const std::string& key, int64_t updated) {
  // The id is also hashed to give the SHA256 field, and `updated` is a number of seconds after a
  // fixed base, used for both times.
  api::Session s = meta(key);
  s.ID = id;
  s.SHA256 = sha256Hex(id);
  s.UpdatedAt = s.CreatedAt = Time(seconds(1700000000 + updated));
  return s;
}

class StoreQueryTest : public StoreTest {
 protected:
  // Each archive holds its own id as bytes; reopening makes start-up read the records from disk.
  void load(const std::vector<api::Session>& records) {
    for (const auto& r : records) {
      writeRecord(r);
      ASSERT_TRUE(fs::writeFile(sessions() + "/" + r.ID + ".tar.gz", r.ID, 0600));
    }
    reopen();
  }
};

TEST_F(StoreQueryTest, ListFiltersExactlyAndSortsNewestFirst) {
  api::Session a = record("aaaa000000000001", "k1", 10);
  a.Agent = "codex";
  a.Title = "Über die Brücke";
  api::Session b = record("bbbb000000000002", "k2", 30);
  b.Host = "host2";
  b.Title = "Refactor PARSER";
  api::Session c = record("cccc000000000003", "k3", 20);
  c.Project = "/home/u/other";
  c.SessionID = "Deadbeef-77";
  load({a, b, c});

  struct Case {
    ListFilter filter;
    std::vector<std::string> want;
  } cases[] = {
      {{}, {b.ID, c.ID, a.ID}},
      {{.Agent = "codex"}, {a.ID}},
      {{.Agent = "Codex"}, {}},  // exact, case-sensitive
      {{.Host = "host2"}, {b.ID}},
      {{.Project = "/home/u/proj"}, {b.ID, a.ID}},
      {{.Query = "parser"}, {b.ID}},               // case-insensitive
      {{.Query = "ÜBER DIE"}, {a.ID}},             // beyond ASCII
      {{.Query = "u/other deadbeef"}, {c.ID}},     // across project and session id
      {{.Query = "brücke /home/u/proj"}, {a.ID}},  // across title and project
      {{.Agent = "claude", .Query = "refactor"}, {b.ID}},
      {{.Agent = "claude", .Query = "über"}, {}},
      {{.Query = "nothing like this"}, {}},
  };
  // Each expected list is in order, so the sort is checked too: b was updated at 30, c at 20 and a
  // at 10. The Project case matches a and b because both keep the project that meta gives.
  for (const auto& cs : cases) {
    std::vector<std::string> got;
    for (const auto& s : store_->List("", cs.filter)) got.push_back(s.ID);
    EXPECT_EQ(got, cs.want) << "agent=" << cs.filter.Agent << " project=" << cs.filter.Project
                            << " host=" << cs.filter.Host << " q=" << cs.filter.Query;
  }
  // An unknown tenant lists as empty rather than failing.
  EXPECT_TRUE(store_->List("no-such-tenant", {}).empty());
}

TEST_F(StoreQueryTest, ResolveIdByFullIdOrUnambiguousPrefix) {
  load({record("abcd000000000001", "k1", 1), record("abcd100000000002", "k2", 2),
        record("ef00000000000003", "k3", 3)});
  struct Case {
    std::string text;
    std::string want;  // empty: an error is expected
    ErrorKind kind = ErrorKind::Other;
  } cases[] = {
      {"abcd000000000001", "abcd000000000001"},
      {"abcd0", "abcd000000000001"},
      {"e", "ef00000000000003"},
      {"abcd", "", ErrorKind::Ambiguous},
      {"", "", ErrorKind::Ambiguous},
      {"9", "", ErrorKind::NotFound},
      {"abcd000000000001x", "", ErrorKind::NotFound},
  };
  // An empty `want` means an error of kind `kind` is expected.
  for (const auto& c : cases) {
    auto id = store_->ResolveID("", c.text);
    if (c.want.empty()) {
      ASSERT_FALSE(id) << c.text;
      EXPECT_TRUE(id.error().is(c.kind)) << c.text << ": " << id.error().message();
      if (c.kind == ErrorKind::Ambiguous) {
        EXPECT_EQ(id.error().message(), "ambiguous id prefix " + quote(c.text));
      }
    } else {
      ASSERT_TRUE(id) << c.text << ": " << id.error().message();
      EXPECT_EQ(*id, c.want);
    }
  }
  // Prefixes resolve only within the given tenant.
  auto none = store_->ResolveID("team", "abcd");
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error().is(ErrorKind::NotFound));
}

TEST_F(StoreQueryTest, FullIdWinsOverBeingAPrefixOfAnother) {
  // Not a real id length, but the rule is about texts: an exact id is taken as it is.
  load({record("abc", "k1", 1), record("abcdef", "k2", 2)});
  // "abc" is also a prefix of "abcdef", yet the exact id wins.
  auto id = store_->ResolveID("", "abc");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "abc");
}

TEST_F(StoreQueryTest, EmptyPrefixResolvesTheOnlySession) {
  load({record("0123456789abcdef", "k1", 1)});
  // The empty text is a prefix of every id, so it resolves only when there is exactly one session.
  auto id = store_->ResolveID("", "");
  ASSERT_TRUE(id);
  EXPECT_EQ(*id, "0123456789abcdef");
}

TEST_F(StoreTest, OpenArchiveKeepsReadingTheBytesItOpened) {
  auto r = push(meta("k1"), "first archive");
  auto opened = store_->OpenArchive("", r.Session.ID);
  ASSERT_TRUE(opened) << opened.error().message();
  EXPECT_EQ(opened->session, r.Session);
  // "first archive" is 13 bytes long.
  EXPECT_EQ(opened->file.size(), 13u);

  // The next push replaces the archive, but the handle already open still reads the old bytes.
  push(meta("k1"), "second, longer archive");
  std::string got(64, '\0');
  auto n = opened->file.read(got.data(), got.size());
  ASSERT_TRUE(n);
  got.resize(*n);
  EXPECT_EQ(got, "first archive");

  auto fresh = store_->OpenArchive("", r.Session.ID);
  ASSERT_TRUE(fresh);
  std::string buf(64, '\0');
  // Skipping 8 bytes ("second, ") of the new archive leaves "longer archive".
  auto m = fresh->file.readAt(buf.data(), buf.size(), 8);
  ASSERT_TRUE(m);
  EXPECT_EQ(buf.substr(0, *m), "longer archive");

  auto missing = store_->OpenArchive("", "0000000000000000");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
}

TEST_F(StoreTest, DeleteRemovesFilesAndIndex) {
  auto r = push(meta("k1"), "bytes");
  ASSERT_TRUE(store_->Delete("", r.Session.ID));
  EXPECT_TRUE(files().empty());
  EXPECT_FALSE(store_->Get("", r.Session.ID));
  EXPECT_TRUE(store_->List("", {}).empty());
  // The key is free again: the next push creates a new session.
  EXPECT_EQ(push(meta("k1"), "bytes").Status, "created");

  auto again = store_->Delete("", r.Session.ID);
  ASSERT_FALSE(again);
  EXPECT_TRUE(again.error().is(ErrorKind::NotFound));
  // A session cannot be deleted through another tenant.
  EXPECT_TRUE(store_->Delete("team", r.Session.ID).error().is(ErrorKind::NotFound));
}

TEST_F(StoreTest, SearchStaysRightAcrossUpdatesAndDeletes) {
  std::vector<std::string> ids;
  for (int i = 0; i < 5; ++i) {
    ids.push_back(
        push(meta("k" + std::to_string(i), "topic" + std::to_string(i)), "v1").Session.ID);
  }
  ASSERT_TRUE(store_->Delete("", ids[1]));
  ASSERT_TRUE(store_->Delete("", ids[4]));
  // Sessions 1 and 4 are gone and 2 is renamed, so "topic" now matches only 0 and 3.
  push(meta("k2", "Renamed"), "v2");
  auto search = [&](const std::string& q) {
    std::vector<std::string> got;
    for (const auto& s : store_->List("", {.Query = q})) got.push_back(s.ID);
    // Sorted so that the comparison does not depend on the order of update times.
    std::sort(got.begin(), got.end());
    return got;
  };
  auto sorted = [](std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
  };
  EXPECT_EQ(search("topic"), sorted({ids[0], ids[3]}));
  EXPECT_EQ(search("topic3"), std::vector<std::string>{ids[3]});
  EXPECT_EQ(search("renamed"), std::vector<std::string>{ids[2]});
  EXPECT_TRUE(search("topic1").empty());
  EXPECT_EQ(store_->List("", {}).size(), 3u);
}

TEST_F(StoreTest, DeleteSucceedsWhenTheArchiveIsAlreadyGone) {
  auto r = push(meta("k1"), "bytes");
  // The archive is removed by hand, and Delete still succeeds and removes the record.
  ASSERT_TRUE(fs::removeFile(sessions() + "/" + r.Session.ID + ".tar.gz"));
  ASSERT_TRUE(store_->Delete("", r.Session.ID));
  EXPECT_TRUE(files().empty());
  auto opened = store_->OpenArchive("", r.Session.ID);
  EXPECT_FALSE(opened);
}

TEST_F(StoreTest, OpenArchiveOfARecordWithoutArchiveIsNotFound) {
  auto r = push(meta("k1"), "bytes");
  ASSERT_TRUE(fs::removeFile(sessions() + "/" + r.Session.ID + ".tar.gz"));
  auto opened = store_->OpenArchive("", r.Session.ID);
  ASSERT_FALSE(opened);
  // A record whose archive is missing counts as not found.
  EXPECT_TRUE(opened.error().is(ErrorKind::NotFound));
}

}  // namespace
}  // namespace kavel::server::testing
