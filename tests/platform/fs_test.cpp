/*
 * Tests the file-system layer against a fresh temporary directory for each test. It covers
 * listing, walking, reading and writing, creating and removing paths, stat calls, free space,
 * anonymous and in-memory files, and the temporary directory's own cleanup. The FsTest fixture
 * builds trees with its file and link helpers, and at resolves every relative name under tmp_. The
 * walked helper runs walk and records each visit as its relative path, tagged "/" for a directory
 * and "@" for a link, so a whole visiting order can be checked as one vector. Errors are checked
 * both by kind and by their full message, which carries the path.
 */
#include "platform/fs.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "platform/file.h"
#include "platform/paths.h"

namespace kavel::fs {
namespace {

class FsTest : public testing::Test {
 protected:
  // Every helper goes through this, so test names stay relative and never leave the temporary
  // directory.
  std::string at(const std::string& rel) const { return paths::join(tmp_.path(), rel); }
  void file(const std::string& rel, std::string_view data = "x") {
    // Parents are made first so a nested name such as "a.d/inner" takes one call; makeDirs accepts
    // a directory that already exists, so siblings sharing a parent are fine.
    ASSERT_TRUE(makeDirs(paths::dir(at(rel)), 0755));
    ASSERT_TRUE(writeFile(at(rel), data, 0644));
  }
  void link(const std::string& target, const std::string& rel) {
    // The target is stored as given, so a relative target such as ".." resolves against the link's
    // own directory, not against the temporary root.
    ASSERT_EQ(::symlink(target.c_str(), at(rel).c_str()), 0);
  }
  // Collects what walk reports; decide, when given, picks the WalkAction for each relative path,
  // and otherwise every entry continues.
  std::vector<std::string> walked(
      const std::string& root, bool follow,
      const std::function<WalkAction(const std::string&)>& decide = nullptr) {
    std::vector<std::string> seen;
    walk(
        root,
        [&](const std::string& path, const std::string& rel, FileType type) {
          // The root is reported with an empty rel and its own path; every other entry's path is
          // the root joined to rel with one slash.
          EXPECT_EQ(path, rel.empty() ? root : root + "/" + rel);
          std::string tag = type == FileType::Directory ? "/"
                            : type == FileType::Symlink ? "@"
                                                        : "";
          // The root appears as "/" alone because its rel is empty.
          seen.push_back(rel + tag);
          return decide ? decide(rel) : WalkAction::Continue;
        },
        follow);
    return seen;
  }

