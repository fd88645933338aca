#include "search/tokenizer.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kavel::search {
namespace {

// Tokens as "text" for a position of its own and "+text" for one sharing the position before.
std::vector<std::string> shown(std::string_view text, TokenMode mode) {
  std::vector<std::string> out;
  for (const Token& t : Tokens(text, mode)) out.push_back((t.colocated ? "+" : "") + t.text);
  return out;
}

TEST(Tokenizer, SplitsWordsAndIdentifiers) {
  struct Case {
    std::string text;
    std::vector<std::string> document;
    std::vector<std::string> query;
  };
  const std::vector<Case> cases = {
      {"Hello, world.", {"hello", "world"}, {"hello", "world"}},
      {"parse_config", {"parse", "+parseconfig", "config"}, {"parse", "config"}},
      {"parseConfig()", {"parse", "+parseconfig", "config"}, {"parse", "config"}},
      {"std::vector<int>", {"std", "+stdvector", "vector", "int"}, {"std", "vector", "int"}},
      {"a.b.c", {"a", "+abc", "b", "c"}, {"a", "b", "c"}},
      {"HTTPServer base64Encode",
       {"http", "+httpserver", "server", "base64", "+base64encode", "encode"},
       {"http", "server", "base64", "encode"}},
      {"OAuth IDs XMLHttpRequest",
       {"oauth", "ids", "xml", "+xmlhttprequest", "http", "request"},
       {"oauth", "ids", "xml", "http", "request"}},
      {"well-known x - y", {"well", "+wellknown", "known", "x", "y"}, {"well", "known", "x", "y"}},
      {"__init__ end. \"quoted\"", {"init", "end", "quoted"}, {"init", "end", "quoted"}},
      {"NEAR(a b) col:x ^y z*",
       {"near", "a", "b", "col", "+colx", "x", "y", "z"},
       {"near", "a", "b", "col", "x", "y", "z"}},
      // Unicode: case folding, final sigma, a decomposed accent inside its word, CJK, dashes.
      {"Größe ÜBER", {"größe", "über"}, {"größe", "über"}},
      {"ΟΔΟΣ οδος", {"οδοσ", "οδοσ"}, {"οδοσ", "οδοσ"}},
      {"cafe\xCC\x81 bar", {"cafe\xCC\x81", "bar"}, {"cafe\xCC\x81", "bar"}},
      {"中文 — ok", {"中文", "ok"}, {"中文", "ok"}},
      // Broken UTF-8 separates words and never ends the text.
      {"ab\xFF\xFE"
       "cd",
       {"ab", "cd"},
       {"ab", "cd"}},
      {"", {}, {}},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(shown(c.text, TokenMode::Document), c.document) << c.text;
    EXPECT_EQ(shown(c.text, TokenMode::Query), c.query) << c.text;
  }
}

TEST(Tokenizer, ReportsByteRangesOfTheInput) {
  auto toks = Tokens("call parseConfig!", TokenMode::Document);
  ASSERT_EQ(toks.size(), 4u);
  EXPECT_EQ(toks[0], (Token{"call", 0, 4, false}));
  EXPECT_EQ(toks[1], (Token{"parse", 5, 10, false}));
  EXPECT_EQ(toks[2], (Token{"parseconfig", 5, 16, true}));
  EXPECT_EQ(toks[3], (Token{"config", 10, 16, false}));
}

TEST(Tokenizer, CutsLongTokensAtACharacter) {
  std::string longWord(100, 'a');
  longWord += "é";
  auto toks = Tokens(longWord, TokenMode::Document);
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].text, std::string(kMaxTokenBytes, 'a'));
  EXPECT_EQ(toks[0].end, longWord.size());

  std::string accents;
  for (int i = 0; i < 40; ++i) accents += "é";  // 2 bytes each: the cut may not split one
  toks = Tokens(accents, TokenMode::Query);
  ASSERT_EQ(toks.size(), 1u);
  EXPECT_EQ(toks[0].text.size(), kMaxTokenBytes);
}

TEST(Tokenizer, StopsWhenTheCallbackSaysSo) {
  int seen = 0;
  int rc = Tokenize("one two three", TokenMode::Document, &seen,
                    [](void* ctx, std::string_view, size_t, size_t, bool) {
                      return ++*static_cast<int*>(ctx) == 2 ? 7 : 0;
                    });
  EXPECT_EQ(rc, 7);
  EXPECT_EQ(seen, 2);
}

}  // namespace
}  // namespace kavel::search
