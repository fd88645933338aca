#include "search/query.h"

#include <gtest/gtest.h>

#include "search/snippet.h"

namespace kavel::search {
namespace {

TEST(ParseQuery, BuildsQuotedTermsOnly) {
  struct Case {
    std::string text;
    std::string match;
  };
  const std::vector<Case> cases = {
      {"oauth Refresh", R"("oauth"* AND "refresh"*)"},
      {R"("OAuth refresh" token)", R"("oauth refresh" AND "token"*)"},
      {"parse_config", R"("parse config"*)"},
      {"parseConfig", R"("parse config"*)"},
      {"std::vec", R"("std vec"*)"},
      {"Größe", R"("größe"*)"},
      // FTS5 syntax typed by a user is text.
      {"foo* ^bar col:baz", R"("foo"* AND "bar"* AND "col baz"*)"},
      {"AND OR NOT NEAR", R"("and"* AND "or"* AND "not"* AND "near"*)"},
      {"NEAR(alpha beta, 2)", R"("near alpha"* AND "beta"*)"},
      {R"("unbalanced quote)", R"("unbalanced"* AND "quote"*)"},
      {R"(a"b c"d)", R"("b c")"},
      {"(x OR y) - zz", R"("or"* AND "zz"*)"},
      // Terms shorter than two characters are left out.
      {"a bc d", R"("bc"*)"},
  };
  for (const Case& c : cases) {
    auto q = ParseQuery(c.text);
    ASSERT_TRUE(q) << c.text << ": " << q.error().message();
    EXPECT_EQ(q->match, c.match) << c.text;
  }
}

TEST(ParseQuery, RefusesQueriesWithNothingToSearch) {
  for (std::string text : {"", "a", "a b c", "* ^ : ( )", "\"\"", "\" \"", "- _ ."}) {
    auto q = ParseQuery(text);
    ASSERT_FALSE(q) << text;
    EXPECT_TRUE(q.error().is(ErrorKind::Invalid));
  }
  std::string longest(kMaxQueryChars, 'x');
  EXPECT_TRUE(ParseQuery(longest));
  auto tooLong = ParseQuery(longest + "x");
  ASSERT_FALSE(tooLong);
  EXPECT_NE(tooLong.error().message().find("1000"), std::string::npos);
  // Length is counted in characters, not bytes.
  std::string wide;
  for (size_t i = 0; i < kMaxQueryChars; ++i) wide += "é";
  EXPECT_TRUE(ParseQuery(wide));
}

TEST(MatchExpression, DoublesQuotesInsideATerm) {
  EXPECT_EQ(MatchExpression({Term{{"a\"b", "c"}, true}, Term{{"d"}, false}}),
            R"("a""b c"* AND "d")");
}

TEST(Snippet, CutsAroundTheFirstHitAndMarksTerms) {
  auto q = ParseQuery("config refre");
  ASSERT_TRUE(q);
  std::string text =
      std::string(300, 'x') + " then\n\n  parseConfig and refresh() " + std::string(300, 'y');
  Snippet s = MakeSnippet(text, *q);
  EXPECT_LE(s.text.size(), kSnippetChars);
  EXPECT_NE(s.text.find("then parseConfig and refresh()"), std::string::npos) << s.text;
  ASSERT_EQ(s.highlights.size(), 2u);
  size_t at = s.text.find("Config");
  EXPECT_EQ(s.highlights[0], std::make_pair(at, at + 6));  // the matching part of the name
  size_t r = s.text.find("refresh");
  EXPECT_EQ(s.highlights[1], std::make_pair(r, r + 7));
}

TEST(Snippet, CountsCodePointsAndKeepsShortTextsWhole) {
  auto q = ParseQuery("über");
  ASSERT_TRUE(q);
  Snippet s = MakeSnippet("Größe ÜBER alles", *q);
  EXPECT_EQ(s.text, "Größe ÜBER alles");
  ASSERT_EQ(s.highlights.size(), 1u);
  EXPECT_EQ(s.highlights[0], std::make_pair(size_t{6}, size_t{10}));

  // A long text of multi-byte characters is cut at characters, not bytes.
  std::string many;
  for (int i = 0; i < 400; ++i) many += "ü ";
  many += "über";
  s = MakeSnippet(many, *q);
  size_t chars = 0;
  for (unsigned char c : s.text) chars += (c & 0xC0) != 0x80;
  EXPECT_LE(chars, kSnippetChars);
  EXPECT_GT(chars, kSnippetChars - 20);
  ASSERT_EQ(s.highlights.size(), 1u);
  EXPECT_EQ(s.highlights[0].second, chars);  // the hit is the last word
}

}  // namespace
}  // namespace kavel::search
