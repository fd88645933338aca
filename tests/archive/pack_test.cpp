/*
 * Tests Pack, which writes the listed files under a base directory to a Sink as one gzip tar
 * stream and returns how many it wrote. The bytes are read back through ListEntries, UnpackRemap,
 * libarchive's reader directly, and the gzip, tar and python3 tools. The tests cover names,
 * content, modes and times surviving a round trip, and the same files giving the same bytes. They
 * also cover what the headers hold and leave out, which paths are accepted, and how errors from
 * the file system or the sink come back. The last test packs a substitute's content under a listed
 * file's name.
 */
#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>

#include <map>

#include "archive_fixture.h"
#include "platform/text.h"

namespace kavel::archive {
namespace {

using namespace testing;

// Every entry of an archive, in order, read back through ListEntries.
std::vector<EntryInfo> entriesOf(const std::string& bytes) {
  std::vector<EntryInfo> out;
  // ListEntries reports every entry, not only regular files, so tests can count what Pack left
  // out.
  auto st = ListEntries(stringSource(bytes), [&](const EntryInfo& e) { out.push_back(e); });
  EXPECT_TRUE(st) << st.error().message();
  return out;
}

void setMtime(const std::string& path, time_t sec, long nsec) {
  // ts[0] is the access time and ts[1] the modification time, and flag 0 follows symbolic links.
  struct timespec ts[2] = {{sec, nsec}, {sec, nsec}};
  ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), ts, 0), 0);
}

class PackTest : public ::testing::Test {
 protected:
  fs::TempDir tmp;
  std::string home = tmp.path() + "/home";
  std::string dest = tmp.path() + "/dest";
};

