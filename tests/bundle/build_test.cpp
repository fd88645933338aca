/*
 * Tests Build, which turns a unit (a directory or a single file) below a configuration root into a
 * bundle of paths, digests, sizes and modes, together with a map from each digest to one source
 * file. Files it leaves out are reported through the warnings vector. The tests cover default and
 * root-level excludes, the inclusive size limit, symlinks inside and as the unit, and failing
 * single-file units. DiffTest checks Diff, which compares two bundles by path and digest only.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include "bundle/bundle.h"
#include "bundle_fixture.h"

namespace kavel::bundle {
namespace {

using testing::put;

class BuildTest : public ::testing::Test {
 protected:
  std::string base() { return tmp.path() + "/cfg"; }
  agents::ConfigRoot root() {
    return agents::ConfigRoot{
        "user", base(), {"skills/**", "agents/**"}, agents::DefaultExcludes()};
  }
  agents::Unit dirUnit(const std::string& name) {
    // The third field is false for a directory unit; the single-file tests pass true.
    return agents::Unit{name, paths::join(base(), name), false};
  }
  Result<Built> build(const agents::Unit& u) {
    // Cleared first so each call's warnings are checked alone.
    warnings.clear();
    return Build(u, root(), &warnings);
  }
  static std::vector<std::string> pathsOf(const api::Bundle& b) { return Paths(b); }

  fs::TempDir tmp;
  std::vector<std::string> warnings;
};

TEST_F(BuildTest, DirectoryUnit) {
  put(base() + "/skills/pdf/SKILL.md", "skill");
  put(base() + "/skills/pdf/scripts/run.sh", "#!/bin/sh\n", 0700);
  put(base() + "/skills/pdf/copy.md", "skill");
  put(base() + "/skills/pdf/.secret", "s");
  put(base() + "/skills/pdf/prod.env", "e");
  put(base() + "/skills/pdf/.git/config", "g");
  auto b = build(dirUnit("skills/pdf"));
  ASSERT_TRUE(b.has_value()) << b.error().message();
  EXPECT_EQ(b->bundle.Scope, "user");
  EXPECT_EQ(b->bundle.Name, "skills/pdf");
  // Paths come out sorted; .secret, prod.env and everything under .git are left out without any
  // warning.
  EXPECT_EQ(pathsOf(b->bundle),
            (std::vector<std::string>{"SKILL.md", "copy.md", "scripts/run.sh"}));
  EXPECT_EQ(b->bundle.Files[0].SHA256, sha256Hex("skill"));
  EXPECT_EQ(b->bundle.Files[0].Size, 5);
  EXPECT_EQ(b->bundle.Files[0].Mode, 0644u);
  // Files[2] is scripts/run.sh, written 0700 and recorded as 0755; the 0644 files stay 0644.
  EXPECT_EQ(b->bundle.Files[2].Mode, 0755u);
  // Two files of one content: one blob, recorded with the first file met.
  EXPECT_EQ(b->blobs.size(), 2u);
  EXPECT_EQ(b->blobs.at(sha256Hex("skill")), base() + "/skills/pdf/SKILL.md");
  EXPECT_TRUE(warnings.empty());
}

TEST_F(BuildTest, RootExcludesApplyToPathsInsideTheUnit) {
  put(base() + "/skills/pdf/SKILL.md", "skill");
  put(base() + "/skills/pdf/tmp/scratch.md", "x");
  agents::ConfigRoot r = root();
  // A root-level exclude is matched against the path from the root, not from the unit, and still
  // removes tmp/scratch.md.
  r.Exclude.push_back("skills/pdf/tmp/**");
  std::vector<std::string> w;
  auto b = Build(dirUnit("skills/pdf"), r, &w);
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(pathsOf(b->bundle), std::vector<std::string>{"SKILL.md"});
}

TEST_F(BuildTest, SizeLimitIsInclusive) {
  // A file of exactly kMaxFileSize bytes is kept; one byte more is skipped with a warning that
  // names its full path.
  put(base() + "/skills/big/exact.bin", std::string(kMaxFileSize, 'a'));
  put(base() + "/skills/big/over.bin", std::string(kMaxFileSize + 1, 'b'));
  auto b = build(dirUnit("skills/big"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(pathsOf(b->bundle), std::vector<std::string>{"exact.bin"});
  EXPECT_EQ(warnings, std::vector<std::string>{"skipping " + base() +
                                               "/skills/big/over.bin: larger than 5 MB"});
}

TEST_F(BuildTest, LinksInsideAndAsTheUnit) {
  put(base() + "/skills/s/SKILL.md", "s");
  ASSERT_EQ(::symlink("/home/u/.kavel/org/claude/skills/x", (base() + "/skills/s/org").c_str()), 0);
  ASSERT_EQ(::symlink("/etc/passwd", (base() + "/skills/s/pw").c_str()), 0);
  auto b = build(dirUnit("skills/s"));
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(pathsOf(b->bundle), std::vector<std::string>{"SKILL.md"});
  EXPECT_EQ(warnings, std::vector<std::string>{"skipping symlink " + base() + "/skills/s/pw"});

  // When the unit itself is a link, the result is an empty bundle plus a warning, not an error.
  ASSERT_EQ(::symlink((base() + "/skills/s").c_str(), (base() + "/skills/l").c_str()), 0);
  auto linked = build(dirUnit("skills/l"));
  ASSERT_TRUE(linked.has_value());
  EXPECT_TRUE(linked->bundle.Files.empty());
  EXPECT_EQ(warnings, std::vector<std::string>{"skipping symlink " + base() + "/skills/l"});
}

TEST_F(BuildTest, SingleFileUnitAndErrors) {
  put(base() + "/agents/reviewer.md", "review");
  auto b = build(agents::Unit{"agents/reviewer", base() + "/agents/reviewer.md", true});
  ASSERT_TRUE(b.has_value());
  EXPECT_EQ(pathsOf(b->bundle), std::vector<std::string>{"reviewer.md"});

  // A missing single file is a NotFound error rather than an empty bundle.
  auto missing = build(agents::Unit{"agents/none", base() + "/agents/none.md", true});
  ASSERT_FALSE(missing.has_value());
  EXPECT_TRUE(missing.error().is(ErrorKind::NotFound));

  // A FIFO in place of the single file fails with "not a regular file".
  ASSERT_EQ(::mkfifo((base() + "/agents/pipe.md").c_str(), 0644), 0);
  auto pipe = build(agents::Unit{"agents/pipe", base() + "/agents/pipe.md", true});
  ASSERT_FALSE(pipe.has_value());
  EXPECT_EQ(pipe.error().message(), base() + "/agents/pipe.md: not a regular file");

  // A directory unit whose every file is left out is an empty bundle, not an error.
  put(base() + "/skills/empty/.hidden", "h");
  auto empty = build(dirUnit("skills/empty"));
  ASSERT_TRUE(empty.has_value());
  EXPECT_TRUE(empty->bundle.Files.empty());
}

api::Bundle withFiles(std::vector<api::BundleFile> files) {
  api::Bundle b;
  b.Files = std::move(files);
  return b;
}

// Diff(local, server): Added holds paths only in local, Removed those only in server, Changed
// those in both with different digests. Here a is added, d removed and c changed from "3" to "x";
// b differs only in size and mode and is absent from all three.
TEST(DiffTest, ByPathAndDigest) {
  api::Bundle local = withFiles({{"a", "1", 1, 0644}, {"b", "2", 1, 0644}, {"c", "3", 1, 0644}});
  api::Bundle server = withFiles({{"b", "2", 9, 0755}, {"c", "x", 1, 0644}, {"d", "4", 1, 0644}});
  Changes c = Diff(local, server);
  EXPECT_EQ(c.Added, std::vector<std::string>{"a"});
  EXPECT_EQ(c.Changed, std::vector<std::string>{"c"});
  EXPECT_EQ(c.Removed, std::vector<std::string>{"d"});
  EXPECT_FALSE(c.Empty());
  EXPECT_TRUE(Diff(local, local).Empty());
  // Sizes and modes do not count.
  api::Bundle remoded = withFiles({{"a", "1", 7, 0755}, {"b", "2", 1, 0644}, {"c", "3", 1, 0644}});
  EXPECT_TRUE(Diff(local, remoded).Empty());
}

}  // namespace
}  // namespace kavel::bundle
