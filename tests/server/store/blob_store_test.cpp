/*
 * Tests the blob store through the shared bundle fixture. Blobs are kept under their lower-case
 * sha256 digest inside a shard directory named by its first two characters, and each other tenant
 * gets its own "t_" area. Uploads are checked for digest form, tenant, size and hash before
 * anything stays on disk. Missing-blob queries, source errors and the startup removal of leftover
 * ".blob-" temporaries are also covered.
 */
#include "server/store/blob_store.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "bundle_fixture.h"
#include "platform/digest.h"

namespace kavel::server::testing {
namespace {

using BlobStoreTest = BundleStoreTest;

// Reading stops when read fails or returns zero, so an error yields the bytes read so far.
std::string readAll(fs::File& f) {
  std::string out;
  char buf[4096];
  for (;;) {
    auto n = f.read(buf, sizeof buf);
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST_F(BlobStoreTest, StoresUnderTheDigestAndReadsBack) {
  const std::string content = "hello blob\n";
  std::string d = blob(content);
  const std::string path = dir_.path() + "/blobs/" + d.substr(0, 2) + "/" + d;
  EXPECT_EQ(blobs_->blobFile("", d), path);
  struct stat st {};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // Only the permission bits are compared: the blob is readable and writable by its owner alone.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  auto f = blobs_->OpenBlob("", d);
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f), content);
  // Another tenant has its own area and does not see it.
  EXPECT_TRUE(blobs_->OpenBlob("acme", d).error().is(ErrorKind::NotFound));
  blob(content, "acme");
  EXPECT_TRUE(fs::isRegular(dir_.path() + "/blobs/t_acme/" + d.substr(0, 2) + "/" + d));
}

TEST_F(BlobStoreTest, RefusedUploadsLeaveNothing) {
  const std::string content = "twelve bytes";
  const std::string d = sha256Hex(content);
  const std::string wrong = sha256Hex("something else");
  struct Case {
    const char* what;
    std::string tenant, digest, bytes;
    int64_t expected;
    std::string error;
  };
  // In "fewer bytes than stated" the digest is also wrong, yet a size error is expected, so size
  // is checked before hash. With expected -1, no size check runs and the hash error follows.
  const Case cases[] = {
      {"upper-case digest", "", std::string(64, 'A'), content, 12,
       "invalid sha256 \"" + std::string(64, 'A') + "\""},
      {"short digest", "", "abc", content, 12, "invalid sha256 \"abc\""},
      {"bad tenant", "a.b", d, content, 12, "invalid tenant \"a.b\""},
      {"fewer bytes than stated: size first", "", wrong, "twelve", 12,
       "blob size mismatch: got 6 bytes, want 12"},
      {"more bytes than stated", "", d, content + "!", 12,
       "blob size mismatch: got 13 bytes, want 12"},
      {"lying digest", "", wrong, content, 12, "blob hash mismatch: got " + d + ", want " + wrong},
      {"lying digest, no size", "", wrong, content, -1,
       "blob hash mismatch: got " + d + ", want " + wrong},
  };
  for (const auto& c : cases) {
    auto st = blobs_->PutBlob(c.tenant, c.digest, sourceOf(c.bytes), c.expected);
    ASSERT_FALSE(st) << c.what;
    EXPECT_EQ(st.error().message(), c.error) << c.what;
    EXPECT_TRUE(st.error().is(ErrorKind::Invalid)) << c.what;
  }
  // No refused upload leaves a file, not even a temporary one.
  EXPECT_EQ(filesUnder("blobs"), std::vector<std::string>{});
}

TEST_F(BlobStoreTest, StoredBlobAcceptsAnyBytesUnread) {
  std::string d = blob("original");
  // A digest already stored is accepted without reading the source, so neither the other bytes nor
  // the stated size of 3 are checked.
  auto st = blobs_->PutBlob("", d, sourceOf("not the same at all"), 3);
  EXPECT_TRUE(st);
  auto f = blobs_->OpenBlob("", d);
  ASSERT_TRUE(f);
  EXPECT_EQ(readAll(*f), "original");
}

TEST_F(BlobStoreTest, ErrorOfTheSourceIsReturned) {
  const std::string d = sha256Hex("x");
  ChunkSource failing = [](char*, size_t) -> Result<size_t> {
    return fail(ErrorKind::TooLarge, "http: request body too large");
  };
  auto st = blobs_->PutBlob("", d, failing, -1);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(filesUnder("blobs"), std::vector<std::string>{});
}

TEST_F(BlobStoreTest, HasBlobsListsMissingInRequestOrder) {
  std::string a = blob("a");
  std::string b = sha256Hex("b");
  std::string c = sha256Hex("c");
  // Missing digests come back in request order with duplicates kept (b, c, b), while the stored a
  // is left out.
  auto m = blobs_->HasBlobs("", {b, a, c, b});
  ASSERT_TRUE(m);
  EXPECT_EQ(*m, (std::vector<std::string>{b, c, b}));
  auto none = blobs_->HasBlobs("", {});
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto bad = blobs_->HasBlobs("", {a, "ABC", b});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "invalid sha256 \"ABC\"");
  std::string upper = a;
  for (auto& ch : upper) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  // An upper-case copy of a stored digest is refused, and opening a blob by it finds nothing.
  EXPECT_FALSE(blobs_->HasBlobs("", {upper}));
  EXPECT_TRUE(blobs_->OpenBlob("", upper).error().is(ErrorKind::NotFound));
}

TEST_F(BlobStoreTest, LeftoverTemporaryFilesRemovedAtStart) {
  std::string d = blob("kept");
  const std::string shard = dir_.path() + "/blobs/" + d.substr(0, 2);
  ASSERT_TRUE(fs::writeFile(shard + "/.blob-abc123", "half", 0600));
  ASSERT_TRUE(fs::makeDirs(dir_.path() + "/blobs/t_acme/ff", 0700));
  ASSERT_TRUE(fs::writeFile(dir_.path() + "/blobs/t_acme/ff/.blob-x", "half", 0600));
  blobs_->removeLeftovers();
  // Temporaries in both the default and the tenant area are gone, and only the kept blob remains.
  EXPECT_EQ(filesUnder("blobs"), std::vector<std::string>{d.substr(0, 2) + "/" + d});
}

}  // namespace
}  // namespace kavel::server::testing
