// Reading members of JSON-lines records without a document: what counts as a record, and the
// values the detectors pick out of one.
#include "agents/json_members.h"

#include <gtest/gtest.h>

#include <map>

namespace kavel::agents {
namespace {

// The string members of a line's object (a repeated key keeps its last value; "<other>" for
// a value of another kind), or none when the line is not read as a record.
std::optional<std::map<std::string, std::string>> stringsOf(std::string_view line,
                                                            int* restarts = nullptr) {
  std::map<std::string, std::string> out;
  bool ok = forEachMember(
      line,
      [&](std::string_view key, od::value& v) {
        std::optional<std::string_view> s;
        if (!readString(v, s)) return false;
        out[std::string(key)] = s ? std::string(*s) : "<other>";
        return true;
      },
      [&] {
        out.clear();
        if (restarts) ++*restarts;
      });
  if (!ok) return std::nullopt;
  return out;
}

TEST(ForEachMember, WhatIsARecord) {
  using M = std::map<std::string, std::string>;
  struct Case {
    std::string line;
    std::optional<M> want;
  } cases[] = {
      {R"({"a":"x","b":1})", M{{"a", "x"}, {"b", "<other>"}}},
      {" \t{\"a\":\"x\"}\r", M{{"a", "x"}}},
      {"{}", M{}},
      {R"({"a":"1","a":2})", M{{"a", "<other>"}}},
      {R"({"k\u00e9y":"tab\tand \"quote\""})", M{{"k\xC3\xA9y", "tab\tand \"quote\""}}},
      {R"({"a":{"nested":[1,{"deep":true}]},"b":"after"})", M{{"a", "<other>"}, {"b", "after"}}},
      {R"({"a":"x"} {"b":"y"})", std::nullopt},
      {R"({"a":"x"} trailing)", std::nullopt},
      {R"({"a":"x",)", std::nullopt},
      {R"({"a":"unterminated)", std::nullopt},
      {R"({"a":{"b":1})", std::nullopt},
      {R"(["a","b"])", std::nullopt},
      {R"("text")", std::nullopt},
      {"", std::nullopt},
      {"   ", std::nullopt},
      {R"({"a":"bad \x"})", std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(stringsOf(c.line), c.want) << c.line;
  }
}

TEST(ForEachMember, InvalidUTF8IsReadAsReplacementCharacters) {
  int restarts = 0;
  auto got = stringsOf("{\"a\":\"x\xff\xfey\",\"b\":\"ok\"}", &restarts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["a"], "x\xEF\xBF\xBD\xEF\xBF\xBDy");
  EXPECT_EQ((*got)["b"], "ok");
  EXPECT_EQ(restarts, 1);
}

TEST(ForEachMember, RecordsLongerThanTheKeptParserAreRead) {
  std::string big(3 << 20, 'x');
  auto got = stringsOf(R"({"a":")" + big + R"(","b":"end"})");
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ((*got)["a"].size(), big.size());
  EXPECT_EQ((*got)["b"], "end");
  // Views taken from a long record stay valid after the call, as the detectors use them.
  std::string_view kept;
  ASSERT_TRUE(forEachMember(
      R"({"a":")" + big + R"(","b":"still here"})",
      [&](std::string_view key, od::value& v) {
        std::optional<std::string_view> s;
        if (!readString(v, s)) return false;
        if (key == "b" && s) kept = *s;
        return true;
      },
      [] {}));
  EXPECT_EQ(kept, "still here");
  // The thread's own parser still reads small records afterwards.
  EXPECT_EQ(stringsOf(R"({"c":"d"})"), (std::map<std::string, std::string>{{"c", "d"}}));
}

// The content member of a line's object, read as a message content.
std::optional<MessageContent> contentOf(std::string_view line) {
  MessageContent content;
  bool ok = forEachMember(
      line,
      [&](std::string_view key, od::value& v) { return key != "content" || readContent(v, content); },
      [&] { content = MessageContent{}; });
  if (!ok) return std::nullopt;
  return content;
}

TEST(ReadContent, PlainTextAndTitle) {
  struct Case {
    std::string line;
    std::string plain;
    std::string title;
  } cases[] = {
      {R"({"content":"fix it\nplease"})", "fix it\nplease", "fix it"},
      {R"({"content":["str",{"type":"image"},{"text":""},{"text":"from list"}]})", "from list",
       "from list"},
      // The first text is an editor's context block: the title passes over it, the plain
      // text does not.
      {R"({"content":[{"text":"<ide_opened_file>a.cpp</ide_opened_file>"},{"text":"speed it up"}]})",
       "<ide_opened_file>a.cpp</ide_opened_file>", "speed it up"},
      {R"({"content":[{"text":1},{"text":"two","text":3}]})", "", ""},
      {R"({"content":42})", "", ""},
      {R"({"content":null})", "", ""},
      {R"({"other":"x"})", "", ""},
  };
  for (const auto& c : cases) {
    auto got = contentOf(c.line);
    ASSERT_TRUE(got.has_value()) << c.line;
    EXPECT_EQ(got->plainText(), c.plain) << c.line;
    EXPECT_EQ(got->title(), c.title) << c.line;
  }
  EXPECT_FALSE(contentOf(R"({"content":[{"text":"x"},)").has_value());
}

}  // namespace
}  // namespace kavel::agents
