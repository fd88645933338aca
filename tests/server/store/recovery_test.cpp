// Start-up over data directories left by earlier runs: corrupt records, duplicate keys, and
// the leftovers of a server killed in the middle of an upload.
#include <unistd.h>

#include "server/store/disk_store.h"
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

// Each unusable record is skipped with one line naming its file and the reason.
TEST_F(StoreTest, CorruptOrIncompleteRecordsAreSkippedAtStart) {
  auto good = push(meta("k1"), "good");
  ASSERT_TRUE(fs::writeFile(sessions() + "/1111111111111111.json", "{not json", 0600));
  ASSERT_TRUE(fs::writeFile(sessions() + "/2222222222222222.json", "", 0600));
  ASSERT_TRUE(
      fs::writeFile(sessions() + "/3333333333333333.json", R"({"id":"","key":"k3"})", 0600));
  ASSERT_TRUE(
      fs::writeFile(sessions() + "/4444444444444444.json", R"({"id":"x","files":"two"})", 0600));
  ASSERT_TRUE(fs::makeDirs(sessions() + "/dir.json", 0700));

  ::testing::internal::CaptureStderr();
  reopen();
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto all = store_->List("", {});
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], good.Session);

  const std::string prefix = "store: skipping session record " + sessions() + "/";
  std::vector<std::string> lines = split(log, '\n');
  if (!lines.empty() && lines.back().empty()) lines.pop_back();
  ASSERT_EQ(lines.size(), 4u) << log;
  struct Want {
    std::string file;
    std::string reason;  // a part of it
  };
  const Want want[] = {{"1111111111111111.json", "parse error"},
                       {"2222222222222222.json", "parse error"},
                       {"3333333333333333.json", "the record has no id"},
                       {"4444444444444444.json", "cannot unmarshal string into field Session.files"}};
  for (size_t i = 0; i < lines.size(); ++i) {
    EXPECT_TRUE(lines[i].starts_with(prefix + want[i].file + ": ")) << lines[i];
    EXPECT_NE(lines[i].find(want[i].reason), std::string::npos) << lines[i];
  }
}

TEST_F(StoreTest, LaterRecordOwnsADuplicatedKey) {
  api::Session older = meta("dup");
  older.ID = "aaaaaaaaaaaaaaaa";
  older.SHA256 = sha256Hex("old");
  api::Session later = meta("dup");
  later.ID = "bbbbbbbbbbbbbbbb";
  later.SHA256 = sha256Hex("new");
  writeRecord(older);
  writeRecord(later);
  ASSERT_TRUE(fs::writeFile(sessions() + "/aaaaaaaaaaaaaaaa.tar.gz", "old", 0600));
  ASSERT_TRUE(fs::writeFile(sessions() + "/bbbbbbbbbbbbbbbb.tar.gz", "new", 0600));
  reopen();

  EXPECT_EQ(store_->List("", {}).size(), 2u);
  // The key reaches the later file's session...
  EXPECT_EQ(push(meta("dup"), "new").Session.ID, "bbbbbbbbbbbbbbbb");
  // ...and deleting the older one does not take the key away from it.
  ASSERT_TRUE(store_->Delete("", "aaaaaaaaaaaaaaaa"));
  auto r = push(meta("dup"), "newer");
  EXPECT_EQ(r.Status, "updated");
  EXPECT_EQ(r.Session.ID, "bbbbbbbbbbbbbbbb");
}

TEST_F(StoreTest, LeftoverUploadsAreRemovedAtStart) {
  auto kept = push(meta("k1"), "kept");
  ASSERT_TRUE(fs::writeFile(sessions() + "/.upload-0123abcd", "half an upload", 0600));
  ASSERT_TRUE(fs::makeDirs(sessions() + "/t_team", 0700));
  ASSERT_TRUE(fs::writeFile(sessions() + "/t_team/.upload-99", "x", 0600));
  reopen();
  EXPECT_EQ(files(),
            (std::vector<std::string>{kept.Session.ID + ".json", kept.Session.ID + ".tar.gz"}));
  EXPECT_FALSE(fs::exists(sessions() + "/t_team/.upload-99"));
  EXPECT_EQ(store_->Get("", kept.Session.ID), kept.Session);
}

// A crash between the archive's rename and the record's: the new archive is in place and
// its record waits under .json.tmp. The pending record is the one that describes the bytes.
TEST_F(StoreTest, PendingRecordMatchingTheArchiveIsCompleted) {
  auto v1 = push(meta("k1", "v1"), "bytes-v1");
  const std::string base = sessions() + "/" + v1.Session.ID;
  api::Session v2 = v1.Session;
  v2.Title = "v2";
  v2.SHA256 = sha256Hex("bytes-v2");
  v2.Size = 8;
  ASSERT_TRUE(fs::writeFile(base + ".json.tmp", api::encodeIndented(api::toJson(v2)), 0600));
  ASSERT_TRUE(fs::writeFile(base + ".tar.gz", "bytes-v2", 0600));

  reopen();
  auto got = store_->Get("", v1.Session.ID);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, v2);
  EXPECT_FALSE(fs::exists(base + ".json.tmp"));
  EXPECT_EQ(*fs::readFile(base + ".json"), api::encodeIndented(api::toJson(v2)));
}

