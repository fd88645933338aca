/*
 * Tests of how DiskStore publishes pushed sessions, driven through the StoreTest fixture, whose
 * push sends metadata with archive bytes and returns the status ("created", "unchanged" or
 * "updated") with the stored session. Each test checks the returned session, the files left under
 * sessions() and what Get and List then answer. Named tenants live in their own t_ directories
 * beside the default one. BeginUpload stages bytes in a .upload- file that a later Put takes over,
 * and a staged upload that is dropped without being put removes its file.
 */
#include <sys/stat.h>

#include "server/store/disk_store.h"
#include "store_fixture.h"

namespace kavel::server::testing {
namespace {

TEST_F(StoreTest, FirstPushCreatesArchiveAndRecordOnDisk) {
  api::Session m = meta("k1");
  // Fields the server owns are replaced whatever the client sends.
  m.ID = "ffffffffffffffff";
  m.Size = 99;
  m.SHA256 = "bogus";
  m.CreatedAt = m.UpdatedAt = Time(std::chrono::seconds(1));
  // Taken before the push, so that the creation time can be bounded from below.
  Time before = now();

  auto r = push(m, "archive-bytes-v1");
  EXPECT_EQ(r.Status, "created");
  const api::Session& s = r.Session;
  EXPECT_EQ(s.ID.size(), 16u);
  EXPECT_NE(s.ID, "ffffffffffffffff");
  EXPECT_EQ(s.ID.find_first_not_of("0123456789abcdef"), std::string::npos);
  // "archive-bytes-v1" is 16 bytes long.
  EXPECT_EQ(s.Size, 16);
  EXPECT_EQ(s.SHA256, sha256Hex("archive-bytes-v1"));
  EXPECT_GE(s.CreatedAt, before);
  EXPECT_EQ(s.CreatedAt, s.UpdatedAt);
  // Fields the client owns, such as Title and Files, pass through unchanged.
  EXPECT_EQ(s.Title, "a title");
  EXPECT_EQ(s.Files, 2);

  auto archive = fs::readFile(sessions() + "/" + s.ID + ".tar.gz");
  ASSERT_TRUE(archive);
  EXPECT_EQ(*archive, "archive-bytes-v1");
  auto record = fs::readFile(sessions() + "/" + s.ID + ".json");
  ASSERT_TRUE(record);
  // The record file holds exactly the indented JSON of the session that was returned.
  EXPECT_EQ(*record, api::encodeIndented(api::toJson(s)));
  for (const char* ext : {".json", ".tar.gz"}) {
    struct stat st {};
    ASSERT_EQ(::stat((sessions() + "/" + s.ID + ext).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << ext;
  }
  // Exactly these two files remain, so no staging file was left behind.
  EXPECT_EQ(files(), (std::vector<std::string>{s.ID + ".json", s.ID + ".tar.gz"}));
  EXPECT_EQ(store_->Get("", s.ID), s);
}

TEST_F(StoreTest, SameBytesAgainIsUnchangedAndWritesNothing) {
  auto first = push(meta("k1", "old title"), "same-bytes");
  struct stat before {};
  ASSERT_EQ(::stat((sessions() + "/" + first.Session.ID + ".json").c_str(), &before), 0);

  auto again = push(meta("k1", "new title"), "same-bytes");
  EXPECT_EQ(again.Status, "unchanged");
  // The new title is ignored: the session comes back exactly as first stored.
  EXPECT_EQ(again.Session, first.Session);  // title, times and id as stored

  struct stat after {};
  ASSERT_EQ(::stat((sessions() + "/" + first.Session.ID + ".json").c_str(), &after), 0);
  // An unchanged inode shows that the record file was not replaced.
  EXPECT_EQ(after.st_ino, before.st_ino);
  EXPECT_EQ(files().size(), 2u);  // no upload left behind
}

TEST_F(StoreTest, DifferentBytesUpdateKeepingIdAndCreation) {
  auto first = push(meta("k1", "old title"), "bytes-v1");
  api::Session m2 = meta("k1", "new title");
  m2.Files = 5;
  m2.Repo = "github.com/u/proj";
  auto second = push(m2, "bytes-v2-longer");

  EXPECT_EQ(second.Status, "updated");
  EXPECT_EQ(second.Session.ID, first.Session.ID);
  // UpdatedAt is only required not to go back, since the clock may not have moved between the two
  // pushes.
  EXPECT_EQ(second.Session.CreatedAt, first.Session.CreatedAt);
  EXPECT_GE(second.Session.UpdatedAt, first.Session.UpdatedAt);
  EXPECT_EQ(second.Session.Title, "new title");
  EXPECT_EQ(second.Session.Files, 5);
  EXPECT_EQ(second.Session.Repo, "github.com/u/proj");
  EXPECT_EQ(second.Session.SHA256, sha256Hex("bytes-v2-longer"));
  // "bytes-v2-longer" is 15 bytes long.
  EXPECT_EQ(second.Session.Size, 15);
  EXPECT_EQ(*fs::readFile(sessions() + "/" + first.Session.ID + ".tar.gz"), "bytes-v2-longer");
  EXPECT_EQ(store_->List("", {}).size(), 1u);
}

// A session follows its key rather than its content hash.
TEST_F(StoreTest, DifferentKeysWithIdenticalArchivesAreTwoSessions) {
  auto a = push(meta("k1"), "same");
  auto b = push(meta("k2"), "same");
  EXPECT_EQ(a.Status, "created");
  EXPECT_EQ(b.Status, "created");
  EXPECT_NE(a.Session.ID, b.Session.ID);
  EXPECT_EQ(store_->List("", {}).size(), 2u);
}

TEST_F(StoreTest, EmptyArchiveIsStored) {
  auto r = push(meta("k1"), "");
  EXPECT_EQ(r.Session.Size, 0);
  EXPECT_EQ(r.Session.SHA256, sha256Hex(""));
}

TEST_F(StoreTest, InvalidTenantsAreRefused) {
  // Dots, slashes, spaces and non-ASCII letters are refused, and the error quotes the tenant.
  for (const char* tenant : {"a.b", "x/y", "..", "ü", "a b"}) {
    auto r = store_->Put(tenant, meta("k"), sourceOf("x"));
    ASSERT_FALSE(r) << tenant;
    EXPECT_EQ(r.error().message(), "invalid tenant " + quote(tenant));
  }
  // The empty tenant is the default area.
  EXPECT_TRUE(validTenant(""));
  EXPECT_TRUE(validTenant("Team_a-1"));
  EXPECT_FALSE(fs::exists(dir_.path() + "/sessions/t_a.b"));
}

TEST_F(StoreTest, TenantsAreSeparateAreasThatSurviveRestart) {
  auto inTeam = push(meta("k1"), "team bytes", "team-a");
  auto inDefault = push(meta("k1"), "default bytes");
  EXPECT_EQ(inTeam.Status, "created");
  EXPECT_EQ(inDefault.Status, "created");
  EXPECT_TRUE(fs::exists(sessions() + "/t_team-a/" + inTeam.Session.ID + ".tar.gz"));
  // The same key in two tenants gives two sessions, and the default tenant cannot see the team's
  // id.
  EXPECT_FALSE(store_->Get("", inTeam.Session.ID));
  EXPECT_TRUE(store_->List("other", {}).empty());

  reopen();
  EXPECT_EQ(store_->Get("team-a", inTeam.Session.ID), inTeam.Session);
  EXPECT_EQ(store_->Get("", inDefault.Session.ID), inDefault.Session);
  // After the restart the team's key still finds its session, so the same bytes are unchanged.
  EXPECT_EQ(push(meta("k1"), "team bytes", "team-a").Status, "unchanged");
}

TEST_F(StoreTest, FailedUploadLeavesNothingBehind) {
  int calls = 0;
  // Each call gives at most 10 bytes; the third call fails, so 20 bytes are staged before the
  // error.
  ChunkSource failing = [&](char* buf, size_t n) -> Result<size_t> {
    if (++calls > 2) return fail(ErrorKind::TooLarge, "http: request body too large");
    std::fill_n(buf, std::min<size_t>(n, 10), 'x');
    return std::min<size_t>(n, 10);
  };
  auto r = store_->Put("", meta("k1"), failing);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(r.error().message(), "http: request body too large");
  // The source's error is passed through as it is, and the partial upload is removed.
  EXPECT_TRUE(files().empty());
  EXPECT_TRUE(store_->List("", {}).empty());

  // A staged upload dropped by its writer is removed too.
  {
    auto staged = store_->BeginUpload("");
    ASSERT_TRUE(staged);
    ASSERT_TRUE(staged->write("partial"));
    // The one file is the staging file of the upload.
    EXPECT_EQ(files().size(), 1u);
  }
  EXPECT_TRUE(files().empty());
}

TEST_F(StoreTest, StagedUploadIsStreamedAndBoundToItsTenant) {
  auto staged = store_->BeginUpload("");
  ASSERT_TRUE(staged);
  EXPECT_TRUE(staged->path().starts_with(sessions() + "/.upload-")) << staged->path();
  // 1000 writes of 1024 bytes make 1024000 bytes.
  for (int i = 0; i < 1000; ++i) ASSERT_TRUE(staged->write(std::string(1024, char('a' + i % 26))));
  auto r = store_->Put("", meta("k1"), std::move(*staged));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Session.Size, 1024000);
  // The hash matches that of the published archive, so the staged bytes became the archive as
  // written.
  EXPECT_EQ(r->Session.SHA256, *sha256File(sessions() + "/" + r->Session.ID + ".tar.gz"));

  auto other = store_->BeginUpload("");
  ASSERT_TRUE(other);
  // Staged for the default tenant but put into "team", so the Put is refused as Invalid.
  auto wrong = store_->Put("team", meta("k2"), std::move(*other));
  ASSERT_FALSE(wrong);
  EXPECT_TRUE(wrong.error().is(ErrorKind::Invalid));
}

}  // namespace
}  // namespace kavel::server::testing