TEST_F(PackTest, RoundTripKeepsNamesContentModesAndTimes) {
  std::string big(3 * 1024 * 1024 + 17, '\0');
  // The pattern does not repeat on a 512-byte block, so a shifted or repeated block would differ.
  // For example, i = 1 gives 7919 % 251 = 138. The size of 3 MiB + 17 does not fill its last block
  // either.
  for (size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>((i * 7919) % 251);
  writeText(home + "/.claude/projects/-w-app/s1.jsonl", "{\"a\":1}\n", 0600);
  writeText(home + "/.claude/todos/s1-agent.json", "[]", 0644);
  writeText(home + "/.claude/projects/-w-app/big.bin", big, 0755);
  writeText(home + "/empty", "", 0640);
  setMtime(home + "/empty", 1600000000, 0);

  int count = 0;
  auto packed =
      packToString(home,
                   {".claude/projects/-w-app/s1.jsonl", home + "/.claude/todos/s1-agent.json",
                    ".claude/projects/-w-app/big.bin", "empty"},
                   &count);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(count, 4);

  auto entries = entriesOf(*packed);
  std::vector<std::string> names;
  for (auto& e : entries) names.push_back(e.name);
  EXPECT_EQ(names, (std::vector<std::string>{".claude/projects/-w-app/s1.jsonl",
                                             ".claude/todos/s1-agent.json",
                                             ".claude/projects/-w-app/big.bin", "empty"}));

  ::umask(022);
  auto un = UnpackRemap(stringSource(*packed), dest, false);
  ASSERT_TRUE(un) << un.error().message();
  EXPECT_EQ(un->written, 4);
  EXPECT_TRUE(un->skipped.empty());
  EXPECT_EQ(readText(dest + "/.claude/projects/-w-app/s1.jsonl"), "{\"a\":1}\n");
  EXPECT_EQ(readText(dest + "/.claude/projects/-w-app/big.bin"), big);
  EXPECT_EQ(readText(dest + "/empty"), "");
  struct stat st;
  ASSERT_EQ(::stat((dest + "/.claude/projects/-w-app/s1.jsonl").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u);
  ASSERT_EQ(::stat((dest + "/.claude/projects/-w-app/big.bin").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0755u);
  ASSERT_EQ(::stat((dest + "/empty").c_str(), &st), 0);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
}

TEST_F(PackTest, SameFilesGiveIdenticalBytes) {
  writeText(home + "/a/one.jsonl", std::string(100000, 'x'));
  writeText(home + "/b/two", "two");
  auto first = packToString(home, {"a/one.jsonl", "b/two"});
  ASSERT_TRUE(first);
  // Reading the files changed their access times; a later pack must not notice.
  sleep(1);
  std::string content = readText(home + "/a/one.jsonl");
  // The file already has mode 0644, so this changes only its change time.
  ASSERT_EQ(::chmod((home + "/b/two").c_str(), 0644), 0);  // touches the change time
  auto second = packToString(home, {"a/one.jsonl", "b/two"});
  ASSERT_TRUE(second);
  EXPECT_EQ(*first, *second);

  // A changed file or another order is another archive.
  auto reordered = packToString(home, {"b/two", "a/one.jsonl"});
  ASSERT_TRUE(reordered);
  // Entries follow the order of the list, so a new order changes the bytes.
  EXPECT_NE(*first, *reordered);
  EXPECT_EQ(entriesOf(*reordered).front().name, "b/two");
}

TEST_F(PackTest, GzipHeaderHasNoNameOrTime) {
  writeText(home + "/f", "hello");
  auto packed = packToString(home, {"f"});
  ASSERT_TRUE(packed);
  ASSERT_GE(packed->size(), 10u);
  const auto* b = reinterpret_cast<const unsigned char*>(packed->data());
  // The gzip header is ID1 0x1f, ID2 0x8b, CM 8 for deflate, FLG 0, then a four-byte time stamp
  // that is kept zero so identical files give identical bytes.
  EXPECT_EQ(b[0], 0x1f);
  EXPECT_EQ(b[1], 0x8b);
  EXPECT_EQ(b[2], 8) << "deflate";
  EXPECT_EQ(b[3], 0) << "flags: no name, comment or extra field";
  EXPECT_EQ(b[4] | b[5] | b[6] | b[7], 0) << "time stamp";

  // One gzip member: the member ends exactly where the input ends.
  fs::TempDir scratch;
  std::string path = scratch.path() + "/a.tgz";
  writeText(path, *packed);
  // gzip -l reads the sizes from the member's trailer and gzip -t checks the whole stream. Any
  // warning, such as one about data after the member, would show up in the error output.
  auto r = runShell("gzip -lv " + path + " && gzip -t " + path, scratch.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.err, "");
}

TEST_F(PackTest, ModificationTimeIsRoundedToTheNearestSecond) {
  struct Case {
    time_t sec;
    long nsec;
    time_t want;
  } cases[] = {
      {1700000000, 0, 1700000000},
      {1700000000, 499999999, 1700000000},
      {1700000000, 500000000, 1700000001},
      {1700000000, 999999999, 1700000001},
  };
  for (const Case& c : cases) {
    writeText(home + "/f", "x");
    setMtime(home + "/f", c.sec, c.nsec);
    auto packed = packToString(home, {"f"});
    ASSERT_TRUE(packed);
    auto entries = entriesOf(*packed);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].modTime, Time(std::chrono::seconds(c.want))) << c.sec << "." << c.nsec;
  }
}

TEST_F(PackTest, HeaderHoldsOwnerAndPermissionBits) {
  writeText(home + "/tool", "#!/bin/sh\n", 0755);
  // The chmod sets the setgid bit, which archive_entry_perm must still report as 02755.
  ASSERT_EQ(::chmod((home + "/tool").c_str(), 02755), 0);
  auto packed = packToString(home, {"tool"});
  ASSERT_TRUE(packed);

  struct archive* a = archive_read_new();
  archive_read_support_format_tar(a);
  archive_read_support_filter_gzip(a);
  ASSERT_EQ(archive_read_open_memory(a, packed->data(), packed->size()), ARCHIVE_OK);
  struct archive_entry* e = nullptr;
  ASSERT_EQ(archive_read_next_header(a, &e), ARCHIVE_OK);
  EXPECT_EQ(archive_entry_perm(e), 02755u);
  EXPECT_EQ(archive_entry_filetype(e), static_cast<mode_t>(AE_IFREG));
  EXPECT_EQ(archive_entry_uid(e), static_cast<la_int64_t>(::getuid()));
  EXPECT_EQ(archive_entry_gid(e), static_cast<la_int64_t>(::getgid()));
  // Leaving out the access and change times is what keeps SameFilesGiveIdenticalBytes stable.
  EXPECT_FALSE(archive_entry_atime_is_set(e));
  EXPECT_FALSE(archive_entry_ctime_is_set(e));
  // The user name is checked only when the uid has a passwd entry, which a container's uid may
  // lack.
  if (struct passwd* pw = ::getpwuid(::getuid())) {
    ASSERT_NE(archive_entry_uname(e), nullptr);
    EXPECT_STREQ(archive_entry_uname(e), pw->pw_name);
  }
  archive_read_free(a);
}

TEST_F(PackTest, SkipsWhatIsNotARegularFileAndFollowsLinksToFiles) {
  writeText(home + "/d/real", "real");
  ASSERT_EQ(::symlink("real", (home + "/d/link").c_str()), 0);
  ASSERT_EQ(::mkfifo((home + "/d/pipe").c_str(), 0644), 0);
  ASSERT_EQ(::symlink("/nonexistent-dir-x", (home + "/d/dangling").c_str()), 0);

  int count = 0;
  // The directory and the named pipe are skipped. The link and the real file both count, giving 2,
  // and the link is stored as a regular file of 4 bytes, the length of "real".
  auto packed = packToString(home, {"d", "d/link", "d/pipe", "d/real"}, &count);
  ASSERT_TRUE(packed) << packed.error().message();
  EXPECT_EQ(count, 2);
  auto entries = entriesOf(*packed);
  ASSERT_EQ(entries.size(), 2u);
  EXPECT_EQ(entries[0].name, "d/link");
  EXPECT_TRUE(entries[0].regular);
  EXPECT_EQ(entries[0].size, 4);

  // A link that leads nowhere is a file that cannot be read.
  auto dangling = packToString(home, {"d/dangling"});
  ASSERT_FALSE(dangling);
  // The stat follows the link, so a dangling one fails as a missing file under the link's own
  // name.
  EXPECT_EQ(dangling.error().message(), "stat " + home + "/d/dangling: no such file or directory");
}

TEST_F(PackTest, NamesAreRelativeToTheBase) {
  writeText(home + "/x/y.json", "{}");
  auto rel = packToString(home, {"x/y.json"});
  auto abs = packToString(home, {home + "/x/y.json"});
  // A base with a trailing slash and a path with .. and . resolve to the same name, so all three
  // archives are byte for byte equal.
  auto dotted = packToString(home + "/", {home + "/x/../x/./y.json"});
  ASSERT_TRUE(rel && abs && dotted);
  EXPECT_EQ(*rel, *abs);
  EXPECT_EQ(*rel, *dotted);
  EXPECT_EQ(entriesOf(*rel)[0].name, "x/y.json");
}

TEST_F(PackTest, RefusesFilesOutsideTheBase) {
  writeText(tmp.path() + "/outside", "secret");
  writeText(home + "/in", "in");
  struct Case {
    std::string base;
    std::string path;
    std::string want;
  } cases[] = {
      {home, tmp.path() + "/outside", "file " + tmp.path() + "/outside escapes base directory"},
      {home, "../outside", "file ../outside escapes base directory"},
      {"relative/base", home + "/in",
       "relativize " + home + "/in: Rel: can't make " + home + "/in relative to relative/base"},
  };
  for (const Case& c : cases) {
    std::string out;
    auto r = Pack(stringSink(out), c.base, {c.path});
    ASSERT_FALSE(r) << c.path;
    EXPECT_EQ(r.error().message(), c.want);
  }
}

TEST_F(PackTest, VanishedFileFailsWithTheFileSystemError) {
  writeText(home + "/a", "a");
  auto r = packToString(home, {"a", "gone.jsonl"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::NotFound));
  EXPECT_EQ(r.error().message(), "stat " + home + "/gone.jsonl: no such file or directory");

  writeText(home + "/locked", "x", 0000);
  // Root is not stopped by mode 0000, so the open failure is checked only for other users.
  if (::geteuid() != 0) {
    auto locked = packToString(home, {"locked"});
    ASSERT_FALSE(locked);
    EXPECT_EQ(locked.error().message(), "open " + home + "/locked: permission denied");
  }
}

TEST_F(PackTest, SinkFailureStopsThePackWithTheSinkError) {
  writeText(home + "/f", std::string(1 << 20, 'q'));
  auto sink = Sink::callback(
      [](std::string_view) -> Status { return fail(ErrorKind::IO, "upload: connection reset"); });
  auto r = Pack(sink, home, {"f"});
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().is(ErrorKind::IO));
  // Only a substring is checked because the sink's message may come back inside more text; the
  // kind must still be IO.
  EXPECT_NE(r.error().message().find("upload: connection reset"), std::string::npos)
      << r.error().message();
}

