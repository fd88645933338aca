/*
 * Tests the config layer of the agents module: the glob helpers (MatchGlob, GlobPrefix, Excluded)
 * and the unit-name rules (ValidUnitName, UnitDir) as tables, then ConfigRoot::Units over real
 * trees built under a temporary home. The UnitsTest fixture gets Claude's user root through
 * DetectConfigByAgent and turns each unit into "name file" or "name dir", so one vector comparison
 * checks names, kinds and order together. Later tests write an agents file to add a custom agent
 * and check the warnings Units and DetectConfigByAgent give for refused, duplicate or unknown
 * entries. Custom::Config is checked for which user and project patterns it keeps and how it
 * cleans them.
 */
#include "agents/config.h"

#include <gtest/gtest.h>

#include "agents/custom.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::HomeFixture;
using testing::makeDir;
using testing::symlinkTo;
using testing::writeFile;

TEST(MatchGlobTest, Table) {
  struct Case {
    const char* pattern;
    const char* name;
    bool want;
  };
  const Case cases[] = {
      {"skills/**", "skills", true}, {"skills/**", "skills/pdf/SKILL.md", true},
      {"a/*/c", "a/b/c", true},      {"**/x.md", "x.md", true},
      {"**/x.md", "a/b/x.md", true}, {"a/**/c", "a/c", true},
      {"a/**/c", "a/b/d/c", true},   {"a/**/c", "a/b/d", false},
      {"a/*", "a/b/c", false},       {"a/*", "a", false},
      {"a/[", "a/[", false},  // malformed segment never matches
      {"a/[bc]", "a/c", true},       {"a/[^bc]", "a/c", false},
      {"a/\\*", "a/*", true},        {"a/\\*", "a/x", false},
      {"./a//b/", "a/b", true},  // the pattern is cleaned, the name is not
      {"a/?", "a/bb", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(MatchGlob(c.pattern, c.name), c.want) << c.pattern << " vs " << c.name;
  }
}

// Many "**" against a name that almost matches: each way of sharing the name's segments among
// them is tried at most once, so this answers at once instead of after an exponential search.
TEST(MatchGlobTest, ManyDoubleStarsStayQuick) {
  std::string pattern = "a";
  std::string name = "a";
  for (int i = 0; i < 40; ++i) {
    pattern += "/**/x";
    name += "/x/y";
  }
  EXPECT_FALSE(MatchGlob(pattern + "/z", name + "/w"));
  // A trailing "**" takes the last segment "w", so the same shape does match.
  EXPECT_TRUE(MatchGlob(pattern + "/**", name + "/w"));
}

// The prefix is the run of literal segments before the first one with a wildcard, taken after
// cleaning: "a//b/[x]" gives "a/b", and "a/b?/c" stops at "a".
TEST(GlobPrefixTest, Table) {
  EXPECT_EQ(GlobPrefix(".claude/skills/**"), ".claude/skills");
  EXPECT_EQ(GlobPrefix("**/x"), "");
  EXPECT_EQ(GlobPrefix("a/b"), "a/b");
  EXPECT_EQ(GlobPrefix("a/b?/c"), "a");
  EXPECT_EQ(GlobPrefix("a//b/[x]"), "a/b");
}

// A unit name has one to three non-empty segments with no "." or ".." segment, no leading slash
// and no backslash; a colon is kept in "ab:c" while "C:x" is refused.
TEST(ValidUnitNameTest, Table) {
  for (const char* ok : {"skills/pdf", "a/b/c", "CLAUDE.md", "x", "ab:c"}) {
    EXPECT_TRUE(ValidUnitName(ok)) << ok;
  }
  for (const char* bad : {"", "a/b/c/d", "/a", "a//b", "a/./b", "a/", "a\\b", "\\", "..", ".",
                          "C:x", "a/../b", "../a"}) {
    EXPECT_FALSE(ValidUnitName(bad)) << bad;
  }
}

// When the files are just the unit's last segment, bare ("pdf") or with an extension
// ("reviewer.md"), the unit lives in its parent directory; any other list, "x/pdf" or an empty one
// included, gives the unit's own directory below the base.
TEST(UnitDirTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> files;
    const char* want;
  };
  const Case cases[] = {
      {"agents/reviewer", {"reviewer.md"}, "/b/agents"},
      {"CLAUDE.md", {"CLAUDE.md"}, "/b"},
      {"skills/pdf", {"SKILL.md"}, "/b/skills/pdf"},
      {"skills/pdf", {"SKILL.md", "run.sh"}, "/b/skills/pdf"},
      {"skills/pdf", {"pdf"}, "/b/skills"},
      {"skills/pdf", {"x/pdf"}, "/b/skills/pdf"},
      {"skills/pdf", {}, "/b/skills/pdf"},
  };
  for (const auto& c : cases) EXPECT_EQ(UnitDir("/b", c.name, c.files), c.want) << c.name;
}

