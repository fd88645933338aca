// A restore's budget: an archive whose entries would expand past the limit (a multiple of
// its compressed size with a floor, or the free space of the destination) is refused before
// anything is written, and an entry whose content runs past its header is stopped and what
// the restore wrote is taken back. The limits are small here so that the bombs stay small.
#include <gmock/gmock.h>

#include <filesystem>

#include "archive_fixture.h"

#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace kavel::archive {
namespace {

using namespace testing;
using ::testing::HasSubstr;
namespace stdfs = std::filesystem;

constexpr uint64_t kMiB = 1 << 20;

Budget budget(uint64_t floor, uint64_t free, uint64_t ratio = 100) {
  Budget b;
  b.ratio = ratio;
  b.floor = floor;
  b.freeSpace = [free](const std::string&) -> Result<uint64_t> { return free; };
  return b;
}

// Every path below root, so that a test sees any directory or file a restore left behind.
std::vector<std::string> contents(const std::string& root) {
  std::vector<std::string> out;
  if (!fs::exists(root)) return out;
  for (auto& it : stdfs::recursive_directory_iterator(root)) out.push_back(it.path().string());
  std::sort(out.begin(), out.end());
  return out;
}

// A gzip member of 8 MiB of zeros behind a small file: some 8 KiB that expand a thousand
// times, as the cheapest bomb does.
std::string bomb(const std::string& bigName = "sub/big") {
  return gzipBytes(rawTar({{.name = "sub/small", .data = "hello"},
                           {.name = bigName, .data = std::string(8 * kMiB, '\0')}}));
}

// An old-style GNU sparse entry: its header says the file is `realSize` bytes long, while the
// one data region it maps lies at `offset`.
std::string sparseTar(const std::string& name, uint64_t realSize, uint64_t offset,
                      const std::string& data) {
  char h[512] = {};
  std::memcpy(h, name.data(), std::min<size_t>(name.size(), 100));
  std::snprintf(h + 100, 8, "%07o", 0644u);
  std::snprintf(h + 108, 8, "%07o", 1000u);
  std::snprintf(h + 116, 8, "%07o", 1000u);
  std::snprintf(h + 124, 12, "%011lo", static_cast<unsigned long>(data.size()));
  std::snprintf(h + 136, 12, "%011lo", 1700000000ul);
  h[156] = 'S';
  std::memcpy(h + 257, "ustar  ", 8);
  std::snprintf(h + 386, 12, "%011lo", static_cast<unsigned long>(offset));
  std::snprintf(h + 398, 12, "%011lo", static_cast<unsigned long>(data.size()));
  std::snprintf(h + 483, 12, "%011lo", static_cast<unsigned long>(realSize));
  std::memset(h + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : h) sum += c;
  std::snprintf(h + 148, 8, "%06o", sum);
  std::string out(h, 512);
  out.append(data);
  out.append((512 - data.size() % 512) % 512, '\0');
  out.append(1024, '\0');
  return out;
}

class BudgetTest : public ::testing::Test {
 protected:
  fs::TempDir tmp;
  std::string dest = tmp.path() + "/dest";
};

TEST_F(BudgetTest, AnArchiveOverItsLimitIsRefusedBeforeAnythingIsWritten) {
  const std::string bytes = bomb();
  ASSERT_LT(bytes.size(), 64 * 1024u);
  int handled = 0;
  EntryHandler db{"sub", [&](const std::string&, const Source&) -> Result<bool> {
                    ++handled;
                    return true;
                  }};
  struct Case {
    std::string label;
    Budget budget;
    std::optional<EntryHandler> handler;
    std::vector<std::string> want;  // pieces of the message
  } cases[] = {
      {"over a hundred times the compressed size",
       budget(1 * kMiB, 1024 * kMiB),
       std::nullopt,
       {"its files would take 8.0MB or more, over the restore limit of 1.0MB for a ",
        "KB archive (100 times the archive's size, no less than 1.0MB)"}},
      {"more than the free space",
       budget(64 * kMiB, 4 * kMiB),
       std::nullopt,
       {"its files would take 8.0MB or more, more than the 4.0MB free in " + dest}},
      {"entries for a database count as well",
       budget(1 * kMiB, 1024 * kMiB),
       db,
       {"its files would take 8.0MB or more, over the restore limit of 1.0MB"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.label);
    UnpackOptions opts{.handler = c.handler, .budget = c.budget};
    auto r = UnpackRemap(stringSource(bytes), dest, opts);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
    for (const std::string& piece : c.want) EXPECT_THAT(r.error().message(), HasSubstr(piece));
    // Not even the small file in front of the bomb, nor the directory it would go in.
    EXPECT_EQ(contents(tmp.path()), std::vector<std::string>{});
    EXPECT_EQ(handled, 0);
  }
}

TEST_F(BudgetTest, TheRefusalComesAtTheHeaderWithoutInflatingTheContent) {
  // A header that claims 4 GiB, followed by no content at all: read to its end, the archive
  // would fail as truncated; the budget refuses it at the header.
  std::string tar = rawTar({{.name = "huge", .data = ""}}, /*endBlocks=*/false);
  std::snprintf(tar.data() + 124, 12, "%011lo", 1ul << 32);
  std::memset(tar.data() + 148, ' ', 8);
  unsigned sum = 0;
  for (unsigned char c : tar.substr(0, 512)) sum += c;
  std::snprintf(tar.data() + 148, 8, "%06o", sum);
  auto r = UnpackRemap(stringSource(gzipBytes(tar)), dest,
                       UnpackOptions{.budget = budget(1 * kMiB, 1024 * kMiB)});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), HasSubstr("its files would take 4.0GB or more"));
}

