/*
 * Pins the JSON codec of the API records. replyBody gives the compact reply text with a trailing
 * line feed, encodeIndented gives a two-space form, and decode<T> reads a whole text back into a
 * record. The direct encoders encodeCompactSession and encodeCompactBundle must give the general
 * encoder's bytes without that line feed. The fast decoders decodeSession and decodeBundleRecord
 * must read those bytes back to the same record. The tests fix key order, which empty members are
 * left out, the time format, escaping, the replacement of invalid UTF-8, and the wording of decode
 * errors.
 */
#include "api/json_codec.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>

#include "api/bundle_decode.h"
#include "api/session_decode.h"

namespace kavel::api {
namespace {

using namespace std::chrono;

// Adds the nanoseconds after the whole seconds, so at(-1, 1) is one nanosecond after the second
// before the epoch, a time before 1970.
Time at(int64_t unixSeconds, int64_t nanos = 0) {
  return Time(seconds(unixSeconds)) + nanoseconds(nanos);
}

// Sets every member, including the optional project, project_id and repo, and a Size of 5000000000
// that needs more than 32 bits.
Session fullSession() {
  Session s;
  s.ID = "0123456789abcdef";
  s.Key = "claude|host1|/home/u/p|abc";
  s.Agent = "claude";
  s.SessionID = "abc";
  s.Project = "/home/u/p";
  s.ProjectID = "github.com/u/p";
  s.Repo = "github.com/u/p";
  s.Host = "host1";
  s.Title = "Fix the parser";
  s.Base = "home";
  s.Files = 3;
  s.Size = 5000000000;  // beyond 32 bits
  s.SHA256 = std::string(64, 'a');
  s.ModTime = at(1700000000, 500000000);
  s.CreatedAt = at(1700000001);
  s.UpdatedAt = at(1700000002, 123456789);
  return s;
}

// project, project_id, repo and title are left unset and are absent from the output. files, size,
// sha256 and the three times are written even at zero, and a zero time prints as year 1.
TEST(SessionJson, OmitsEmptyOptionalFieldsAndKeepsKeyOrder) {
  Session s;
  s.ID = "0123456789abcdef";
  s.Key = "k";
  s.Agent = "codex";
  s.SessionID = "sid";
  s.Host = "h";
  s.Base = "project";
  EXPECT_EQ(replyBody(s),
            R"({"id":"0123456789abcdef","key":"k","agent":"codex","session_id":"sid","host":"h",)"
            R"("base":"project","files":0,"size":0,"sha256":"","mod_time":"0001-01-01T00:00:00Z",)"
            R"("created_at":"0001-01-01T00:00:00Z","updated_at":"0001-01-01T00:00:00Z"})"
            "\n");
}

TEST(SessionJson, FullRecordRoundTrips) {
  Session s = fullSession();
  std::string body = replyBody(s);
  // When they are set, the optional members sit together in this order, between session_id and
  // host.
  EXPECT_NE(body.find(R"("project":"/home/u/p","project_id":"github.com/u/p","repo":)"),
            std::string::npos);
  auto back = decode<Session>(body);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, s);
}

// Fraction digits stop at the last non-zero one: 500000000 ns prints ".5", 120000000 prints ".12",
// 1 prints ".000000001", and a whole second prints no fraction at all.
TEST(TimeJson, FractionUpToLastNonZeroDigit) {
  struct Case {
    Time t;
    const char* want;
  } cases[] = {
      {at(1700000000), "2023-11-14T22:13:20Z"},
      {at(1700000000, 500000000), "2023-11-14T22:13:20.5Z"},
      {at(1700000000, 120000000), "2023-11-14T22:13:20.12Z"},
      {at(1700000000, 1), "2023-11-14T22:13:20.000000001Z"},
      {kZeroTime, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : cases) {
    // TokenInfo serves as a carrier for the time; its created_at is checked as text and then
    // decoded back to the same instant.
    TokenInfo info{"01234567", "n", false, c.t};
    EXPECT_EQ(toJson(info)["created_at"], c.want);
    auto back = decode<TokenInfo>(replyBody(info));
    ASSERT_TRUE(back);
    EXPECT_EQ(back->CreatedAt, c.t) << c.want;
  }
}

// The embedded TokenInfo's four members are flattened to the top level, followed by "token", so
// nothing is nested.
TEST(TokenJson, CreatedHasExactlyTheFiveKeysAtTopLevel) {
  TokenCreated c{{"deadbeef", "ci", true, at(1700000000)}, "kvl_secret"};
  EXPECT_EQ(replyBody(c),
            R"({"id":"deadbeef","name":"ci","admin":true,"created_at":"2023-11-14T22:13:20Z",)"
            R"("token":"kvl_secret"})"
            "\n");
  auto back = decode<TokenCreated>(replyBody(c));
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);
}

// An empty project is omitted, but empty host and author are still written as "". Empty files and
// skills lists are written as [] rather than null.
TEST(BundleJson, EmptyProjectOmittedAndEmptyListsAreArrays) {
  Bundle b;
  b.Scope = "user";
  b.Agent = "claude";
  b.Name = "skills/x";
  b.Version = 1;
  EXPECT_EQ(replyBody(b),
            R"({"scope":"user","agent":"claude","name":"skills/x","version":1,"parent":0,)"
            R"("host":"","author":"","created":"0001-01-01T00:00:00Z","files":[],"skills":[]})"
            "\n");

  b.Project = "p1";
  b.Files = {{"SKILL.md", std::string(64, 'b'), 12, 420}, {"run.sh", std::string(64, 'c'), 7, 493}};
  b.Skills = {{"SKILL.md", "x", "does x"}};
  auto back = decode<Bundle>(replyBody(b));
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(*back, b);
}

// The direct encoder of a bundle gives the general encoder's bytes for every kind of text
// the fields can hold.
TEST(BundleJson, DirectCompactEncodingMatchesTheGeneralEncoder) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += char(c);
  const std::vector<std::string> texts = {
      "",
      "plain skills/x",
      controls + std::string(1, '\0') + "\x7f",
      "quote \" backslash \\ slash /",
      "<b>a & b</b>",
      "line\u2028para\u2029end \u2027\u202a",
      "caf\u00e9 \u65e5\u672c \U0001F600",
      std::string("bad \xff byte"),
      std::string("cut \xe2\x80"),
  };
  for (const auto& t : texts) {
    Bundle b;
    b.Scope = "project";
    b.Agent = "claude";
    b.Project = t;
    b.Name = "skills/" + t;
    b.Version = 7;
    b.Parent = -2;
    b.Host = t;
    b.Author = t;
    b.Created = at(1767323045, 123456000);
    // Covers sizes beyond 32 bits, the largest 32-bit mode, a negative size, and the text also
    // placed where a digest goes.
    b.Files = {{t, std::string(64, 'b'), 5000000000, 4294967295u}, {"run.sh", t, -1, 0}};
    b.Skills = {{"SKILL.md", t, t}, {t, "", "d"}};
    std::string want = replyBody(b);
    // replyBody ends in a line feed that the direct encoder does not write, so it is dropped
    // before comparing.
    want.pop_back();
    EXPECT_EQ(encodeCompactBundle(b), want) << t;
  }
  Bundle empty;
  std::string want = replyBody(empty);
  want.pop_back();
  EXPECT_EQ(encodeCompactBundle(empty), want);
}
// The direct encoder of a session record gives the general encoder's bytes for every kind of
// text the fields can hold, optional fields present or left out, and every form of time.
TEST(SessionJson, DirectCompactEncodingMatchesTheGeneralEncoder) {
  std::string controls;
  for (int c = 1; c < 0x20; ++c) controls += char(c);
  const std::vector<std::string> texts = {
      "",
      "/home/u/proj",
      controls + std::string(1, '\0') + "\x7f",
      "quote \" backslash \\ slash /",
      "<b>a & b</b>",
      "line\u2028para\u2029end \u2027\u202a",
      "caf\u00e9 \u65e5\u672c \U0001F600",
      std::string("bad \xff byte"),
      std::string("cut \xe2\x80"),
  };
  // Includes the zero time, a whole second, a half second and a time before 1970. Rotating by i
  // gives each of the three time members different forms across the cases.
  const std::vector<Time> times = {kZeroTime, at(1767323045), at(1767323045, 500000000), at(-1, 1)};
  for (size_t i = 0; i < texts.size(); ++i) {
    const std::string& t = texts[i];
    Session s;
    s.ID = "0123456789abcdef";
    s.Key = "claude|h|" + t + "|sid";
    s.Agent = t;
    s.SessionID = t;
    s.Project = t;
    s.ProjectID = t;
    // Odd cases set repo and even ones leave it empty, so both the present and the omitted form
    // are compared. files alternates between -7 and 2^32.
    s.Repo = i % 2 ? t : "";
    s.Host = t;
    s.Title = t;
    s.Base = "home";
    s.Files = i % 2 ? -7 : 4294967296;
    s.Size = i % 2 ? 0 : INT64_MAX;
    s.SHA256 = std::string(64, 'a');
    s.ModTime = times[i % times.size()];
    s.CreatedAt = times[(i + 1) % times.size()];
    s.UpdatedAt = times[(i + 2) % times.size()];
    std::string want = replyBody(s);
    want.pop_back();
    EXPECT_EQ(encodeCompactSession(s), want) << t;
  }
  Session empty;
  std::string want = replyBody(empty);
  want.pop_back();
  EXPECT_EQ(encodeCompactSession(empty), want);
}