  // Removed with all its contents when the fixture is destroyed, as TempDirTest checks at the end.
  TempDir tmp_;
};

TEST_F(FsTest, ListDirSortsByBytesAndReportsLinkTypes) {
  file("b");
  file("B");
  file("a.d/inner");
  file("_");
  link("a.d", "link");
  auto entries = listDir(tmp_.path());
  ASSERT_TRUE(entries);
  std::vector<std::string> names;
  for (const auto& e : *entries) names.push_back(e.name);
  // Byte order, not case-folded order: 'B' (0x42) precedes '_' (0x5F), which precedes 'a' (0x61),
  // and "a.d" precedes "b".
  EXPECT_EQ(names, (std::vector<std::string>{"B", "_", "a.d", "b", "link"}));
  EXPECT_EQ((*entries)[2].type, FileType::Directory);
  // Index 4 is "link", reported as a link rather than as the directory it points to.
  EXPECT_EQ((*entries)[4].type, FileType::Symlink);

  auto missing = listDir(at("nope"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));
  // The message names the failing operation and the path, followed by the system's error text.
  EXPECT_EQ(missing.error().message(), "open " + at("nope") + ": no such file or directory");
}

// A directory whose entries take several reads of the kernel's listing, listed through a
// descriptor that stays usable afterwards.
TEST_F(FsTest, ListDirFdReadsEveryEntryAndKeepsTheDescriptor) {
  // Each name is 4 digits, a dash and 100 letters, 105 bytes in all, so 600 names hold over 63,000
  // bytes of names alone.
  const std::string pad(100, 'n');
  std::vector<std::string> want;
  for (int i = 0; i < 600; ++i) {
    // Zero-padded numbers make creation order equal byte order, so want is already sorted; "sub"
    // comes last because 's' sorts above every digit.
    want.push_back(fmt::format("{:04d}-{}", i, pad));
    file(want.back());
  }
  file("sub/inner");
  want.push_back("sub");
  int fd = ::open(tmp_.path().c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  auto entries = listDirFd(fd, tmp_.path());
  ASSERT_TRUE(entries) << entries.error().message();
  std::vector<std::string> names;
  for (const auto& e : *entries) {
    names.push_back(e.name);
    EXPECT_EQ(e.type, e.name == "sub" ? FileType::Directory : FileType::Regular) << e.name;
  }
  EXPECT_EQ(names, want);
  // Opening a child through the same descriptor shows that listDirFd left it open and still
  // pointing at the directory.
  int inner = ::openat(fd, "sub/inner", O_RDONLY | O_CLOEXEC);
  EXPECT_GE(inner, 0);
  ::close(inner);
  ::close(fd);

  int notDir = ::open(at("sub/inner").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(notDir, 0);
  auto refused = listDirFd(notDir, at("sub/inner"));
  ::close(notDir);
  ASSERT_FALSE(refused);
  // The path passed alongside the descriptor is the one that appears in the error message.
  EXPECT_EQ(refused.error().message(), "readdirent " + at("sub/inner") + ": not a directory");
}

TEST_F(FsTest, WalkIsDepthFirstInByteOrderAndDoesNotFollowLinks) {
  file("a/z");
  file("a/b/c");
  file("a.txt");
  file("target/t1");
  link(at("target"), "a/ln");
  // Sorting applies within each directory, so "a" precedes "a.txt" as its prefix, and the whole
  // subtree of "a" is finished before "a.txt" appears.
  EXPECT_EQ(walked(tmp_.path(), false),
            (std::vector<std::string>{"/", "a/", "a/b/", "a/b/c", "a/ln@", "a/z", "a.txt",
                                      "target/", "target/t1"}));
  // Asked to follow, the link's directory is walked below the link's name.
  auto followed = walked(at("a"), true);
  // The link itself is still reported as "ln@", and its target's entries follow under "ln/".
  EXPECT_EQ(followed, (std::vector<std::string>{"/", "b/", "b/c", "ln@", "ln/t1", "z"}));
}

TEST_F(FsTest, WalkFollowingLinksCutsLoops) {
  file("d/f");
  link("..", "d/up");  // d/up -> the root, which contains d again
  auto seen = walked(tmp_.path(), true);
  // The link is reported, but the directory it leads to is not entered again, because that
  // directory is already on the walk.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "d/", "d/f", "d/up@"}));
}

TEST_F(FsTest, WalkSkipAndStop) {
  file("a/x");
  file("a/y");
  file("b/x");
  file("c");
  auto skipDir = walked(tmp_.path(), false, [](const std::string& rel) {
    return rel == "a" ? WalkAction::SkipDir : WalkAction::Continue;
  });
  // The directory "a" is still reported; only its children are left out.
  EXPECT_EQ(skipDir, (std::vector<std::string>{"/", "a/", "b/", "b/x", "c"}));
  // SkipDir on a file skips the rest of its directory.
  auto skipRest = walked(tmp_.path(), false, [](const std::string& rel) {
    return rel == "a/x" ? WalkAction::SkipDir : WalkAction::Continue;
  });
  // "a/y" is dropped, and the walk goes on with "b".
  EXPECT_EQ(skipRest, (std::vector<std::string>{"/", "a/", "a/x", "b/", "b/x", "c"}));
  auto stop = walked(tmp_.path(), false, [](const std::string& rel) {
    return rel == "a/y" ? WalkAction::Stop : WalkAction::Continue;
  });
  // Stop ends the whole walk, so "b" and "c" never appear.
  EXPECT_EQ(stop, (std::vector<std::string>{"/", "a/", "a/x", "a/y"}));
  // A missing root produces no call at all, not even for the root itself.
  EXPECT_TRUE(walked(at("missing"), false).empty());
}

TEST_F(FsTest, WalkSkipsUnreadableDirectories) {
  // Permission bits do not bind root, so no skip could be observed.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads every directory";
  file("locked/secret");
  file("open/f");
  ASSERT_EQ(::chmod(at("locked").c_str(), 0), 0);
  auto seen = walked(tmp_.path(), false);
  ::chmod(at("locked").c_str(), 0755);
  // The locked directory is reported, but its contents are not, and the walk carries on to its
  // siblings.
  EXPECT_EQ(seen, (std::vector<std::string>{"/", "locked/", "open/", "open/f"}));
}

TEST_F(FsTest, ReadFileAndLimits) {
  file("f", "hello");
  EXPECT_EQ(*readFile(at("f")), "hello");
  // A limit equal to the file's size (5 bytes) passes, while a limit of 4 fails with TooLarge.
  EXPECT_EQ(*readFileLimited(at("f"), 5), "hello");
  auto big = readFileLimited(at("f"), 4);
  ASSERT_FALSE(big);
  EXPECT_TRUE(big.error().is(ErrorKind::TooLarge));
  EXPECT_TRUE(readFile(at("missing")).error().is(ErrorKind::NotFound));
  EXPECT_FALSE(readFile(tmp_.path())) << "a directory is not a file";
}

TEST_F(FsTest, WriteFileAtomicReplacesWholeWithModeAndLeavesNoTemporary) {
  file("dir/cfg.json", "old contents that are longer");
  ASSERT_TRUE(writeFileAtomic(at("dir/cfg.json"), "new", 0600));
  EXPECT_EQ(*readFile(at("dir/cfg.json")), "new");
  // The replacement takes the requested mode even though the old file was made with 0644.
  EXPECT_EQ(stat(at("dir/cfg.json"))->mode, 0600u);
  auto entries = listDir(at("dir"));
  // Any temporary file left next to the target would show up as a second entry here.
  ASSERT_EQ(entries->size(), 1u) << "temporary file left behind";

  // A link at the target is replaced, never written through.
  file("elsewhere", "keep");
  link(at("elsewhere"), "dir/ln");
  ASSERT_TRUE(writeFileAtomic(at("dir/ln"), "mine", 0644));
  EXPECT_EQ(*readFile(at("elsewhere")), "keep");
  // The link has become a regular file, while its former target keeps "keep".
  EXPECT_EQ(lstat(at("dir/ln"))->type, FileType::Regular);

  auto noDir = writeFileAtomic(at("absent/x"), "y", 0644);
  ASSERT_FALSE(noDir);
  // A missing parent directory is not created, so the write fails with NotFound.
  EXPECT_TRUE(noDir.error().is(ErrorKind::NotFound));
}

TEST_F(FsTest, WriteFileTruncatesInPlace) {
  file("f", "0123456789");
  ASSERT_TRUE(writeFile(at("f"), "ab", 0600));
  EXPECT_EQ(*readFile(at("f")), "ab");
  // Unlike writeFileAtomic, the mode argument does not change a file that already exists, which
  // was created with 0644.
  EXPECT_EQ(stat(at("f"))->mode, 0644u) << "an existing file keeps its mode";
}

TEST_F(FsTest, MakeDirsCreatesParentsAndRefusesFiles) {
  ASSERT_TRUE(makeDirs(at("x/y/z"), 0700));
  EXPECT_TRUE(isDir(at("x/y/z")));
  // Intermediate directories get the requested mode too, not only the last one.
  EXPECT_EQ(stat(at("x/y"))->mode, 0700u);
  EXPECT_TRUE(makeDirs(at("x/y/z"), 0700)) << "existing is fine";
  file("plain");
  auto st = makeDirs(at("plain/sub"), 0700);
  ASSERT_FALSE(st);
  // A regular file in the middle of the path makes the whole call fail.
  EXPECT_NE(st.error().message().find("not a directory"), std::string::npos);
}

TEST_F(FsTest, RemoveAllDeletesTreesButNotLinkTargets) {
  file("keep/precious");
  file("tree/a/b/c");
  link(at("keep"), "tree/a/ln");
  ASSERT_TRUE(removeAll(at("tree")));
  EXPECT_FALSE(exists(at("tree")));
  EXPECT_TRUE(exists(at("keep/precious")));
  // Removing a path that is already gone succeeds, so repeated calls are harmless.
  EXPECT_TRUE(removeAll(at("tree"))) << "missing is not an error";

  link(at("keep"), "toplink");
  // A link given as the root is removed itself, and its target's tree is left alone.
  ASSERT_TRUE(removeAll(at("toplink")));
  EXPECT_FALSE(exists(at("toplink")));
  EXPECT_TRUE(exists(at("keep/precious")));

  ASSERT_TRUE(removeFile(at("keep/precious")));
  // A second removal of the same file also succeeds.
  EXPECT_TRUE(removeFile(at("keep/precious")));
  EXPECT_FALSE(exists(at("keep/precious")));
}

TEST_F(FsTest, StatFollowsLinksLstatDoesNot) {
  file("f", "12345");
  link(at("f"), "ln");
  link(at("gone"), "dangling");
  EXPECT_EQ(stat(at("ln"))->type, FileType::Regular);
  EXPECT_EQ(stat(at("ln"))->size, 5u);
  EXPECT_EQ(lstat(at("ln"))->type, FileType::Symlink);
  // exists is true for the dangling link itself, even though stat through it fails below.
  EXPECT_TRUE(exists(at("dangling")));
  EXPECT_FALSE(isRegular(at("dangling")));
  EXPECT_TRUE(stat(at("dangling")).error().is(ErrorKind::NotFound));
  // In utimensat, the first element is the access time and the second is the modification time.
  struct timespec times[2] = {{1700000000, 5}, {1700000000, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, at("f").c_str(), times, 0), 0);
  // modTime keeps nanoseconds: 1700000000 s × 10^9 + 123456789 gives 1700000000123456789.
  EXPECT_EQ(stat(at("f"))->modTime.time_since_epoch().count(), 1700000000123456789);
}

TEST_F(FsTest, FreeSpaceOfAPathNotMadeYetIsThatOfItsNearestParent) {
  file("plain");
  auto here = freeSpace(tmp_.path());
  ASSERT_TRUE(here) << here.error().message();
  EXPECT_GT(*here, 0u);
  // One path has no parent below the root yet, and the other runs through the regular file
  // "plain"; both must resolve to the temporary directory's file system.
  for (const char* rel : {"not/made/yet", "plain/below/a/file"}) {
    SCOPED_TRACE(rel);
    auto there = freeSpace(at(rel));
    ASSERT_TRUE(there) << there.error().message();
    // Other processes write meanwhile: the same file system, give or take.
    uint64_t diff = *there > *here ? *there - *here : *here - *there;
    // 512 << 20 is 536,870,912 bytes, which is 512 MiB of tolerance.
    EXPECT_LT(diff, uint64_t{512} << 20);
  }
}

TEST_F(FsTest, AnonymousFileHasNoNameAndReadsBackWhatWasWritten) {
  auto f = File::anonymous(tmp_.path());
  ASSERT_TRUE(f) << f.error().message();
  ASSERT_TRUE(f->writeAll("spooled", 7));
  // Having no name, the file adds no entry to the directory.
  EXPECT_EQ(listDir(tmp_.path())->size(), 0u);
  // The write left the offset at the end, so reading back needs a seek to the start.
  ASSERT_TRUE(f->seek(0));
  char buf[16];
  auto n = f->read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "spooled");

  auto missing = File::anonymous(at("missing"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "create temporary file in " + at("missing") + ": no such file or directory");
}

// Pieces written together come back in order, whole, past the system's limit of buffers per
// call and with empty pieces among them; the in-memory file reads like any other.
TEST(FileTest, GatheredWriteOfManyPiecesReadsBackInOrder) {
  auto f = File::inMemory("gathered");
  ASSERT_TRUE(f) << f.error().message();
  std::vector<std::string> owned;
  // Every index that is a multiple of 7 gives an empty piece, so 715 of the 5000 small pieces are
  // empty.
  for (int i = 0; i < 5000; ++i) owned.push_back(i % 7 == 0 ? "" : std::to_string(i) + ";");
  owned.push_back(std::string(300000, 'x'));  // one piece larger than a pipe or socket buffer
  std::vector<std::string_view> pieces(owned.begin(), owned.end());
  std::string want;
  for (const auto& p : owned) want += p;

  ASSERT_TRUE(f->writeAll(pieces));
  // One spare byte lets the loop show there is nothing past the expected data: a longer file would
  // fill it, and the comparison would fail.
  std::string got(want.size() + 1, '\0');
  size_t n = 0;
  while (n < got.size()) {
    // Reads by offset, so the loop does not depend on the file's current position.
    auto r = f->readAt(got.data() + n, got.size() - n, n);
    ASSERT_TRUE(r);
    if (*r == 0) break;
    n += *r;
  }
  got.resize(n);
  EXPECT_EQ(got, want);
  // An empty list of pieces is a successful write of nothing.
  EXPECT_TRUE(f->writeAll(std::span<const std::string_view>()));
}

TEST(TempDirTest, RemovedWithItsContents) {
  std::string path;
  {
    TempDir t;
    path = t.path();
    ASSERT_TRUE(makeDirs(path + "/a/b", 0755));
    ASSERT_TRUE(writeFile(path + "/a/b/f", "x", 0644));
  }
  EXPECT_FALSE(exists(path));
}

}  // namespace
}  // namespace kavel::fs
