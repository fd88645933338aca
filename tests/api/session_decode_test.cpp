// The fast decoders of session records and lists must give exactly what the general JSON
// decoder gives, for kavel's own records and for anything else a file or reply may hold.
#include "api/session_decode.h"

#include <gtest/gtest.h>

#include "api/json_codec.h"

namespace kavel::api {
namespace {

api::Session fullRecord() {
  api::Session s;
  s.ID = "0123456789abcdef";
  s.Key = "claude|host1|/home/u/p|sid-1";
  s.Agent = "claude";
  s.SessionID = "sid-1";
  s.Project = "/home/u/p";
  s.ProjectID = "github.com/u/p";
  s.Repo = "github.com/u/p";
  s.Host = "host1";
  s.Title = "plain title";
  s.Base = "home";
  s.Files = 3;
  s.Size = 123456789012;
  s.SHA256 = std::string(64, 'a');
  s.ModTime = *parseRFC3339("2025-01-02T03:04:05.123456789Z");
  s.CreatedAt = *parseRFC3339("2025-01-02T03:04:05Z");
  s.UpdatedAt = *parseRFC3339("2025-02-03T04:05:06.5+02:00");
  return s;
}

// Records as the store writes them decode to what was written, whatever the title holds:
// the writer escapes <, >, &, quotes, control characters and U+2028, and writes other
// non-ASCII text raw.
TEST(DecodeSession, StoredRecordsRoundTrip) {
  const char* titles[] = {
      "",
      "fix <b>bold</b> & \"quoted\" \\ path/to",
      "tabs\tand\nnew lines\r\x01\x1f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xe2\x80\xa9 \x7f",
      "\xef\xbf\xbd replacement and \xf4\x8f\xbf\xbf last code point",
  };
  for (const char* title : titles) {
    api::Session s = fullRecord();
    s.Title = title;
    for (const std::string& text :
         {api::encodeIndented(api::toJson(s)), api::encodeCompact(api::toJson(s))}) {
      api::Session got;
      ASSERT_TRUE(decodeSession(text, got)) << text;
      EXPECT_EQ(got, s) << text;
    }
  }
  // Empty optional fields are left out of the file and come back empty.
  api::Session sparse;
  sparse.ID = "fedcba9876543210";
  api::Session got = fullRecord();
  ASSERT_TRUE(decodeSession(api::encodeIndented(api::toJson(sparse)), got));
  EXPECT_EQ(got, sparse);
}

// Every text is decoded both ways: both accept it or both reject it, and an accepted one
// gives the same record. The cases lie on the edges of the plain form the fast way reads.
TEST(DecodeSession, AgreesWithTheGeneralDecoder) {
  const std::string cases[] = {
      // Shapes the fast way reads itself.
      R"({"id":"a","files":0,"size":999999999999999999})",
      " \t\r\n{ \"id\" : \"a\" , \"title\" : \"x\" } \n",
      R"({"title":"\u0041\u00e9\u20ac\u0000\u001f","id":"a"})",
      R"({"title":"\/\b\f\n\r\t","id":"a"})",
      R"({})",
      R"({"id":"a","mod_time":"2025-01-02T03:04:05-07:30"})",
      // Shapes handed to the general decoder, which accepts them.
      R"({"id":"a","unknown":{"x":[1,2,null]}})",
      R"({"id":"a","title":null,"files":null})",
      R"({"id":"a","title":"first","title":"second"})",
      R"({"id":"a","files":"two","files":2})",
      R"({"id":"a","title":"\ud83d\ude00"})",
      R"({"id":"a","files":-5,"size":-0})",
      R"({"id":"a","files":9223372036854775807})",
      R"({"i\u0064":"a"})",
      R"({"id":"a","created_at":"2025-01-02T03:04:0\u0035Z"})",
      "null",
      "\xef\xbb\xbf{\"id\":\"a\"}",
      // Rejected by both.
      "",
      "   ",
      "{",
      R"({"id":"a",})",
      R"({"id":"a"} {"id":"b"})",
      R"({"id":"a"} x)",
      R"([{"id":"a"}])",
      R"("a")",
      R"({"id":1})",
      R"({"id":"a","files":"2"})",
      R"({"id":"a","files":1.0})",
      R"({"id":"a","files":1e3})",
      R"({"id":"a","files":01})",
      R"({"id":"a","files":+1})",
      R"({"id":"a","files":9223372036854775808})",
      R"({"id":"a","files":true})",
      R"({"id":"a","mod_time":"yesterday"})",
      R"({"id":"a","mod_time":5})",
      R"({"id":"a","title":"\x"})",
      R"({"id":"a","title":"\u12"})",
      R"({"id":"a","title":"\udc00"})",
      R"({"id":"a","title":"\ud800x"})",
      "{\"id\":\"a\",\"title\":\"raw\ttab\"}",
      "{\"id\":\"a\",\"title\":\"\xc0\x80\"}",          // overlong
      "{\"id\":\"a\",\"title\":\"\x80\"}",              // stray continuation byte
      "{\"id\":\"a\",\"title\":\"\xed\xa0\x80\"}",      // encoded surrogate
      "{\"id\":\"a\",\"title\":\"\xf4\x90\x80\x80\"}",  // above U+10FFFF
      "{\"id\":\"a\",\"title\":\"\xe6\x97\"}",          // cut short
      "{\"id\":\"a\",\"title\":\"\xf5\x80\x80\x80\"}",
      "{\"id\":\"a\",\"title\":\"x",
      std::string("{\"id\":\"a\",\"title\":\"nul\0here\"}", 28),
  };
  for (const std::string& text : cases) {
    auto want = api::decode<api::Session>(text);
    api::Session got = fullRecord();
    bool ok = decodeSession(text, got).has_value();
    ASSERT_EQ(ok, want.has_value()) << text;
    if (ok) {
      EXPECT_EQ(got, *want) << text;
    }
  }
}

// A list reply decodes to its records, and any list decodes as the general decoder reads the
// first value of a reply: the same records, or a failure for the same texts.
TEST(DecodeSessionList, AgreesWithTheGeneralDecoderOfAReply) {
  std::vector<Session> many;
  for (int i = 0; i < 300; ++i) {
    Session s = fullRecord();
    s.ID = "id" + std::to_string(i);
    s.Title = i % 2 ? "t\u00e9 <" + std::to_string(i) + ">" : "";
    many.push_back(s);
  }
  auto decoded = decodeSessionList(replyBody(many));
  ASSERT_TRUE(decoded) << decoded.error().message();
  EXPECT_EQ(*decoded, many);

  const std::string cases[] = {
      "[]\n",
      " [ ] ",
      R"([{"id":"a"},{"id":"b","files":2}])",
      R"([{"id":"a"},{"id":"b","unknown":1}])",  // one record the general way: all of it
      R"([{"id":"a"},null])",
      R"([{"id":"a"}] trailing text is not read)",
      R"([{"id":"a"}][{"id":"b"}])",
      R"([{"id":"a"},])",
      R"([{"id":1}])",
      R"({"id":"a"})",
      "[",
      "",
  };
  for (const std::string& text : cases) {
    std::vector<Session> want;
    const bool wantOK = decodeFirstInto(text, want).has_value();
    auto got = decodeSessionList(text);
    ASSERT_EQ(got.has_value(), wantOK) << text;
    if (wantOK) {
      EXPECT_EQ(*got, want) << text;
    }
  }
}

}  // namespace
}  // namespace kavel::api