TEST_F(PackTest, WritesToAFileDescriptor) {
  writeText(home + "/f", "content");
  std::string path = tmp.path() + "/out.tgz";
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  ASSERT_GE(fd, 0);
  auto r = Pack(Sink::fd(fd), home, {"f"});
  ::close(fd);
  ASSERT_TRUE(r);
  auto inMemory = packToString(home, {"f"});
  // Packing to a descriptor and packing to memory give the same bytes.
  EXPECT_EQ(readText(path), *inMemory);
}

// File names are bytes: one that is not UTF-8 still travels and comes back unchanged.
TEST_F(PackTest, NamesThatAreNotUtf8RoundTrip) {
  // The first two names hold lone bytes that are not valid UTF-8 (0xE9, and 0xFF in a directory
  // name); the third is UTF-8.
  std::vector<std::string> names = {"caf\xe9.txt", "d\xff/x", "é.txt"};
  for (auto& n : names) writeText(home + "/" + n, n);
  auto packed = packToString(home, names);
  ASSERT_TRUE(packed) << packed.error().message();
  auto r = UnpackRemap(stringSource(*packed), dest, false);
  ASSERT_TRUE(r) << r.error().message();
  EXPECT_EQ(r->written, 3);
  // quote shows the name's bytes readably when a check fails.
  for (auto& n : names) EXPECT_EQ(readText(dest + "/" + n), n) << quote(n);
}