TEST(ExcludedTest, Table) {
  EXPECT_TRUE(Excluded({"*.env"}, "skills/a/prod.env", "prod.env"));
  EXPECT_TRUE(Excluded({"skills/tmp/**"}, "skills/tmp/x", "x"));
  EXPECT_TRUE(Excluded({"skills/tmp/**"}, "skills/tmp", "tmp"));
  EXPECT_FALSE(Excluded({"skills/tmp/**"}, "skills/tmpx", "tmpx"));
  EXPECT_TRUE(Excluded(DefaultExcludes(), "skills/.git", ".git"));
  EXPECT_TRUE(Excluded(DefaultExcludes(), "settings.local.json", "settings.local.json"));
  EXPECT_FALSE(Excluded(DefaultExcludes(), "skills/pdf", "pdf"));
  EXPECT_FALSE(Excluded({}, "a", "a"));
}

// userRoot asks only for claude with no project, so exactly one root (the user one) is expected;
// names tags each unit with its kind so order and kind are compared at once.
class UnitsTest : public HomeFixture {
 protected:
  ConfigRoot userRoot() {
    auto found = DetectConfigByAgent({"claude"}, home(), "");
    EXPECT_EQ(found.roots.size(), 1u);
    return found.roots.at(0);
  }
  static std::vector<std::string> names(const UnitList& l) {
    std::vector<std::string> out;
    for (const auto& u : l.units) out.push_back(u.Name + (u.IsFile ? " file" : " dir"));
    return out;
  }
};

// notes.txt, the hidden .wip.md and settings.json give no units; the agent file is named without
// its .md, and units come sorted by name.
TEST_F(UnitsTest, ClaudeUserRoot) {
  writeFile(at(".claude/skills/pdf/SKILL.md"), "x");
  writeFile(at(".claude/agents/reviewer.md"), "r");
  writeFile(at(".claude/agents/notes.txt"), "n");
  writeFile(at(".claude/agents/.wip.md"), "w");
  writeFile(at(".claude/CLAUDE.md"), "c");
  writeFile(at(".claude/settings.json"), "{}");
  auto got = userRoot().Units();
  EXPECT_EQ(names(got),
            (std::vector<std::string>{"CLAUDE.md file", "agents/reviewer file", "skills/pdf dir"}));
  EXPECT_TRUE(got.warnings.empty());
  EXPECT_EQ(got.units[1].Path, at(".claude/agents/reviewer.md"));
  EXPECT_EQ(got.units[1].Rel(userRoot()), "agents/reviewer.md");
}

// A link into ~/.kavel/org is skipped silently, a link elsewhere is skipped with a warning, so
// neither becomes a unit.
TEST_F(UnitsTest, SymlinksIntoTheOrgDirectoryAreSilent) {
  writeFile(at(".kavel/org/claude/skills/deploy/SKILL.md"), "o");
  makeDir(at(".claude/skills"));
  symlinkTo(at(".kavel/org/claude/skills/deploy"), at(".claude/skills/deploy"));
  symlinkTo("/etc", at(".claude/skills/etc"));
  auto got = userRoot().Units();
  EXPECT_TRUE(got.units.empty());
  EXPECT_EQ(got.warnings, std::vector<std::string>{"skipping symlink " + at(".claude/skills/etc")});
}

// A subdirectory of commands is one directory unit rather than a unit per file inside it.
TEST_F(UnitsTest, SubdirectoryOfCommandsIsOneUnit) {
  writeFile(at(".claude/commands/team/a.md"), "a");
  writeFile(at(".claude/commands/team/b.md"), "b");
  writeFile(at(".claude/commands/fix.md"), "f");
  auto got = userRoot().Units();
  EXPECT_EQ(names(got), (std::vector<std::string>{"commands/fix file", "commands/team dir"}));
}

// agents/x.md and agents/x/ both name "agents/x"; the directory is kept and the file is skipped
// with a warning naming both paths.
TEST_F(UnitsTest, SameNameTwice) {
  writeFile(at(".claude/agents/x.md"), "file");
  writeFile(at(".claude/agents/x/AGENT.md"), "dir");
  auto got = userRoot().Units();
  ASSERT_EQ(got.units.size(), 1u);
  EXPECT_EQ(got.units[0].Path, at(".claude/agents/x"));
  ASSERT_EQ(got.warnings.size(), 1u);
  EXPECT_EQ(got.warnings[0], "skipping " + at(".claude/agents/x.md") +
                                 ": unit name \"agents/x\" already used by " +
                                 at(".claude/agents/x"));

  // Two include patterns reaching the same file give one unit and no warning.
  ConfigRoot twice{"user", at(".claude"), {"CLAUDE.md", "*.md"}, {}};
  writeFile(at(".claude/CLAUDE.md"), "c");
  auto both = twice.Units();
  EXPECT_EQ(names(both), std::vector<std::string>{"CLAUDE.md file"});
  EXPECT_TRUE(both.warnings.empty());
}

