// The shared operations of discovery: JSON-lines heads, titles, munging, hashes, file walks.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/scan.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::HomeFixture;
using testing::writeFile;

class ScanJSONLinesTest : public HomeFixture {
 protected:
  // The "n" member of every object the scan hands to the visitor.
  std::vector<int> scan(const std::string& content, int limit = kHeadLines) {
    std::string path = at("t.jsonl");
    writeFile(path, content);
    std::vector<int> seen;
    auto st = scanJSONLines(path, limit, [&](const nlohmann::json& o) {
      seen.push_back(o.value("n", -1));
      return true;
    });
    EXPECT_TRUE(st.has_value());
    return seen;
  }
};

TEST_F(ScanJSONLinesTest, StopsAtTheLineLimitCountingEveryLine) {
  std::string content;
  for (int i = 0; i < 150; ++i) content += fmt::format("{{\"n\":{}}}\n", i);
  auto seen = scan(content);
  ASSERT_EQ(seen.size(), 100u);
  EXPECT_EQ(seen.back(), 99);

  // Blank and invalid lines count toward the limit too.
  EXPECT_EQ(scan("\n\nnot json\n{\"n\":1}\n", 3), std::vector<int>{});
  EXPECT_EQ(scan("\n\nnot json\n{\"n\":1}\n", 4), std::vector<int>{1});
}

TEST_F(ScanJSONLinesTest, SkipsWhatIsNotOneObject) {
  std::string content =
      "[1,2]\n"
      "42\n"
      "\"text\"\n"
      "{\"n\":1} {\"n\":9}\n"  // two values on one line
      "   {\"n\":2}  \r\n"     // surrounding white space and CRLF
      "{\"n\":3,\"x\":\n"      // cut short
      "{\"n\":4}";             // last line without a line feed
  EXPECT_EQ(scan(content), (std::vector<int>{2, 4}));
}

TEST_F(ScanJSONLinesTest, HalfWrittenLastLineIsSkipped) {
  EXPECT_EQ(scan("{\"n\":1}\n{\"n\":2,\"messa"), std::vector<int>{1});
}

TEST_F(ScanJSONLinesTest, InvalidUTF8InsideTextsDoesNotLoseTheRecord) {
  std::string path = at("t.jsonl");
  writeFile(path,
            "{\"n\":1,\"s\":\"a\xff\xfe"
            "b\"}\n");
  std::string s;
  ASSERT_TRUE(scanJSONLines(path, 10, [&](const nlohmann::json& o) {
                s = o.value("s", "");
                return true;
              }).has_value());
  EXPECT_EQ(s,
            "a\xEF\xBF\xBD\xEF\xBF\xBD"
            "b");
}

TEST_F(ScanJSONLinesTest, VisitorStopsTheScan) {
  std::string path = at("t.jsonl");
  writeFile(path, "{\"n\":1}\n{\"n\":2}\n{\"n\":3}\n");
  int calls = 0;
  ASSERT_TRUE(
      scanJSONLines(path, 100, [&](const nlohmann::json&) { return ++calls < 2; }).has_value());
  EXPECT_EQ(calls, 2);
}

TEST_F(ScanJSONLinesTest, LinesLongerThanTheFirstBufferAreRead) {
  // A line of 1 MiB makes the buffer grow past its starting size. Leading white space keeps
  // the parse cheap; the line must still be held whole.
  std::string pad(1 << 20, ' ');
  auto seen = scan(pad + "{\"n\":1}\n{\"n\":2}\n");
  EXPECT_EQ(seen, (std::vector<int>{1, 2}));
}

TEST_F(ScanJSONLinesTest, OverlongLineEndsTheScanQuietly) {
  std::string content = "{\"n\":1}\n{\"n\":2,\"pad\":\"";
  content.reserve(41u << 20);
  content.append(40u << 20, 'x');
  content += "\"}\n{\"n\":3}\n";
  EXPECT_EQ(scan(content), std::vector<int>{1});
}

TEST_F(ScanJSONLinesTest, LineThatJustFitsTheMaximumIsRead) {
  // The line and its line feed fill the largest buffer exactly. Leading white space keeps
  // the parse cheap; the line must still be held whole.
  std::string object = "{\"n\":1}";
  std::string content;
  content.reserve(kLineBufferMax + 16);
  content.append(kLineBufferMax - object.size() - 1, ' ');
  content.append(object).append("\n{\"n\":2}\n");
  EXPECT_EQ(scan(content), (std::vector<int>{1, 2}));
}

TEST_F(ScanJSONLinesTest, OpenFailureIsTheOnlyError) {
  auto st = scanJSONLines(at("missing.jsonl"), 10, [](const nlohmann::json&) { return true; });
  ASSERT_FALSE(st.has_value());
  EXPECT_TRUE(st.error().is(ErrorKind::NotFound));

  // An empty file is not an error.
  EXPECT_EQ(scan(""), std::vector<int>{});
}

