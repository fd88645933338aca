/*
 * Tests DecodeArchive on whole session archives and on the pieces under it. A missing or non-gzip
 * archive is an error. A truncated archive decodes its readable part and still succeeds, and a
 * callback that returns false stops decoding without an error. The plain decoder, used here for
 * agent "mybot", turns text lines and JSON records into messages and cuts long text into pieces of
 * at most 16 KiB. LineReader is driven through piecesOf, a Source that hands out reads of a fixed
 * size.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <memory>

#include "fixture.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "transcript/decoder.h"

namespace kavel::transcript {
namespace {

using testing::decodeFiles;
using testing::decodeSeen;
using testing::Seen;

TEST(DecodeArchive, RoleNames) {
  EXPECT_EQ(RoleName(Role::User), "user");
  EXPECT_EQ(RoleName(Role::Assistant), "assistant");
  EXPECT_EQ(RoleName(Role::Tool), "tool");
  EXPECT_EQ(RoleName(Role::System), "system");
}

TEST(DecodeArchive, MissingOrUnreadableArchiveIsAnError) {
  fs::TempDir dir;
  auto cb = [](Message&&) { return true; };
  // A missing file and bytes that are not gzip both give an error status, unlike the damaged
  // contents in the tests below.
  EXPECT_FALSE(DecodeArchive(paths::join(dir.path(), "none.tar.gz"), "claude", cb).has_value());
  std::string junk = paths::join(dir.path(), "junk.tar.gz");
  ASSERT_TRUE(fs::writeFile(junk, "this is not gzip at all", 0644).has_value());
  EXPECT_FALSE(DecodeArchive(junk, "claude", cb).has_value());
}

TEST(DecodeArchive, TruncatedArchiveDecodesAsFarAsItGoes) {
  fs::TempDir dir;
  std::string line =
      R"({"type":"user","timestamp":"2025-01-01T00:00:00Z","message":{"role":"user","content":"hello"}})"
      "\n";
  std::string big;
  // Enough incompressible-ish text that the archive's tail can be cut off mid-entry.
  for (int i = 0; i < 2000; ++i) {
    big += R"({"type":"assistant","message":{"content":[{"type":"text","text":"reply )" +
           std::to_string(i * 7919 % 100003) + R"("}]}})" + "\n";
  }
  std::string path = testing::packArchive(dir, {{".claude/projects/-p/s.jsonl", line + big}});
  std::string bytes = *fs::readFile(path);
  // The archive is overwritten with its first half. The full count is 2001 (one user line plus
  // 2000 assistant lines), so the callback must see more than one message but not all of them, and
  // the status must still be success.
  ASSERT_TRUE(fs::writeFile(path, bytes.substr(0, bytes.size() / 2), 0644).has_value());
  int64_t n = 0;
  auto st = DecodeArchive(path, "claude", [&](Message&&) {
    ++n;
    return true;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_GT(n, 1);
  EXPECT_LT(n, 2001);
}

TEST(DecodeArchive, StopsWhenTheCallerSaysSo) {
  std::string text;
  for (int i = 0; i < 10; ++i) {
    text += R"({"type":"user","message":{"content":"m)" + std::to_string(i) + "\"}}\n";
  }
  fs::TempDir dir;
  std::string path = testing::packArchive(dir, {{".claude/projects/-p/s.jsonl", text}});
  std::vector<int64_t> got;
  auto st = DecodeArchive(path, "claude", [&](Message&& m) {
    got.push_back(m.Index);
    // The callback returns true after the first and second messages and false after the third. So
    // indexes 0, 1 and 2 arrive, and decoding ends with success.
    return got.size() < 3;
  });
  EXPECT_TRUE(st.has_value());
  EXPECT_EQ(got, (std::vector<int64_t>{0, 1, 2}));
}

TEST(PlainDecoder, TextRecordsAndBinaryFiles) {
  // The two leading text lines become one system message joined by a newline. The heartbeat record
  // gives nothing, "{not json" is kept as text, and the binary file gives no message, making four
  // in all.
  std::string log =
      "started the agent\n"
      "second line\n"
      R"({"role":"user","content":"fix the build","timestamp":"2025-02-03T04:05:06Z"})"
      "\n"
      R"({"role":"assistant","content":[{"type":"text","text":"done"}]})"
      "\n"
      R"({"event":"heartbeat"})"
      "\n"
      "{not json\n";
  std::string binary(
      "\x7f"
      "ELF\0\0\x01\x02",
      8);
  binary += std::string(100, '\0');
  auto msgs = decodeFiles("mybot", {{".mybot/s1.log", log}, {".mybot/blob.bin", binary}});
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(testing::seen(msgs), (std::vector<Seen>{
                                     {"system", "", "started the agent\nsecond line"},
                                     {"user", "", "fix the build"},
                                     {"assistant", "", "done"},
                                     {"system", "", "{not json"},
                                 }));
  EXPECT_EQ(msgs[1].Time, "2025-02-03T04:05:06Z");
  EXPECT_EQ(msgs[0].Time, "");
}

TEST(PlainDecoder, LongTextIsCutIntoPiecesOnCharacterBoundaries) {
  std::string line;
  while (line.size() < 40000) line += "naïve ";
  // "naïve " is 7 bytes in UTF-8, so the loop stops after 5715 repeats at 40005 bytes, which needs
  // at least three pieces of 16384 bytes. Joined back together, the pieces must equal the line
  // without its trailing newline.
  auto msgs = decodeFiles("mybot", {{"notes.txt", line + "\n"}});
  ASSERT_GE(msgs.size(), 3u);
  std::string joined;
  for (const auto& m : msgs) {
    EXPECT_LE(m.Text.size(), 16u * 1024);
    joined += m.Text;
  }
  EXPECT_EQ(joined, line);
}

}  // namespace
}  // namespace kavel::transcript

namespace kavel::transcript {
namespace {

// A source over bytes in memory handed out in pieces of `piece` bytes.
archive::Source piecesOf(const std::string& data, size_t piece) {
  // The lambda is not mutable, so the read position sits behind a shared_ptr whose pointee can
  // still be advanced from the const call operator. data is captured by reference and read on each
  // call.
  auto pos = std::make_shared<size_t>(0);
  return archive::Source::callback([&data, pos, piece](char* buf, size_t cap) -> Result<size_t> {
    // Each read gives no more than cap, piece or the bytes left, so it returns 0 once every byte
    // has been handed out.
    size_t n = std::min({cap, piece, data.size() - *pos});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  });
}

TEST(LineReader, SplitsLinesAndSkipsOverlongOnes) {
  std::string data = "first\r\n\nthird";
  data += "\n" + std::string(LineReader::kMaxLine + 100, 'x') + "\nafter the long one\nlast";
  // The first pass hands the whole text over in one read. The second uses 7-byte reads, so lines
  // and the "\r\n" pair are split across reads.
  for (size_t piece : {size_t(1) << 20, size_t(7)}) {
    if (piece == 7) data.resize(64 * 1024);  // small pieces over a shorter text
    archive::Source src = piecesOf(data, piece);
    LineReader lines(src);
    std::vector<std::string> got;
    std::string_view line;
    while (lines.next(line)) got.emplace_back(line.size() > 100 ? "LONG" : std::string(line));
    if (piece == 7) {
      ASSERT_EQ(got.size(), 4u);
      EXPECT_EQ(got[3], "LONG");  // cut off by the end of the text, still under the bound
    } else {
      // The "\r" before "\n" is not part of "first", the empty line is kept, and the line longer
      // than kMaxLine is left out entirely rather than cut.
      EXPECT_EQ(got,
                (std::vector<std::string>{"first", "", "third", "after the long one", "last"}));
    }
  }
}

}  // namespace
}  // namespace kavel::transcript
