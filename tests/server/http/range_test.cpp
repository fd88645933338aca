// Serving a file: byte ranges, conditional requests and dates in header fields.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include "server/http/file_response.h"
#include "server/http/text.h"

namespace kavel::server {
namespace {

using namespace std::chrono;

// Each wanted range is {start, length}: bytes=2-5 on 10 bytes is {2, 4}. An end past the file is
// cut, so 8-100 gives {8, 2}. A suffix counts from the end, so -3 gives {7, 3}, and -30 gives the
// whole file. An empty header yields no ranges rather than an error, and spaces and empty list
// items are skipped.
TEST(HttpRange, ParsesRangesAgainstTheFileSize) {
  struct Case {
    std::string header;
    uint64_t size;
    std::vector<ByteRange> want;
  };
  const std::vector<Case> cases = {
      {"", 10, {}},
      {"bytes=0-0", 10, {{0, 1}}},
      {"bytes=2-5", 10, {{2, 4}}},
      {"bytes=5-", 10, {{5, 5}}},
      {"bytes=8-100", 10, {{8, 2}}},
      {"bytes=-3", 10, {{7, 3}}},
      {"bytes=-30", 10, {{0, 10}}},
      {"bytes= 0-1 , 4-4,, ", 10, {{0, 2}, {4, 1}}},
      // Ranges wholly outside are dropped when another one fits.
      {"bytes=20-30,1-2", 10, {{1, 2}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseRange(c.header, c.size);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
}

// Syntax errors give plain "invalid range". Well-formed ranges that start at or past the end, a
// zero-length suffix, or any range of an empty file give a NotFound error saying they failed to
// overlap.
TEST(HttpRange, RefusesMalformedAndUnsatisfiableRanges) {
  struct Case {
    std::string header;
    uint64_t size;
    bool noOverlap;
  };
  const std::vector<Case> cases = {
      {"items=0-1", 10, false}, {"bytes=1", 10, false},    {"bytes=5-2", 10, false},
      {"bytes=a-b", 10, false}, {"bytes=--1", 10, false},  {"bytes=-", 10, false},
      {"bytes=10-", 10, true},  {"bytes=10-20", 10, true}, {"bytes=-0", 10, true},
      {"bytes=0-", 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    auto got = parseRange(c.header, c.size);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().is(ErrorKind::NotFound), c.noOverlap);
    EXPECT_EQ(got.error().message(),
              c.noOverlap ? "invalid range: failed to overlap" : "invalid range");
  }
}

// Accepted are the fixed form, the obsolete form with a two-digit year and a weekday name, and the
// asctime form with a space-padded day. Another zone name, an impossible date or trailing text is
// refused. Writing drops the fraction, so 37.999 seconds prints as 37.
TEST(HttpDate, ReadsTheThreeFormsAndWritesTheFixedOne) {
  Time want = sys_days(year(1994) / 11 / 6) + hours(8) + minutes(49) + seconds(37);
  for (std::string s : {"Sun, 06 Nov 1994 08:49:37 GMT", "Sunday, 06-Nov-94 08:49:37 GMT",
                        "Sun Nov  6 08:49:37 1994"}) {
    SCOPED_TRACE(s);
    auto t = parseHTTPDate(s);
    ASSERT_TRUE(t);
    EXPECT_EQ(*t, want);
  }
  for (std::string s : {"", "yesterday", "Sun, 06 Nov 1994 08:49:37 UTC",
                        "Sun, 31 Feb 1994 08:49:37 GMT", "Sun, 06 Nov 1994 08:49:37 GMT x"}) {
    EXPECT_FALSE(parseHTTPDate(s)) << s;
  }
  EXPECT_EQ(formatHTTPDate(want + milliseconds(999)), "Sun, 06 Nov 1994 08:49:37 GMT");
}

// Every test serves the same ten-byte file of the digits 0 to 9 with a fixed modification time.
class ServeContentTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name is removed at once; the open descriptor keeps the file readable while the test
    // runs.
    char path[] = "/tmp/kavel-serve-XXXXXX";
    int fd = mkstemp(path);
    ASSERT_GE(fd, 0);
    unlink(path);
    ASSERT_EQ(write(fd, "0123456789", 10), 10);
    file_ = std::make_shared<const fs::File>(fd);
  }

  // The base response carries a Content-Type, so the tests can see whether serveContent keeps it,
  // drops it on 304 or copies it into each multipart part.
  Response serve(std::vector<std::pair<std::string, std::string>> headers,
                 std::string method = "GET") {
    Request req;
    req.method = method;
    for (auto& [k, v] : headers) req.headers.add(k, v);
    Response base;
    base.headers.set("Content-Type", "application/gzip");
    return serveContent(req, base, file_, 10, mod_);
  }

  std::shared_ptr<const fs::File> file_;
  // A fraction of a second that the header dates cannot carry.
  Time mod_ =
      sys_days(year(2025) / 3 / 7) + hours(14) + minutes(5) + seconds(9) + milliseconds(500);
  // The file time as a header shows it, cut to whole seconds, and the seconds on either side of
  // it.
  std::string modText_ = "Fri, 07 Mar 2025 14:05:09 GMT";
  std::string before_ = "Fri, 07 Mar 2025 14:05:08 GMT";
  std::string after_ = "Fri, 07 Mar 2025 14:05:10 GMT";
};

// With no condition and no Range, the body is one file piece covering all 10 bytes.
TEST_F(ServeContentTest, WholeFileWithLastModified) {
  Response r = serve({});
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(r.headers.get("Last-Modified"), modText_);
  EXPECT_EQ(r.headers.get("Accept-Ranges"), "bytes");
  ASSERT_EQ(r.body.size(), 1u);
  EXPECT_EQ(r.body[0].offset, 0u);
  EXPECT_EQ(r.body[0].length, 10u);
}

TEST_F(ServeContentTest, ConditionalRequests) {
  struct Case {
    std::string name;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string method;
    int status;
  };
  // The first case relies on the dropped fraction: mod_ is 14:05:09.5, later than the header's
  // 14:05:09, yet the file counts as not modified. A tag other than * never matches the file, and
  // If-None-Match then decides without looking at the date. If-Match * passes and the earlier
  // If-Unmodified-Since is not applied.
  const std::vector<Case> cases = {
      {"not modified since the same second", {{"If-Modified-Since", modText_}}, "GET", 304},
      {"modified since an earlier second", {{"If-Modified-Since", before_}}, "GET", 200},
      {"not modified, HEAD", {{"If-Modified-Since", after_}}, "HEAD", 304},
      {"unreadable date is ignored", {{"If-Modified-Since", "soon"}}, "GET", 200},
      {"unmodified since a later second", {{"If-Unmodified-Since", after_}}, "GET", 200},
      {"modified after the given second", {{"If-Unmodified-Since", before_}}, "GET", 412},
      {"If-Match with a tag the file lacks", {{"If-Match", "\"abc\""}}, "GET", 412},
      {"If-Match star", {{"If-Match", "*"}, {"If-Unmodified-Since", before_}}, "GET", 200},
      {"If-None-Match star", {{"If-None-Match", "*"}}, "GET", 304},
      {"If-None-Match other tag beats the date",
       {{"If-None-Match", "\"x\""}, {"If-Modified-Since", after_}},
       "GET",
       200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Response r = serve(c.headers, c.method);
    EXPECT_EQ(r.status, c.status);
    // Refusals carry no body; a 304 also loses the base Content-Type but keeps Last-Modified.
    if (c.status == 304 || c.status == 412) {
      EXPECT_TRUE(r.body.empty());
    }
    if (c.status == 304) {
      EXPECT_FALSE(r.headers.has("Content-Type"));
      EXPECT_EQ(r.headers.get("Last-Modified"), modText_);
    }
  }
}

TEST_F(ServeContentTest, RangesAndIfRange) {
  Response one = serve({{"Range", "bytes=2-4"}});
  EXPECT_EQ(one.status, 206);
  // The end in Content-Range is inclusive: bytes 2-4 is offset 2, length 3.
  EXPECT_EQ(one.headers.get("Content-Range"), "bytes 2-4/10");
  ASSERT_EQ(one.body.size(), 1u);
  EXPECT_EQ(one.body[0].offset, 2u);
  EXPECT_EQ(one.body[0].length, 3u);

  // If-Range with the file's own date keeps the range; another date or a tag drops it.
  EXPECT_EQ(serve({{"Range", "bytes=2-4"}, {"If-Range", modText_}}).status, 206);
  EXPECT_EQ(serve({{"Range", "bytes=2-4"}, {"If-Range", before_}}).status, 200);
  EXPECT_EQ(serve({{"Range", "bytes=2-4"}, {"If-Range", "\"tag\""}}).status, 200);

  Response none = serve({{"Range", "bytes=10-"}});
  EXPECT_EQ(none.status, 416);
  EXPECT_EQ(none.headers.get("Content-Range"), "bytes */10");
  EXPECT_EQ(serve({{"Range", "bytes=x"}}).status, 416);

  // Overlapping ranges adding up to more than the file are answered with the file once.
  Response greedy = serve({{"Range", "bytes=0-9,0-9"}});
  // Two copies of 0-9 add up to 20 bytes against a file of 10, so the whole file is sent once as a
  // plain 200.
  EXPECT_EQ(greedy.status, 200);
  EXPECT_EQ(greedy.bodySize(), 10u);
}

// Two ranges make a body of text pieces, for delimiters and part headers, between file pieces. The
// boundary is read back from the Content-Type. Each part repeats the base type with its own
// Content-Range, and the open 8- becomes 8-9.
TEST_F(ServeContentTest, SeveralRangesMakeAMultipartBody) {
  Response r = serve({{"Range", "bytes=0-1,8-"}});
  EXPECT_EQ(r.status, 206);
  std::string ct = r.headers.get("Content-Type");
  ASSERT_TRUE(ct.starts_with("multipart/byteranges; boundary="));
  std::string b = ct.substr(ct.find('=') + 1);
  // Render the pieces with the file's bytes in place.
  std::string text;
  for (const auto& p : r.body) {
    // File pieces are replaced by the matching slice of the known content; text pieces are used as
    // they are.
    text += p.file ? std::string("0123456789").substr(p.offset, p.length) : p.text;
  }
  EXPECT_EQ(text, "--" + b +
                      "\r\nContent-Range: bytes 0-1/10\r\nContent-Type: application/gzip\r\n\r\n01"
                      "\r\n--" +
                      b +
                      "\r\nContent-Range: bytes 8-9/10\r\nContent-Type: application/gzip\r\n\r\n89"
                      "\r\n--" +
                      b + "--\r\n");
}

TEST(HttpText, MediaTypesAndEscapes) {
  // Type and parameter names are lowered, quotes are removed and a trailing semicolon is allowed.
  // An empty subtype, an unclosed quote or a parameter repeated in another case is refused.
  auto mt = parseMediaType("Text/HTML ; Charset=\"utf-8\" ; q=1;");
  ASSERT_TRUE(mt);
  EXPECT_EQ(mt->type, "text/html");
  EXPECT_EQ(mt->params.at("charset"), "utf-8");
  EXPECT_EQ(mt->params.at("q"), "1");
  EXPECT_FALSE(parseMediaType(""));
  EXPECT_FALSE(parseMediaType("text/"));
  EXPECT_FALSE(parseMediaType("a/b; x=\"open"));
  EXPECT_FALSE(parseMediaType("a/b; x=1; X=2"));

  // The flag turns + into a space; %2F and %2f both decode to a slash, and a bad or cut-short
  // escape fails.
  EXPECT_EQ(percentDecode("a%2Fb+c", false).value(), "a/b+c");
  EXPECT_EQ(percentDecode("a%2fb+c", true).value(), "a/b c");
  EXPECT_FALSE(percentDecode("%zz", false));
  EXPECT_FALSE(percentDecode("abc%2", false));

  // A pair that fails to decode is dropped, as is a;b=1. A key without = gets an empty value, and
  // repeated keys are kept in order.
  auto q = parseQuery("agent=claude&q=two+words&x=%ZZ&host&a;b=1&q=second");
  std::vector<std::pair<std::string, std::string>> want = {
      {"agent", "claude"}, {"q", "two words"}, {"host", ""}, {"q", "second"}};
  EXPECT_EQ(q, want);
}

}  // namespace
}  // namespace kavel::server