TEST_F(ScanJSONLinesTest, PipeInPlaceOfATranscriptDoesNotBlock) {
  testing::makeDir(home());
  ASSERT_EQ(::mkfifo(at("p.jsonl").c_str(), 0644), 0);
  int calls = 0;
  EXPECT_TRUE(
      scanJSONLines(at("p.jsonl"), 10, [&](const nlohmann::json&) { return ++calls; }).has_value());
  EXPECT_EQ(calls, 0);
}

class ReadRegularFileTest : public HomeFixture {};

TEST_F(ReadRegularFileTest, RefusesOtherKindsAndOversizedFiles) {
  writeFile(at("f"), "12345");
  EXPECT_EQ(readRegularFile(at("f"), 5).value_or("?"), "12345");
  EXPECT_TRUE(readRegularFile(at("f"), 4).error().is(ErrorKind::TooLarge));
  writeFile(at("empty"), "");
  EXPECT_EQ(readRegularFile(at("empty"), 5).value_or("?"), "");
  ASSERT_EQ(::mkfifo(at("pipe").c_str(), 0644), 0);
  EXPECT_FALSE(readRegularFile(at("pipe"), 5).has_value());
  EXPECT_FALSE(readRegularFile(home(), 5).has_value());
  EXPECT_TRUE(readRegularFile(at("missing"), 5).error().is(ErrorKind::NotFound));
}

TEST(CleanTitle, Cases) {
  std::string hundred(100, 'a');
  std::string eighty(80, 'b');
  std::string wide;  // 81 three-byte characters
  for (int i = 0; i < 81; ++i) wide += "\xE2\x82\xAC";
  std::string wideCut;
  for (int i = 0; i < 79; ++i) wideCut += "\xE2\x82\xAC";

  struct Case {
    std::string in, want;
  } cases[] = {
      {"  hello  ", "hello"},
      {"", ""},
      {" \n\t ", ""},
      {"  <command-name>/clear</command-name>", ""},
      {"Caveat: the messages below were generated", ""},
      {"caveat: lower case is a real prompt", "caveat: lower case is a real prompt"},
      {"first line\nsecond line", "first line"},
      {"first\r\nsecond", "first"},
      {"ends in spaces   \nnext", "ends in spaces   "},
      {hundred, std::string(79, 'a') + "\xE2\x80\xA6"},
      {eighty, eighty},
      {wide, wideCut + "\xE2\x80\xA6"},
  };
  for (const auto& c : cases) EXPECT_EQ(cleanTitle(c.in), c.want) << c.in;
}

// Claude Code munges the JavaScript string of the path: a UTF-16 code unit at a time.
TEST(MungeClaudePath, ReplacesEveryCodeUnitButLettersAndDigits) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"/home/u/my.app", "-home-u-my-app"},
      {"/a_b/c", "-a-b-c"},
      {"/home/user/my_project", "-home-user-my-project"},
      {"/tmp/pmxenc/dot.v1.2", "-tmp-pmxenc-dot-v1-2"},
      {"/home/u/caf\xC3\xA9", "-home-u-caf-"},   // a two-byte letter is one unit
      {"/tmp/\xE6\x97\xA5x", "-tmp--x"},         // so is a three-byte one
      {"/tmp/x\xF0\x9F\x8E\x89y", "-tmp-x--y"},  // beyond U+FFFF: two units
      {"/x/\xff\xfe", "-x---"},                  // each invalid byte is a U+FFFD
      {"/x/\xE2\x82", "-x--"},                   // and so is a cut sequence, whole
      {"ABCxyz019", "ABCxyz019"},
      {"/Users/edu/" + std::string(189, 'b'), "-Users-edu-" + std::string(189, 'b')},  // 200
  };
  for (const auto& c : cases) EXPECT_EQ(MungeClaudePath(c.in), c.want) << c.in;
}

// Names past 200 characters as Claude Code's own functions give them: the first 200, "-" and
// the base-36 magnitude of the path's 32-bit string hash.
TEST(MungeClaudePath, CutsLongNamesAndAppendsTheHashOfThePath) {
  std::string japanese;
  for (int i = 0; i < 12; ++i) {
    japanese += "日本語のとても長いフォルダ名/";
  }
  struct Case {
    std::string in, want;
  } cases[] = {
      // Two paths with one 200-character prefix, told apart by the hash alone.
      {"/Users/edu/" + std::string(199, 'b'), "-Users-edu-" + std::string(189, 'b') + "-rd488d"},
      {"/Users/edu/" + std::string(200, 'b'), "-Users-edu-" + std::string(189, 'b') + "-42pkkv"},
      {"/Users/edu/Library/CloudStorage/Dropbox/" + japanese + "work",
       "-Users-edu-Library-CloudStorage-Dropbox" + std::string(161, '-') + "-mtdr4m"},
      // A character beyond U+FFFF takes two of the 200.
      {"/Users/edu/\xF0\x9F\x98\x80" + std::string(200, 'c'),
       "-Users-edu---" + std::string(187, 'c') + "-lx6sfi"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MungeClaudePath(c.in), c.want) << c.in;
    EXPECT_EQ(MungeClaudePathWhole(c.in).substr(0, 200), c.want.substr(0, 200));
    EXPECT_GT(MungeClaudePathWhole(c.in).size(), 200u);
  }
}