// Every record's members, their keys and their order, as all four ways of writing and
// reading them must agree: the general and the direct encoder give these bytes, and the
// general and the fast decoder read them back to the record.
TEST(RecordJson, EveryMemberUnderItsKeyInOrderAndBack) {
  // One literal is checked four ways: against both encoders' output and both decoders' results.
  Session s = fullSession();
  const std::string session =
      R"({"id":"0123456789abcdef","key":"claude|host1|/home/u/p|abc","agent":"claude",)"
      R"("session_id":"abc","project":"/home/u/p","project_id":"github.com/u/p",)"
      R"("repo":"github.com/u/p","host":"host1","title":"Fix the parser","base":"home",)"
      R"("files":3,"size":5000000000,"sha256":")" +
      std::string(64, 'a') +
      R"(","mod_time":"2023-11-14T22:13:20.5Z","created_at":"2023-11-14T22:13:21Z",)"
      R"("updated_at":"2023-11-14T22:13:22.123456789Z"})";
  EXPECT_EQ(replyBody(s), session + "\n");
  EXPECT_EQ(encodeCompactSession(s), session);
  Session backSession;
  ASSERT_TRUE(decodeSession(session, backSession));
  EXPECT_EQ(backSession, s);
  EXPECT_EQ(decode<Session>(session), s);

  Bundle b;
  b.Scope = "project";
  b.Agent = "claude";
  b.Project = "github.com/u/p";
  b.Name = "skills/review";
  b.Version = 12;
  b.Parent = 11;
  b.Host = "host1";
  b.Author = "ann";
  b.Created = at(1767323045, 123456000);
  b.Files = {{"SKILL.md", "ab", 120, 420}, {"run.sh", "cd", 5000000000, 493}};
  b.Skills = {{"SKILL.md", "review", "Reviews a change."}};
  const std::string bundle =
      R"({"scope":"project","agent":"claude","project":"github.com/u/p","name":"skills/review",)"
      R"("version":12,"parent":11,"host":"host1","author":"ann",)"
      R"("created":"2026-01-02T03:04:05.123456Z",)"
      R"("files":[{"path":"SKILL.md","sha256":"ab","size":120,"mode":420},)"
      R"({"path":"run.sh","sha256":"cd","size":5000000000,"mode":493}],)"
      R"("skills":[{"path":"SKILL.md","name":"review","description":"Reviews a change."}]})";
  EXPECT_EQ(replyBody(b), bundle + "\n");
  EXPECT_EQ(encodeCompactBundle(b), bundle);
  Bundle backBundle;
  ASSERT_TRUE(decodeBundleRecord(bundle, backBundle));
  EXPECT_EQ(backBundle, b);
  EXPECT_EQ(decode<Bundle>(bundle), b);
}

