// Entries that stand for rows of a database rather than files: UnpackRemap hands them to the
// handler, content and all, and writes nothing for them.
#include <gtest/gtest.h>

#include "archive_fixture.h"

namespace kavel::archive {
namespace {

using testing::gzipBytes;
using testing::rawTar;
using testing::readText;
using testing::stringSource;

// Reads a whole Source in small pieces, as an importer would.
std::string drain(const Source& content) {
  std::string out;
  char buf[7];
  for (;;) {
    auto n = content.read(buf, sizeof buf);
    EXPECT_TRUE(n.has_value());
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

TEST(EntryHandler, TakesEntriesAtAndBelowItsPrefixOnly) {
  fs::TempDir dest;
  const std::string big(100000, 'r');
  const std::string bytes = gzipBytes(rawTar({
      {"db/a.jsonl", big},
      {"db", "the database itself"},
      {"db/./b.jsonl", "present"},
      {"dbx/c", "a file"},
      {"db/sub/../d.jsonl", "fails"},
  }));
  std::vector<std::pair<std::string, std::string>> taken;
  UnpackOptions opts;
  opts.handler = EntryHandler{
      "db", [&](const std::string& name, const Source& content) {
        taken.emplace_back(name, drain(content));
        if (name == "db/sub/../d.jsonl") {
          return Result<bool>(std::unexpected(Error(ErrorKind::Invalid, "refused by the handler")));
        }
        return Result<bool>(name != "db/./b.jsonl");
      }};
  auto source = stringSource(bytes);
  auto got = UnpackRemap(source, dest.path(), opts);
  ASSERT_FALSE(got.has_value());
  EXPECT_EQ(got.error().message(), "refused by the handler");
  EXPECT_EQ(taken, (std::vector<std::pair<std::string, std::string>>{
                       {"db/a.jsonl", big},
                       {"db", "the database itself"},
                       {"db/./b.jsonl", "present"},
                       {"db/sub/../d.jsonl", "fails"},
                   }));
  // Nothing of the database was written as a file; the entry beside it was.
  EXPECT_FALSE(fs::exists(paths::join(dest.path(), "db")));
  EXPECT_EQ(readText(paths::join(dest.path(), "dbx/c")), "a file");
}

TEST(EntryHandler, CountsWhatItWroteAndWhatWasThere) {
  fs::TempDir dest;
  const std::string bytes = gzipBytes(rawTar({{"db/new", "1"}, {"db/old", "2"}}));
  UnpackOptions opts;
  opts.handler = EntryHandler{
      "db", [](const std::string& name, const Source&) { return Result<bool>(name == "db/new"); }};
  auto source = stringSource(bytes);
  auto got = UnpackRemap(source, dest.path(), opts);
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->written, 1);
  EXPECT_EQ(got->handled, 2);
  EXPECT_EQ(got->skipped, std::vector<std::string>{"db/old"});
}

}  // namespace
}  // namespace kavel::archive
