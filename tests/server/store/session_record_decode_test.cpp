// The start-up decoder of stored session records must give exactly what the general JSON
// decoder gives, for the store's own files and for anything else a metadata file may hold.
#include "server/store/session_record_decode.h"

#include <gtest/gtest.h>

#include "api/json_codec.h"

namespace kavel::server {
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
TEST(DecodeSessionRecord, StoredRecordsRoundTrip) {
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
      ASSERT_TRUE(decodeSessionRecord(text, got)) << text;
      EXPECT_EQ(got, s) << text;
    }
  }
  // Empty optional fields are left out of the file and come back empty.
  api::Session sparse;
  sparse.ID = "fedcba9876543210";
  api::Session got = fullRecord();
  ASSERT_TRUE(decodeSessionRecord(api::encodeIndented(api::toJson(sparse)), got));
  EXPECT_EQ(got, sparse);
}

// Every text is decoded both ways: both accept it or both reject it, and an accepted one
// gives the same record. The cases lie on the edges of the plain form the fast way reads.
TEST(DecodeSessionRecord, AgreesWithTheGeneralDecoder) {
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
    bool ok = decodeSessionRecord(text, got).has_value();
    ASSERT_EQ(ok, want.has_value()) << text;
    if (ok) {
      EXPECT_EQ(got, *want) << text;
    }
  }
}

}  // namespace
}  // namespace kavel::server