// A decoded JSON null becomes an empty list, the same as [].
TEST(ListJson, EmptyListIsAnArrayNeverNull) {
  EXPECT_EQ(replyBody(std::vector<Session>{}), "[]\n");
  EXPECT_EQ(replyBody(BlobCheckReply{}), "{\"missing\":[]}\n");
  auto back = decode<std::vector<Session>>("null");
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->empty());
}

TEST(Encoding, EscapesHtmlCharactersAndLineSeparators) {
  Error e{"<script>a & b</script>\u2028\u2029"};
  EXPECT_EQ(replyBody(e),
            "{\"error\":\"\\u003cscript\\u003ea \\u0026 b\\u003c/script\\u003e\\u2028\\u2029\"}\n");
  // The escaped text decodes back to the original.
  auto back = decode<Error>(replyBody(e));
  ASSERT_TRUE(back);
  EXPECT_EQ(back->Message, e.Message);
}

// The byte 0xff is written as U+FFFD (EF BF BD) and encoding still succeeds.
TEST(Encoding, InvalidUtf8IsReplacedNotFatal) {
  Error e{std::string("bad \xff byte")};
  EXPECT_EQ(replyBody(e), "{\"error\":\"bad \xEF\xBF\xBD byte\"}\n");
}

// Unlike replyBody, no line feed follows the closing brace. The escaping of & still applies in
// this form.
TEST(Encoding, IndentedFormHasTwoSpacesAndNoTrailingNewline) {
  Whoami w{"a&b", true};
  EXPECT_EQ(encodeIndented(toJson(w)), "{\n  \"name\": \"a\\u0026b\",\n  \"admin\": true\n}");
  EXPECT_EQ(encodeIndented(Json::array()), "[]");
}