// Names beyond ASCII are stored as UTF-8 in pax headers, so the common readers list them
// without a complaint whatever their locale.
TEST_F(PackTest, NonAsciiNamesReadCleanlyByTarAndPython) {
  std::vector<std::string> names = {
      ".claude/projects/-home-u-caf-/é.jsonl", "проект/日本語のファイル名.json",
      std::string(120, 'l') + "/" + std::string(60, 'n') + "-long.jsonl",  // needs pax path too
  };
  for (auto& n : names) writeText(home + "/" + n, n);
  auto packed = packToString(home, names);
  ASSERT_TRUE(packed) << packed.error().message();
  std::string path = tmp.path() + "/names.tgz";
  writeText(path, *packed);

  // Under the C locale, tar must also list the non-ASCII names without writing anything to
  // standard error.
  for (std::string lang : {"C", "C.UTF-8"}) {
    auto r = runShell("LC_ALL=" + lang + " LANG=" + lang + " tar -tzvf " + path, tmp.path());
    EXPECT_EQ(r.status, 0) << lang;
    EXPECT_EQ(r.err, "") << lang;
    auto plain = runShell("LC_ALL=" + lang + " tar -tzf " + path, tmp.path());
    // The listing is compared byte for byte only under C.UTF-8.
    if (lang == "C.UTF-8") {
      EXPECT_EQ(plain.out, names[0] + "\n" + names[1] + "\n" + names[2] + "\n");
    }
  }

  std::string script = tmp.path() + "/read.py";
  writeText(script,
            "import sys, tarfile, warnings\n"
            "warnings.simplefilter('error')\n"
            "with tarfile.open(sys.argv[1], 'r:gz', encoding='utf-8', errors='strict') as t:\n"
            "    for m in t.getmembers():\n"
            "        assert m.isreg(), m.name\n"
            "        data = t.extractfile(m).read().decode('utf-8')\n"
            "        assert data == m.name, (data, m.name)\n"
            "        print(m.name)\n");
  auto py = runShell("python3 -W error " + script + " " + path, tmp.path());
  EXPECT_EQ(py.status, 0) << py.err;
  EXPECT_EQ(py.err, "");
  EXPECT_EQ(py.out, names[0] + "\n" + names[1] + "\n" + names[2] + "\n");
}

}  // namespace
}  // namespace kavel::archive

namespace kavel::archive {
namespace {

TEST(PackSubstitutes, EntryKeepsTheListedFilesNameModeAndTimeWithTheSubstitutesContent) {
  fs::TempDir tmp;
  std::string home = tmp.path() + "/home";
  writeText(home + "/.codex/s.jsonl", "original secret text\n", 0640);
  writeText(home + "/plain", "kept", 0644);
  // The substitute lies outside home and has mode 0600, while the listed file has 0640 and an old
  // time.
  writeText(tmp.path() + "/masked", "masked\n", 0600);
  struct timespec ts[2] = {{1600000000, 0}, {1600000000, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (home + "/.codex/s.jsonl").c_str(), ts, 0), 0);

  std::string bytes;
  auto sink = Sink::callback([&](std::string_view c) -> Status {
    bytes.append(c);
    return {};
  });
  auto n = Pack(sink, home, {".codex/s.jsonl", "plain"},
                Substitutes{{".codex/s.jsonl", tmp.path() + "/masked"}});
  ASSERT_TRUE(n) << n.error().message();
  EXPECT_EQ(*n, 2);
  std::string dest = tmp.path() + "/dest";
  ::umask(022);
  ASSERT_TRUE(UnpackRemap(stringSource(bytes), dest, false));
  EXPECT_EQ(readText(dest + "/.codex/s.jsonl"), "masked\n");
  EXPECT_EQ(readText(dest + "/plain"), "kept");
  struct stat st;
  ASSERT_EQ(::stat((dest + "/.codex/s.jsonl").c_str(), &st), 0);
  // Mode and time come from the listed file and content from the substitute, and the original file
  // is left as it was.
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  EXPECT_EQ(st.st_mtim.tv_sec, 1600000000);
  EXPECT_EQ(readText(home + "/.codex/s.jsonl"), "original secret text\n");
}

}  // namespace
}  // namespace kavel::archive
