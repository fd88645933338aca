/*
 * Table-driven checks of ParseFrontmatter, which takes a name and description from a leading block
 * opened by a --- line and leaves both empty otherwise. The cases fix how markers, quoting, block
 * values, comments, indentation and repeated keys are handled. A second test feeds very long and
 * binary input.
 */
#include "server/store/frontmatter.h"

#include <gtest/gtest.h>

#include <string>

namespace kavel::server {
namespace {

// One row: the input text, and the name and description expected from it.
struct Case {
  const char* what;
  std::string text;
  std::string name;
  std::string description;
};

TEST(ParseFrontmatter, Forms) {
  // The UTF-8 byte-order mark, which must be skipped before the opening marker is recognised.
  const std::string bom = "\xEF\xBB\xBF";
  // Several cases have no closing marker and still parse. Block lines are joined with single
  // spaces and blank lines are dropped, as the literal block case shows, and "|+" is not taken as
  // a block marker, so it stays as the value.
  const Case cases[] = {
      {"plain values", "---\nname: deploy\ndescription: Ships it\n---\nbody\n", "deploy",
       "Ships it"},
      {"byte-order mark and CRLF", bom + "---\r\nname: deploy\r\ndescription: Ships it\r\n---\r\n",
       "deploy", "Ships it"},
      {"no frontmatter", "# deploy\nname: x\n", "", ""},
      {"empty file", "", "", ""},
      {"opening line padded", "  ---  \nname: a\n---\n", "a", ""},
      {"folded block", "---\ndescription: >-\n  first line\n  second line\nname: n\n---\n", "n",
       "first line second line"},
      {"literal block joins the same way", "---\ndescription: |\n  first line\n\n  second line\n",
       "", "first line second line"},
      {"block at the end of the file", "---\ndescription: >\n  only\n", "", "only"},
      {"other block markers are plain", "---\ndescription: |+\n  more\n---\n", "", "|+"},
      {"double quotes removed", "---\nname: \"my skill\"\n---\n", "my skill", ""},
      {"single quotes removed, nothing unescaped", "---\nname: 'a \\n b'\n---\n", "a \\n b", ""},
      {"one quotation mark alone stays", "---\nname: \"\n---\n", "\"", ""},
      {"mismatched quotes stay", "---\nname: \"a'\n---\n", "\"a'", ""},
      {"plain value keeps only its first line", "---\ndescription: one\n  two\n---\n", "", "one"},
      {"hash inside a value is kept", "---\nname: a # not a comment\n---\n", "a # not a comment",
       ""},
      {"comment lines skipped", "---\n# name: hidden\nname: shown\n---\n", "shown", ""},
      {"keys are case-sensitive", "---\nName: x\nDESCRIPTION: y\n---\n", "", ""},
      {"indented name never sets it", "---\nmetadata:\n  name: inner\n---\n", "", ""},
      {"later key wins", "---\nname: a\nname: b\n---\n", "b", ""},
      {"key with spaces around it", "---\n name: x\nname : y\n---\n", "y", ""},
      {"line without colon ignored", "---\njust text\nname: a\n---\n", "a", ""},
      {"value holds a colon", "---\ndescription: a: b\n---\n", "", "a: b"},
      {"lines after the closing marker ignored", "---\nname: a\n---\nname: b\n", "a", ""},
      {"comment ends a block", "---\ndescription: >\n  kept\n# c\n  dropped\n---\n", "", "kept"},
      {"block under another key collects nothing", "---\nother: |\n  name: x\n---\n", "", ""},
      {"empty block empties the field", "---\ndescription: a\ndescription: >\n---\n", "", ""},
      {"tab-indented block lines", "---\ndescription: >\n\tone\n\ttwo\n---\n", "", "one two"},
  };
  for (const auto& c : cases) {
    Frontmatter fm = ParseFrontmatter(c.text);
    EXPECT_EQ(fm.Name, c.name) << c.what;
    EXPECT_EQ(fm.Description, c.description) << c.what;
  }
}

TEST(ParseFrontmatter, LongAndBinaryInput) {
  // One 60 KiB line that is not a marker: no frontmatter, and no trouble.
  EXPECT_EQ(ParseFrontmatter(std::string(60 * 1024, 'x')), Frontmatter{});
  // A 60 KiB description is taken whole.
  std::string big(60 * 1024, 'd');
  EXPECT_EQ(ParseFrontmatter("---\ndescription: " + big + "\n---\n").Description, big);
  // Binary bytes, NULs included, after the marker.
  std::string bin("---\nname: a\0b\n\xff\xfe\x00\x01\n---\n", 23);
  // The name keeps its NUL and ends at the newline, so it compares equal to the three bytes a,
  // NUL, b.
  EXPECT_EQ(ParseFrontmatter(bin).Name, std::string("a\0b", 3));
}

}  // namespace
}  // namespace kavel::server