TEST(Decoding, UnknownKeysIgnoredMissingAndNullLeaveZero) {
  auto s = decode<Session>(
      R"({"id":"x","extra":{"deep":[1,2]},"title":null,"files":2,"mod_time":"2024-01-02T03:04:05+02:00"})");
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ(s->ID, "x");
  EXPECT_EQ(s->Title, "");
  EXPECT_EQ(s->Files, 2);
  EXPECT_EQ(s->Agent, "");
  // 03:04:05+02:00 is 01:04:05 UTC on 2024-01-02, which is 1704153600 + 3845 seconds.
  EXPECT_EQ(s->ModTime, at(1704157445));  // the offset is applied
  EXPECT_EQ(s->CreatedAt, kZeroTime);
}

// Each failure is ErrorKind::Invalid and names the record and key, the offending number, or the
// unparsable time. A mode must fit in an unsigned 32-bit value: -1 and 2^32 fail, and 4294967295
// passes.
TEST(Decoding, WrongTypesFailWithTheFieldNamed) {
  struct Case {
    const char* text;
    const char* wantInMessage;
  } cases[] = {
      {R"({"files":"3"})", "Session.files"},
      {R"({"files":1.5})", "number 1.5"},
      {R"({"id":7})", "Session.id"},
      {R"({"mod_time":"yesterday"})", "parsing time \"yesterday\""},
      {R"([1,2])", "cannot unmarshal array into record Session"},
  };
  for (const auto& c : cases) {
    auto s = decode<Session>(c.text);
    ASSERT_FALSE(s) << c.text;
    EXPECT_TRUE(s.error().is(ErrorKind::Invalid));
    EXPECT_NE(s.error().message().find(c.wantInMessage), std::string::npos)
        << c.text << " → " << s.error().message();
  }
  auto f = decode<BundleFile>(R"({"mode":-1})");
  EXPECT_FALSE(f);
  f = decode<BundleFile>(R"({"mode":4294967296})");
  EXPECT_FALSE(f);
  f = decode<BundleFile>(R"({"mode":4294967295})");
  ASSERT_TRUE(f);
  EXPECT_EQ(f->Mode, 4294967295u);
}

// The parser's own reason is kept in the message, but the library's "[json.exception" prefix is
// stripped.
TEST(Decoding, SyntaxErrorsCarryTheParsersReasonWithoutLibraryTags) {
  for (const char* text : {"", "{", "{\"id\":}", "nul"}) {
    auto s = decode<Session>(text);
    ASSERT_FALSE(s) << text;
    EXPECT_FALSE(s.error().message().empty());
    EXPECT_EQ(s.error().message().find("[json.exception"), std::string::npos)
        << s.error().message();
  }
}

// decodeFirstInto merges into the existing record. Keys missing from the second text keep the
// values from the first, so agent and title survive while key becomes k2. A cut-off object or an
// empty text fails.
TEST(Decoding, FirstValueOnlyAndMergingIntoOneRecord) {
  // Whole-text decoding refuses trailing data; first-value decoding ignores it.
  EXPECT_FALSE(decode<Whoami>(R"({"name":"a"} trailing)"));
  Session s;
  ASSERT_TRUE(decodeFirstInto(R"({"key":"k1","agent":"claude","title":"t"} garbage)", s));
  ASSERT_TRUE(decodeFirstInto(R"({"key":"k2"})", s));
  EXPECT_EQ(s.Key, "k2");
  EXPECT_EQ(s.Agent, "claude");
  EXPECT_EQ(s.Title, "t");
  EXPECT_FALSE(decodeFirstInto(R"({"key":"k3")", s));
  EXPECT_FALSE(decodeFirstInto("", s));
}

// A missing admin leaves the default false. One non-string entry in shas rejects the whole
// request.
TEST(Decoding, RequestBodies) {
  auto req = decode<TokenCreateRequest>(R"({"name":"ci"})");
  ASSERT_TRUE(req);
  EXPECT_EQ(req->Name, "ci");
  EXPECT_FALSE(req->Admin);
  auto check = decode<BlobCheckRequest>(R"({"shas":["a","b"]})");
  ASSERT_TRUE(check);
  EXPECT_EQ(check->Shas, (std::vector<std::string>{"a", "b"}));
  EXPECT_FALSE(decode<BlobCheckRequest>(R"({"shas":["a",1]})"));
}

}  // namespace
}  // namespace kavel::api