TEST(ProjectHashes, AreThePlainDigestsOfThePath) {
  EXPECT_EQ(GeminiProjectHash("/home/u/app"),
            "2bf7c3a66bb612328fc2e5547e4b0a1406e703635b3cb0184e96b5db1425cd84");
  EXPECT_EQ(CursorProjectHash("/home/u/app"), "e8fe62499352db84ffbb31a6ce9eda68");
  EXPECT_NE(GeminiProjectHash("/home/u/app"), GeminiProjectHash("/home/u/app/"));
  EXPECT_NE(CursorProjectHash("/home/u/app"), CursorProjectHash("/home/u/app/"));
}

TEST(FindUUID, LeftmostMatchAnywhereInTheName) {
  EXPECT_EQ(findUUID("log-0f8fad5b-d9cb-469f-a165-70867728950e.jsonl"),
            "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(findUUID("rollout-2025-0F8FAD5B-D9CB-469F-A165-70867728950E-"
                     "11111111-2222-3333-4444-555555555555.jsonl"),
            "0F8FAD5B-D9CB-469F-A165-70867728950E");
  EXPECT_EQ(findUUID("0f8fad5b-d9cb-469f-a165-70867728950"), "");   // one digit short
  EXPECT_EQ(findUUID("0f8fad5b-d9cb-469f-a165_70867728950e"), "");  // wrong separator
  EXPECT_EQ(findUUID("notes"), "");
}

TEST(ValidAgentName, Cases) {
  for (std::string ok : {"1x", "a", "my-agent", "a-", "0"}) EXPECT_TRUE(validAgentName(ok)) << ok;
  for (std::string bad : {"", "Foo", "-x", "a_b", "a b", "a\n", "\xC3\xA9"}) {
    EXPECT_FALSE(validAgentName(bad)) << bad;
  }
}

TEST(FindPlaceholder, KnowsOnlyTheFourNames) {
  auto m = findPlaceholder("~/.x/{other}/{md5}/{munged}");
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, Placeholder::Md5);
  EXPECT_EQ(m->pos, 13u);
  EXPECT_EQ(m->len, 5u);
  m = findPlaceholder("~/.x/{other}/{md5}/{munged}", m->pos + m->len);
  ASSERT_TRUE(m.has_value());
  EXPECT_EQ(m->kind, Placeholder::Munged);
  EXPECT_FALSE(findPlaceholder("{SHA256} {sha1} {basename").has_value());
  EXPECT_EQ(findPlaceholder("{{basename}}")->kind, Placeholder::Basename);
}

class FileWalkTest : public HomeFixture {};

TEST_F(FileWalkTest, RegularFilesUnderSkipsLinksAndOtherKinds) {
  std::string root = at("r");
  writeFile(root + "/b/z.txt", "z");
  writeFile(root + "/a.txt", "a");
  writeFile(root + "/b/a/y.txt", "y");
  testing::makeDir(root + "/empty");
  testing::symlinkTo(root + "/a.txt", root + "/link-to-file");
  testing::symlinkTo(root + "/b", root + "/link-to-dir");
  testing::symlinkTo(root, root + "/b/loop");  // a cycle through a link is never followed
  ASSERT_EQ(::mkfifo((root + "/pipe").c_str(), 0644), 0);

  EXPECT_EQ(regularFilesUnder(root),
            (std::vector<std::string>{root + "/a.txt", root + "/b/a/y.txt", root + "/b/z.txt"}));
  EXPECT_EQ(regularFilesUnder(at("missing")), std::vector<std::string>{});
  // A link given as the root is not followed either.
  EXPECT_EQ(regularFilesUnder(root + "/link-to-dir"), std::vector<std::string>{});
}

TEST_F(FileWalkTest, NewestMtimeFollowsLinksAndIgnoresFailures) {
  writeFile(at("old"), "");
  writeFile(at("new"), "");
  testing::setMtime(at("old"), 1000);
  testing::setMtime(at("new"), 2000);
  testing::symlinkTo(at("new"), at("link"));
  EXPECT_EQ(newestMtime({at("old"), at("missing")}), testing::unixTime(1000));
  EXPECT_EQ(newestMtime({at("old"), at("link")}), testing::unixTime(2000));
  EXPECT_EQ(newestMtime({at("missing")}), kZeroTime);
  EXPECT_EQ(newestMtime({}), kZeroTime);
}

TEST(LocalSessionKey, JoinsWithBarsAndADashForNoProject) {
  LocalSession s;
  s.Agent = "claude";
  s.SessionID = "1234";
  s.Project = "/home/u/app";
  EXPECT_EQ(s.Key("ws1"), "claude|ws1|/home/u/app|1234");
  s.Project.clear();
  EXPECT_EQ(s.Key("ws1"), "claude|ws1|-|1234");
}

}  // namespace
}  // namespace kavel::agents
