#include "platform/text.h"

#include <gtest/gtest.h>

#include "platform/utf8.h"

namespace kavel {
namespace {

TEST(Quote, EscapesQuotesAndUnprintables) {
  struct Case {
    std::string in, want;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"frobnicate", R"("frobnicate")"},
      {"say \"hi\"\\", R"("say \"hi\"\\")"},
      {"a\tb\nc\r\a\b\f\v", R"("a\tb\nc\r\a\b\f\v")"},
      {std::string("\x00\x01\x7f", 3), R"("\x00\x01\x7f")"},
      {"\xff\xfe", R"("\xff\xfe")"},  // invalid UTF-8, byte by byte
      {"\xe2\x82", R"("\xe2\x82")"},  // truncated sequence
      {"\xc0\xaf", R"("\xc0\xaf")"},  // overlong form
      {"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"\xc2\x85", R"("\u0085")"},              // C1 control
      {"\xc2\xa0", R"("\u00a0")"},              // no-break space is not printable
      {"\xe2\x80\xa8", R"("\u2028")"},          // line separator
      {"\xef\xbb\xbf", R"("\ufeff")"},          // byte order mark
      {"\xf3\xa0\x80\x81", R"("\U000e0001")"},  // tag character
  };
  for (const auto& c : cases) EXPECT_EQ(quote(c.in), c.want) << c.in;
}

TEST(Runes, CountTruncateAndPadInCodePoints) {
  const std::string s = "\xc3\xa9t\xc3\xa9";  // "été": 3 code points, 5 bytes
  EXPECT_EQ(runeCount(s), 3u);
  EXPECT_EQ(runeCount("a\xffz"), 3u);  // an invalid byte counts as one
  EXPECT_EQ(truncateRunes(s, 2), "\xc3\xa9t");
  EXPECT_EQ(truncateRunes(s, 3), s);
  EXPECT_EQ(truncateRunes(s, 10), s);
  EXPECT_EQ(truncateRunes(s, 0), "");
  EXPECT_EQ(truncateRunes("\xf0\x9f\x98\x80x", 1), "\xf0\x9f\x98\x80");  // never splits a character
  EXPECT_EQ(padRight(s, 5), s + "  ");
  EXPECT_EQ(padRight("abcdef", 3), "abcdef");
}

TEST(TrimSpace, UnicodeWhiteSpaceAtBothEnds) {
  EXPECT_EQ(trimSpace("  \t a b \n"), "a b");
  EXPECT_EQ(trimSpace("\xc2\xa0x\xe3\x80\x80"), "x");  // no-break and ideographic space
  EXPECT_EQ(trimSpace(" \r\n "), "");
  EXPECT_EQ(trimSpace("\xff "), "\xff");
  EXPECT_EQ(trimSpace("\xe2\x80\x8bx"), "\xe2\x80\x8bx");  // zero-width space is not white space
}

TEST(Split, KeepsEmptyFields) {
  EXPECT_EQ(split("", ','), std::vector<std::string>{""});
  EXPECT_EQ(split(" Claude , codex", ','), (std::vector<std::string>{" Claude ", " codex"}));
  EXPECT_EQ(split("a,,b,", ','), (std::vector<std::string>{"a", "", "b", ""}));
  EXPECT_EQ(join({"a", "", "b"}, ", "), "a, , b");
  EXPECT_EQ(join({}, ","), "");
}

TEST(Utf8, ValidityAndLowerCase) {
  EXPECT_TRUE(validUTF8("plain \xc3\xa9 \xf0\x9f\x98\x80"));
  EXPECT_FALSE(validUTF8("\xed\xa0\x80"));                 // surrogate
  EXPECT_FALSE(validUTF8("\xf4\x90\x80\x80"));             // past U+10FFFF
  EXPECT_EQ(toLower("CoDeX \xc3\x89"), "codex \xc3\x89");  // ASCII only
}

TEST(Utf8, ReplaceInvalidBytes) {
  struct Case {
    const char* name;
    std::string in, want;
  };
  const std::string bad = "\xef\xbf\xbd";  // U+FFFD
  const std::vector<Case> cases = {
      {"valid text kept", "a \xc3\xa9 \xf0\x9f\x98\x80 \xef\xbf\xbd",
       "a \xc3\xa9 \xf0\x9f\x98\x80 " + bad},
      {"each stray byte replaced",
       "a\xff"
       "b\x80",
       "a" + bad + "b" + bad},
      {"truncated sequence at the end", "x\xe2\x82", "x" + bad + bad},
      {"overlong form", "\xc0\xaf", bad + bad},
      {"surrogate", "\xed\xa0\x80", bad + bad + bad},
      {"past U+10FFFF", "\xf4\x90\x80\x80", bad + bad + bad + bad},
  };
  for (const auto& c : cases) EXPECT_EQ(replaceInvalidUTF8(c.in), c.want) << c.name;
}

TEST(Utf8, FoldCase) {
  struct Case {
    const char* name;
    std::string in, keep, asSigma;
  };
  const std::vector<Case> cases = {
      {"ASCII", "ParseConfig_42", "parseconfig_42", "parseconfig_42"},
      {"Latin, Cyrillic", "\xc3\x89T\xc3\x89 \xd0\x9c\xd0\x98\xd0\xa0",
       "\xc3\xa9t\xc3\xa9 \xd0\xbc\xd0\xb8\xd1\x80", "\xc3\xa9t\xc3\xa9 \xd0\xbc\xd0\xb8\xd1\x80"},
      // "οδος Σ": capital sigma lowers to σ; only search folds the final ς to σ as well.
      {"final sigma", "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xce\xa3",
       "\xce\xbf\xce\xb4\xce\xbf\xcf\x82 \xcf\x83", "\xce\xbf\xce\xb4\xce\xbf\xcf\x83 \xcf\x83"},
      {"invalid bytes copied",
       "A\xff\xc3"
       "B",
       "a\xff\xc3"
       "b",
       "a\xff\xc3"
       "b"},
  };
  if (utf8CTypeLocale() == locale_t(0)) GTEST_SKIP() << "no C.UTF-8 locale";
  for (const auto& c : cases) {
    EXPECT_EQ(foldCase(c.in), c.keep) << c.name;
    EXPECT_EQ(foldCase(c.in, FinalSigma::AsSigma), c.asSigma) << c.name;
  }
}

}  // namespace
}  // namespace kavel
