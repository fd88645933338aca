#include "platform/table.h"

#include <gtest/gtest.h>

namespace kavel {
namespace {

TEST(Table, AlignsColumnsWithTwoSpacesAndLeavesTheLastOpen) {
  Table t;
  t.row({"AGENT", "SESSION", "TITLE"});
  t.row({"claude", "abc", "a long title"});
  t.row({"codex", "0123456789ab", "-"});
  EXPECT_EQ(t.render(),
            "AGENT   SESSION       TITLE\n"
            "claude  abc           a long title\n"
            "codex   0123456789ab  -\n");
}

TEST(Table, CountsCharactersNotBytes) {
  Table t;
  t.row({"\xc3\xa9t\xc3\xa9", "x"});
  t.row({"ab", "y"});
  EXPECT_EQ(t.render(),
            "\xc3\xa9t\xc3\xa9  x\n"
            "ab   y\n");
}

TEST(Table, RowsOfDifferentLengthFormBlocksLikeTabwriter) {
  // A column block runs over consecutive rows that have a cell there; a short row ends it.
  Table t;
  t.row({"a", "bbbb", "c"});
  t.row({"aaaa", "b"});
  t.row({"a", "b", "c"});
  EXPECT_EQ(t.render(),
            "a     bbbb  c\n"
            "aaaa  b\n"
            "a     b  c\n");
}

TEST(Table, EmptyCellsAndEmptyTable) {
  Table t;
  EXPECT_TRUE(t.empty());
  EXPECT_EQ(t.render(), "");
  t.row({"", "x"});
  t.row({"yy", ""});
  EXPECT_FALSE(t.empty());
  EXPECT_EQ(t.render(), "    x\nyy  \n");
}

}  // namespace
}  // namespace kavel