// A crash before the archive's rename: the old record still describes the old archive.
TEST_F(StoreTest, PendingRecordNotMatchingTheArchiveIsDropped) {
  auto v1 = push(meta("k1", "v1"), "bytes-v1");
  const std::string base = sessions() + "/" + v1.Session.ID;
  api::Session v2 = v1.Session;
  v2.Title = "v2";
  v2.SHA256 = sha256Hex("bytes-v2");
  ASSERT_TRUE(fs::writeFile(base + ".json.tmp", api::encodeIndented(api::toJson(v2)), 0600));
  ASSERT_TRUE(fs::writeFile(sessions() + "/.upload-77", "bytes-v2", 0600));
  // Also a pending record that is not even JSON, and one for a session never published.
  ASSERT_TRUE(fs::writeFile(sessions() + "/5555555555555555.json.tmp", "{", 0600));
  api::Session ghost = meta("k9");
  ghost.ID = "6666666666666666";
  ghost.SHA256 = sha256Hex("ghost");
  ASSERT_TRUE(fs::writeFile(sessions() + "/6666666666666666.json.tmp",
                            api::encodeIndented(api::toJson(ghost)), 0600));

  reopen();
  EXPECT_EQ(store_->Get("", v1.Session.ID), v1.Session);
  EXPECT_FALSE(store_->Get("", ghost.ID));
  EXPECT_EQ(files(),
            (std::vector<std::string>{v1.Session.ID + ".json", v1.Session.ID + ".tar.gz"}));
}

// The pending record describes the archive in place, but the rename that would complete it
// fails: start-up stops with the error and keeps the pending record for the next try.
TEST_F(StoreTest, PendingRecordThatCannotBeCompletedStopsStart) {
  auto v1 = push(meta("k1", "v1"), "bytes-v1");
  const std::string base = sessions() + "/" + v1.Session.ID;
  api::Session v2 = v1.Session;
  v2.Title = "v2";
  v2.SHA256 = sha256Hex("bytes-v2");
  v2.Size = 8;
  const std::string pending = api::encodeIndented(api::toJson(v2));
  ASSERT_TRUE(fs::writeFile(base + ".json.tmp", pending, 0600));
  ASSERT_TRUE(fs::writeFile(base + ".tar.gz", "bytes-v2", 0600));
  // A directory that is not empty cannot be replaced by a file, not even by root.
  ASSERT_TRUE(fs::removeFile(base + ".json"));
  ASSERT_TRUE(fs::makeDirs(base + ".json/in-the-way", 0700));
  store_.reset();

  auto failed = OpenStore(dir_.path());
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().message().starts_with("settle pending record: rename " + base +
                                                   ".json.tmp " + base + ".json: "))
      << failed.error().message();
  EXPECT_EQ(*fs::readFile(base + ".json.tmp"), pending);
  EXPECT_EQ(*fs::readFile(base + ".tar.gz"), "bytes-v2");

  ASSERT_TRUE(fs::removeAll(base + ".json"));
  reopen();
  EXPECT_EQ(store_->Get("", v1.Session.ID), v2);
}

// A sessions directory that cannot be read stops start-up instead of serving without it.
TEST_F(StoreTest, UnreadableSessionsDirectoryStopsStart) {
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  push(meta("k1"), "bytes");
  push(meta("k2"), "bytes", "team");
  store_.reset();
  for (const std::string& dir : {sessions() + "/t_team", sessions()}) {
    ASSERT_EQ(::chmod(dir.c_str(), 0), 0);
    auto failed = OpenStore(dir_.path());
    ::chmod(dir.c_str(), 0700);
    ASSERT_FALSE(failed) << dir;
    EXPECT_EQ(failed.error().message(), "open " + dir + ": permission denied");
  }
  reopen();
  EXPECT_EQ(store_->List("team", {}).size(), 1u);
}

TEST(OpenStore, CreatesTheSessionsDirectoryPrivately) {
  fs::TempDir dir;
  const std::string data = dir.path() + "/nested/data";
  auto store = OpenStore(data);
  ASSERT_TRUE(store) << store.error().message();
  auto info = fs::stat(data + "/sessions");
  ASSERT_TRUE(info);
  EXPECT_EQ(info->type, fs::FileType::Directory);
  EXPECT_EQ(info->mode & 0777, 0700u);
  EXPECT_TRUE((*store)->List("", {}).empty());
}

TEST(OpenStore, FailsWhenTheSessionsDirectoryCannotBeMade) {
  fs::TempDir dir;
  ASSERT_TRUE(fs::writeFile(dir.path() + "/sessions", "a file in the way", 0600));
  auto store = OpenStore(dir.path());
  EXPECT_FALSE(store);
}

}  // namespace
}  // namespace kavel::server::testing