TEST_F(UnitsTest, GeneralPatternsWalkAndNameTooDeepUnits) {
  writeFile(at(".config/tool/rules/a.md"), "a");
  writeFile(at(".config/tool/rules/sub/b.md"), "b");
  writeFile(at(".config/tool/rules/.hidden.md"), "h");
  writeFile(agentsFile(),
            R"([{"name":"tool","sessions":"~/.tool/*.log",
                 "config":{"user":["~/.config/tool/rules/**","~/.tool/*.md"]}}])");
  writeFile(at(".tool/one.md"), "1");
  auto found = DetectConfigByAgent({"tool"}, home(), "");
  ASSERT_EQ(found.roots.size(), 1u);
  EXPECT_EQ(found.roots[0].BaseDir, home());
  auto got = found.roots[0].Units();
  // Each entry of the rules directory is named by four segments: refused.
  EXPECT_EQ(names(got), std::vector<std::string>{".tool/one.md file"});
  EXPECT_EQ(got.warnings,
            (std::vector<std::string>{
                "skipping " + at(".config/tool/rules/a.md") +
                    ": unit name \".config/tool/rules/a\" is not 1-3 clean path segments",
                "skipping " + at(".config/tool/rules/sub") +
                    ": unit name \".config/tool/rules/sub\" is not 1-3 clean path segments"}));
}

TEST_F(UnitsTest, MissingPlainPathAndExcludedWalkEntries) {
  ConfigRoot root{"user", at("cfg"), {"CLAUDE.md", "**/*.md"}, {"drafts/**", "*.env"}};
  writeFile(at("cfg/a.md"), "a");
  writeFile(at("cfg/drafts/b.md"), "b");
  writeFile(at("cfg/x/c.md"), "c");
  auto got = root.Units();
  EXPECT_EQ(names(got), (std::vector<std::string>{"a.md file", "x/c.md file"}));
  EXPECT_TRUE(got.warnings.empty());
}

// "Claude " is trimmed and lowercased to match; a project gives a second root, and names holds one
// entry per root; an empty selection means every agent with a detector, here only claude's user
// root.
TEST_F(UnitsTest, DetectConfigByAgentFiltersAndWarns) {
  auto found = DetectConfigByAgent({"Claude ", "foo"}, home(), "/p");
  ASSERT_EQ(found.roots.size(), 2u);
  EXPECT_EQ(found.names, (std::vector<std::string>{"claude", "claude"}));
  EXPECT_EQ(found.roots[0].Scope, "user");
  EXPECT_EQ(found.roots[1].Scope, "project");
  EXPECT_EQ(found.roots[1].BaseDir, "/p");
  EXPECT_EQ(found.roots[0].Exclude, DefaultExcludes());
  EXPECT_EQ(found.warnings, std::vector<std::string>{"foo: no config detector for this agent"});

  auto all = DetectConfigByAgent({}, home(), "");
  EXPECT_EQ(all.roots.size(), 1u);
  EXPECT_TRUE(all.warnings.empty());
}

TEST_F(UnitsTest, CustomConfigRoots) {
  Custom c("tool", "~/.tool/*.log",
           CustomConfig{{"~/.tool/skills/**", "~/", "~/../x", "~//abs", "~/a/./b/../c"},
                        {".tool/**", "..", "x/../../y"}});
  auto roots = c.Config("/h", "/p");
  ASSERT_EQ(roots.size(), 2u);
  EXPECT_EQ(roots[0], (ConfigRoot{"user", "/h", {".tool/skills/**", "a/c"}, {}}));
  EXPECT_EQ(roots[1], (ConfigRoot{"project", "/p", {".tool/**"}, {}}));
  EXPECT_EQ(c.Config("/h", "").size(), 1u);
  EXPECT_TRUE(Custom("x", "~/s").Config("/h", "/p").empty());

  // A custom agent without a config block is named in the warning.
  writeFile(agentsFile(), R"([{"name":"bare","sessions":"~/b/*"}])");
  auto found = DetectConfigByAgent({"bare"}, home(), "");
  EXPECT_TRUE(found.roots.empty());
  EXPECT_EQ(found.warnings, std::vector<std::string>{"bare: no config detector for this agent"});
}

}  // namespace
}  // namespace kavel::agents