TEST_F(BudgetTest, WithinItsLimitTheArchiveIsRestored) {
  auto r = UnpackRemap(stringSource(bomb()), dest,
                       UnpackOptions{.budget = budget(16 * kMiB, 1024 * kMiB)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->written, 2);
  EXPECT_EQ(readText(dest + "/sub/small"), "hello");
  EXPECT_EQ(fs::stat(dest + "/sub/big")->size, 8 * kMiB);
}

// A mount on a fuller file system holds the whole restore to its free space.
TEST_F(BudgetTest, TheFullestMountSetsTheLimit) {
  for (const auto& [mountFree, refused] :
       {std::pair{uint64_t{1024} * kMiB, false}, std::pair{uint64_t{4} * kMiB, true}}) {
    SCOPED_TRACE(mountFree);
    const std::string mount = tmp.path() + "/moved-" + std::to_string(mountFree);
    Budget b = budget(16 * kMiB, 1024 * kMiB);
    b.freeSpace = [mount, mountFree](const std::string& dir) -> Result<uint64_t> {
      return dir == mount ? mountFree : 1024 * kMiB;
    };
    UnpackOptions opts{.budget = b};
    opts.mounts = {Mount{"sub", mount}};
    auto r = UnpackRemap(stringSource(bomb()), dest, opts);
    if (refused) {
      ASSERT_FALSE(r);
      EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
      EXPECT_THAT(r.error().message(), HasSubstr("free in " + mount));
      EXPECT_EQ(contents(mount), std::vector<std::string>{});
    } else {
      ASSERT_TRUE(r) << r.error().message();
      EXPECT_EQ(readText(mount + "/small"), "hello");
    }
  }
}

TEST_F(BudgetTest, FilesThatAreThereAlreadyDoNotCount) {
  // Pulling again what is on the disk already writes nothing, however full the disk is.
  writeText(dest + "/sub/big", "restored earlier");
  auto r =
      UnpackRemap(stringSource(bomb()), dest, UnpackOptions{.budget = budget(16 * kMiB, 1 * kMiB)});
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->written, 1);
  EXPECT_EQ(r->skipped, std::vector<std::string>{"sub/big"});
  // With force it would be written again, and then it counts.
  auto forced = UnpackRemap(stringSource(bomb()), dest,
                            UnpackOptions{.force = true, .budget = budget(16 * kMiB, 1 * kMiB)});
  ASSERT_FALSE(forced);
  EXPECT_EQ(readText(dest + "/sub/big"), "restored earlier");
}

TEST_F(BudgetTest, AnEntryThatRunsPastItsHeaderIsStoppedAndTheRestoreTakenBack) {
  // The header says ten bytes; the one region it maps lies 8 MiB into the file.
  std::string tar = rawTar({{.name = "sub/first", .data = "kept until the bomb"}}, false) +
                    sparseTar("sub/sparse", 10, 8 * kMiB, "payload");
  auto r = UnpackRemap(stringSource(gzipBytes(tar)), dest,
                       UnpackOptions{.budget = budget(1 * kMiB, 1024 * kMiB)});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::TooLarge));
  EXPECT_EQ(r.error().message(),
            "archive entry \"sub/sparse\" holds more than its header says and would take the "
            "restore past its limit of 1.0MB");
  EXPECT_EQ(contents(dest), std::vector<std::string>{dest + "/sub"});
}

TEST_F(BudgetTest, TheFreeSpaceQueryFailingFailsTheRestore) {
  Budget b = budget(1 * kMiB, 0);
  b.freeSpace = [](const std::string& dir) -> Result<uint64_t> {
    return fail(ErrorKind::IO, "statfs {}: input/output error", dir);
  };
  auto r = UnpackRemap(stringSource(bomb()), dest, UnpackOptions{.budget = b});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "statfs " + dest + ": input/output error");
  EXPECT_EQ(contents(tmp.path()), std::vector<std::string>{});
}

}  // namespace
}  // namespace kavel::archive
