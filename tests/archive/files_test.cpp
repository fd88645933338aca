/*
 * Checks ForEachFile, which reads a gzip tar stream from a Source and calls back once per regular
 * file with its header and a Source over its content. Directory and symbolic-link entries are not
 * passed on. A file whose content the callback leaves unread is passed over so the next one still
 * comes out right. The callback's false stops the walk without error, its error ends the walk with
 * that error, and input that is not gzip fails.
 */
#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace kavel::archive {
namespace {

using testing::gzipBytes;
using testing::RawEntry;
using testing::rawTar;
using testing::stringSource;

// Reads a content source to its end through a small buffer.
std::string drain(const Source& content) {
  std::string out;
  // Seven bytes do not divide stringSource's 1000-byte pieces, so reads keep straddling the pieces
  // of the incoming stream.
  char buf[7];
  for (;;) {
    auto n = content.read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    // A failed read or a read of zero bytes ends the loop; zero bytes is the end of the content.
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(ForEachFile, GivesRegularFilesWithTheirContentInOrder) {
  std::string big(300000, 'x');
  // The single 'y' at 123456 shows whether content was shifted or taken from the wrong block.
  big[123456] = 'y';
  std::string data = gzipBytes(rawTar({
      {"a/one.txt", "first file"},
      {"a/", "", '5'},
      {"a/link", "", '2', "one.txt"},
      {"b/big.bin", big},
      {"c/skipped-unread.txt", "not read"},
      {"d/last.txt", "last"},
  }));
  std::vector<std::pair<std::string, std::string>> got;
  auto st = ForEachFile(
      stringSource(data), [&](const EntryInfo& info, const Source& content) -> Result<bool> {
        // The c/ entry's content is left unread on purpose, so d/last.txt only comes out as "last"
        // if the walker skips the rest itself.
        got.emplace_back(info.name, info.name.starts_with("c/") ? "" : drain(content));
        return true;
      });
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                     {"a/one.txt", "first file"},
                     {"b/big.bin", big},
                     {"c/skipped-unread.txt", ""},
                     {"d/last.txt", "last"},
                 }));
}

TEST(ForEachFile, StopsEarlyAndPassesErrorsOn) {
  std::string data = gzipBytes(rawTar({{"a", "1"}, {"b", "2"}, {"c", "3"}}));
  int seen = 0;
  auto st = ForEachFile(stringSource(data), [&](const EntryInfo&, const Source&) -> Result<bool> {
    // The first call gives true (seen 1 < 2) and the second gives false, so the walk ends after
    // two files and still succeeds.
    return ++seen < 2;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(seen, 2);

  st = ForEachFile(stringSource(data), [&](const EntryInfo&, const Source&) -> Result<bool> {
    return fail(ErrorKind::Invalid, "no thanks");
  });
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "no thanks");

  std::string notGzip = "plain text";
  EXPECT_FALSE(ForEachFile(stringSource(notGzip), [](const EntryInfo&, const Source&) {
                 return Result<bool>(true);
               }).has_value());
}

}  // namespace
}  // namespace kavel::archive
