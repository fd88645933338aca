// The start-up decoder of stored bundle versions must give exactly what the general JSON
// decoder gives, for the store's own files and for anything else a version file may hold.
#include "api/bundle_decode.h"

#include <gtest/gtest.h>

#include "api/json_codec.h"

namespace kavel::api {
namespace {

Bundle fullRecord() {
  Bundle b;
  b.Scope = "project";
  b.Agent = "claude";
  b.Project = "github.com/u/p";
  b.Name = "skills/review";
  b.Version = 12;
  b.Parent = 11;
  b.Host = "host1";
  b.Author = "ann";
  b.Created = *parseRFC3339("2026-01-02T03:04:05.123456Z");
  b.Files = {{"SKILL.md", std::string(64, 'a'), 120, 420},
             {"scripts/run.sh", std::string(64, 'b'), 5000000000, 493}};
  b.Skills = {{"SKILL.md", "review", "Reviews a change."}};
  return b;
}

// Records as the store writes them decode to what was written, whatever the texts hold.
TEST(DecodeBundleRecord, StoredRecordsRoundTrip) {
  const char* texts[] = {
      "",
      "fix <b>bold</b> & \"quoted\" \\ path/to",
      "tabs\tand\nnew lines\r\x01\x1f",
      "caf\xc3\xa9 \xe6\x97\xa5\xe6\x9c\xac \xf0\x9f\x98\x80 \xe2\x80\xa8 \xe2\x80\xa9 \x7f",
  };
  for (const char* t : texts) {
    Bundle b = fullRecord();
    b.Author = t;
    b.Files[1].Path = t;
    b.Skills[0].Description = t;
    b.Skills.push_back({t, t, ""});
    for (const std::string& text : {encodeIndented(toJson(b)), encodeCompact(toJson(b))}) {
      Bundle got;
      ASSERT_TRUE(decodeBundleRecord(text, got)) << text;
      EXPECT_EQ(got, b) << text;
    }
  }
  // No project, no files, no skills.
  Bundle sparse;
  sparse.Scope = "user";
  sparse.Agent = "codex";
  sparse.Name = "AGENTS.md";
  sparse.Version = 1;
  Bundle got = fullRecord();
  ASSERT_TRUE(decodeBundleRecord(encodeIndented(toJson(sparse)), got));
  EXPECT_EQ(got, sparse);
}

// Every text is decoded both ways: both accept it or both reject it, and an accepted one
// gives the same record. The cases lie on the edges of the plain form the fast way reads.
TEST(DecodeBundleRecord, AgreesWithTheGeneralDecoder) {
  const std::string cases[] = {
      // Shapes the fast way reads itself.
      R"({"scope":"user","version":3,"files":[],"skills":[]})",
      " {\n \"files\" : [ { \"path\" : \"a\" , \"mode\" : 4294967295 } ] ,\n \"version\" : 0 } ",
      R"({"files":[{"path":"a","sha256":"x","size":0,"mode":0},{"path":"b"}]})",
      R"({"skills":[{"path":"SKILL.md","name":"\u0041\u00e9","description":"\/\n"}]})",
      R"({"files":[{}],"skills":[{}]})",
      R"({"created":"2026-01-02T03:04:05+02:00"})",
      R"({})",
      // Shapes handed to the general decoder, which accepts them.
      R"({"files":null,"skills":null,"project":null})",
      R"({"files":[{"path":"a","extra":{"x":[1]}}]})",
      R"({"name":"x","other":[1,2]})",
      R"({"version":1,"version":2})",
      R"({"files":[{"path":"a","path":"b"}]})",
      R"({"skills":[{"name":"a"}],"skills":[]})",
      R"({"version":-3,"parent":-1})",
      R"({"files":[{"size":-1}]})",
      R"({"files":[{"mode":0}],"version":9223372036854775807})",
      R"({"name":"\ud83d\ude00"})",
      "null",
      // Rejected by both.
      "",
      "{",
      R"({"files":[{"path":"a"},]})",
      R"({"files":[{"mode":4294967296}]})",
      R"({"files":[{"mode":-1}]})",
      R"({"files":{"path":"a"}})",
      R"({"files":["a"]})",
      R"({"files":[null]})",
      R"({"skills":[{"name":5}]})",
      R"({"version":1.5})",
      R"({"version":"1"})",
      R"({"created":"soon"})",
      R"({"name":"\udc00"})",
      R"({"files":[]} [])",
      "{\"name\":\"\xc0\x80\"}",
      "{\"name\":\"\xe6\x97\"}",
  };
  for (const std::string& text : cases) {
    auto want = decode<Bundle>(text);
    Bundle got = fullRecord();
    bool ok = decodeBundleRecord(text, got);
    ASSERT_EQ(ok, want.has_value()) << text;
    if (ok) {
      EXPECT_EQ(got, *want) << text;
    }
  }
}

}  // namespace
}  // namespace kavel::api
