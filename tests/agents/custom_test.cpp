// Custom agents: loading agents.json with its exact warnings, and the Custom detector's
// pattern expansion and session ids.
#include "agents/custom.h"

#include <gtest/gtest.h>

#include "agents/scan.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::ScopedEnv;
using testing::writeFile;

// load writes the given JSON to agentsFile() and loads custom agents; names keeps the accepted
// agents in load order.
class LoadCustomTest : public testing::HomeFixture {
 protected:
  CustomLoad load(std::string_view json) {
    writeFile(agentsFile(), json);
    return LoadCustom();
  }
  static std::vector<std::string> names(const CustomLoad& l) {
    std::vector<std::string> out;
    for (const auto& c : l.agents) out.push_back(c.AgentName);
    return out;
  }
};

// With no agents file at all, loading gives neither agents nor warnings.
TEST_F(LoadCustomTest, MissingFileIsNothing) {
  auto l = LoadCustom();
  EXPECT_TRUE(l.agents.empty());
  EXPECT_TRUE(l.warnings.empty());
}

// A top-level object, truncated JSON, a numeric name, a non-object element or a string where a
// list of config patterns belongs each fail the whole file as one parse warning; a directory in
// the file's place gives a warning that is not a parse one.
TEST_F(LoadCustomTest, UnreadableOrMalformedFileIsOneWarning) {
  auto l = load(R"({"name":"x","sessions":"~/x/*"})");
  EXPECT_TRUE(l.agents.empty());
  ASSERT_EQ(l.warnings.size(), 1u);
  EXPECT_TRUE(l.warnings[0].starts_with("custom agents: parse " + agentsFile() + ": "))
      << l.warnings[0];

  for (std::string_view bad :
       {"[{\"name\":", "[{\"name\":3,\"sessions\":\"x\"}]", "[1]",
        "[{\"name\":\"x\",\"sessions\":\"x\",\"config\":{\"user\":\"~/a\"}}]"}) {
    l = load(bad);
    EXPECT_TRUE(l.agents.empty()) << bad;
    ASSERT_EQ(l.warnings.size(), 1u) << bad;
    EXPECT_TRUE(l.warnings[0].starts_with("custom agents: parse ")) << l.warnings[0];
  }

  ASSERT_TRUE(fs::removeFile(agentsFile()));
  testing::makeDir(agentsFile());  // a directory cannot be read as the file
  l = LoadCustom();
  ASSERT_EQ(l.warnings.size(), 1u);
  EXPECT_TRUE(l.warnings[0].starts_with("custom agents: ")) << l.warnings[0];
  EXPECT_FALSE(l.warnings[0].starts_with("custom agents: parse")) << l.warnings[0];
}

// Checks run per entry: name format (digits may lead, a dash may not), then built-in names, then
// config patterns, then duplicates; the second "1x" is reported for its config, not as a
// duplicate, and only name-format warnings carry the entry index, as the null entry 13 with name
// "" shows.
TEST_F(LoadCustomTest, EntryChecksInOrder) {
  auto l = load(R"([
    {"name":"Foo","sessions":"~/f/*"},
    {"name":"1x","sessions":"~/one/*"},
    {"name":"-x","sessions":"~/x/*"},
    {"name":"a_b","sessions":"~/x/*"},
    {"name":"claude","sessions":"~/c/*"},
    {"name":"1x","sessions":"~/again/*","config":{"user":["skills/**"]}},
    {"name":"1x","sessions":"~/again/*"},
    {"name":"nosessions"},
    {"name":"abs","sessions":"/var/log/*"},
    {"name":"projcfg","sessions":"x","config":{"project":["~/x"]}},
    {"name":"dots","sessions":"x","config":{"user":["~/a/../b"]}},
    {"name":"slash","sessions":"x","config":{"project":["/etc"]}},
    {"name":"ok-cfg","sessions":"x","config":{"user":["~/a/**"],"project":[".a/**"]}},
    null
  ])");
  EXPECT_EQ(names(l), (std::vector<std::string>{"1x", "ok-cfg"}));
  EXPECT_EQ(
      l.warnings,
      (std::vector<std::string>{
          R"(custom agents: entry 0: name "Foo" must be lowercase letters, digits and dashes)",
          R"(custom agents: entry 2: name "-x" must be lowercase letters, digits and dashes)",
          R"(custom agents: entry 3: name "a_b" must be lowercase letters, digits and dashes)",
          R"(custom agents: "claude" overrides a built-in agent name; entry skipped)",
          R"(custom agents: "1x": config: user pattern "skills/**" must start with ~/)",
          R"(custom agents: duplicate name "1x"; entry skipped)",
          R"(custom agents: "nosessions": sessions pattern is required)",
          R"(custom agents: "abs": sessions must start with ~/ or be a project-relative path)",
          R"(custom agents: "projcfg": config: project pattern "~/x" must be project-relative)",
          R"(custom agents: "dots": config: pattern "~/a/../b" must not contain ..)",
          R"(custom agents: "slash": config: project pattern "/etc" must be project-relative)",
          R"(custom agents: entry 13: name "" must be lowercase letters, digits and dashes)",
      }));
  ASSERT_TRUE(l.agents[1].ConfigSpec.has_value());
  EXPECT_EQ(l.agents[1].ConfigSpec->User, std::vector<std::string>{"~/a/**"});
  EXPECT_EQ(l.agents[1].ConfigSpec->Project, std::vector<std::string>{".a/**"});
  EXPECT_FALSE(l.agents[0].ConfigSpec.has_value());
}

// A rejected entry does not claim its name: the first "x" lacks sessions, so the second is
// accepted and only the third is a duplicate.
TEST_F(LoadCustomTest, OnlyAcceptedNamesBlockLaterOnes) {
  auto l = load(R"([{"name":"x"},{"name":"x","sessions":"a"},{"name":"x","sessions":"b"}])");
  EXPECT_EQ(names(l), std::vector<std::string>{"x"});
  EXPECT_EQ(l.agents[0].Sessions, "a");
  EXPECT_EQ(l.warnings, (std::vector<std::string>{
                            R"(custom agents: "x": sessions pattern is required)",
                            R"(custom agents: duplicate name "x"; entry skipped)",
                        }));
}

// The name is quoted with JSON escapes, so the quote and newline appear as \" and \n in the
// one-line warning.
TEST_F(LoadCustomTest, NamesAreQuotedWithEscapes) {
  auto l = load(R"([{"name":"a\"b\n","sessions":"x"}])");
  ASSERT_EQ(l.warnings.size(), 1u);
  EXPECT_EQ(
      l.warnings[0],
      R"(custom agents: entry 0: name "a\"b\n" must be lowercase letters, digits and dashes)");
}

// An absolute KAVEL_AGENTS is used as it stands; when it is empty, the path falls back to
// kavel/agents.json under XDG_CONFIG_HOME.
TEST_F(LoadCustomTest, ConfigPathFromTheEnvironment) {
  {
    ScopedEnv env("KAVEL_AGENTS", "/x/agents.json");
    EXPECT_EQ(CustomConfigPath(), "/x/agents.json");
  }
  ScopedEnv unset("KAVEL_AGENTS", "");
  ScopedEnv xdg("XDG_CONFIG_HOME", "/cfg");
  EXPECT_EQ(CustomConfigPath(), "/cfg/kavel/agents.json");
}

// detect prints the error message on failure and returns an empty list then; project() is work/app
// under the temporary home.
class CustomDetectTest : public testing::HomeFixture {
 protected:
  std::vector<LocalSession> detect(const Custom& c, const std::string& project) {
    auto r = c.Detect(home(), project);
    EXPECT_TRUE(r.has_value()) << r.error().message();
    return r ? *r : std::vector<LocalSession>{};
  }
  std::string project() { return at("work/app"); }
};

// A home pattern with no placeholder ties sessions to no project, so the same two are listed with
// or without one; the id drops only the last extension (b.v2.json gives b.v2), and c.txt does not
// match.
TEST_F(CustomDetectTest, HomePatternWithoutPlaceholdersBelongsToNoProject) {
  Custom c("foo", "~/.foo/sessions/*.json");
  writeFile(at(".foo/sessions/a.json"), "{}");
  writeFile(at(".foo/sessions/b.v2.json"), "{}");
  writeFile(at(".foo/sessions/c.txt"), "");
  testing::setMtime(at(".foo/sessions/a.json"), 4000);
  for (std::string p : {project(), std::string()}) {
    auto got = detect(c, p);
    ASSERT_EQ(ids(got), (std::vector<std::string>{"a", "b.v2"})) << p;
    EXPECT_EQ(got[0].Agent, "foo");
    EXPECT_EQ(got[0].Project, "");
    EXPECT_EQ(got[0].Base, "home");
    EXPECT_EQ(got[0].BaseDir, home());
    EXPECT_EQ(got[0].Files, std::vector<std::string>{at(".foo/sessions/a.json")});
    EXPECT_EQ(got[0].Title, "");
    EXPECT_EQ(got[0].ModTime, testing::unixTime(4000));
  }
}

// A project-relative pattern is joined to the project, so the session's Base is "project" and
// nothing is found without a project.
TEST_F(CustomDetectTest, ProjectRelativePattern) {
  Custom c("foo", ".foo/log.txt");
  writeFile(project() + "/.foo/log.txt", "x");
  auto got = detect(c, project());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].SessionID, "log");
  EXPECT_EQ(got[0].Base, "project");
  EXPECT_EQ(got[0].BaseDir, project());
  EXPECT_EQ(got[0].Project, project());
  EXPECT_TRUE(detect(c, "").empty());

  // Matches that climb out of the project are never sessions.
  writeFile(at("work/other/a.json"), "{}");
  EXPECT_TRUE(detect(Custom("up", "../other/*.json"), project()).empty());
}

// With a project, {md5} becomes CursorProjectHash of it and only that folder matches; without one
// the placeholder matches any folder and Project stays empty, and the id joins agent, folder and
// stem with dashes.
TEST_F(CustomDetectTest, PlaceholdersNameTheProject) {
  std::string md5 = CursorProjectHash(project());
  writeFile(at(".foo/" + md5 + "/chat-1.log"), "");
  // A name above every hex digit, so the expected order does not depend on the digest.
  writeFile(at(".foo/zz01/chat-2.log"), "");
  Custom c("foo", "~/.foo/{md5}/*");

  auto got = detect(c, project());
  ASSERT_EQ(ids(got), std::vector<std::string>{"foo-" + md5 + "-chat-1"});
  EXPECT_EQ(got[0].Project, project());

  auto all = detect(c, "");
  ASSERT_EQ(ids(all), (std::vector<std::string>{"foo-" + md5 + "-chat-1", "foo-zz01-chat-2"}));
  for (const auto& s : all) EXPECT_EQ(s.Project, "");

  struct Case {
    std::string pattern, dir;
  } cases[] = {
      {"~/.p/{sha256}/*", ".p/" + GeminiProjectHash(project())},
      {"~/.p/{munged}/*", ".p/" + MungeClaudePath(project())},
      {"~/.p/{basename}-{md5}/*", ".p/app-" + md5},
      {"~/.p/{other}/*", ".p/{other}"},
  };
  // .p is removed after each case so the next pattern can only find its own file; an unknown
  // placeholder such as {other} stays literal.
  for (const auto& k : cases) {
    writeFile(at(k.dir + "/s.log"), "");
    auto r = detect(Custom("p", k.pattern), project());
    ASSERT_EQ(r.size(), 1u) << k.pattern;
    EXPECT_EQ(r[0].Files, std::vector<std::string>{at(k.dir + "/s.log")}) << k.pattern;
    ASSERT_TRUE(fs::removeAll(at(".p")).has_value());
  }
}

// The project path "[a]*" holds glob characters; they are matched literally, so w/a is not taken,
// both in the project-relative pattern and in the {basename} substitution.
TEST_F(CustomDetectTest, ProjectNamesAreMatchedLiterally) {
  std::string odd = at("w/[a]*");
  writeFile(odd + "/.foo/s.log", "");
  writeFile(at("w/a/.foo/t.log"), "");
  auto got = detect(Custom("foo", ".foo/*.log"), odd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{odd + "/.foo/s.log"});

  writeFile(at(".b/[a]*/s.log"), "");
  writeFile(at(".b/a/t.log"), "");
  got = detect(Custom("b", "~/.b/{basename}/*"), odd);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{at(".b/[a]*/s.log")});
}

// A matched directory is one session holding every file below it, in walk order; a link to a file
// counts as one file, while a link to a directory, a directory holding only an empty subdirectory
// and a FIFO give nothing.
TEST_F(CustomDetectTest, DirectoryMatches) {
  writeFile(at(".d/sessions/run.2024/a.txt"), "");
  writeFile(at(".d/sessions/run.2024/sub/b.txt"), "");
  testing::makeDir(at(".d/sessions/empty/sub"));
  writeFile(at("elsewhere/x.txt"), "");
  testing::symlinkTo(at("elsewhere"), at(".d/sessions/linkdir"));
  testing::symlinkTo(at("elsewhere/x.txt"), at(".d/sessions/linkfile"));
  ASSERT_EQ(::mkfifo(at(".d/sessions/pipe").c_str(), 0644), 0);

  auto got = detect(Custom("d", "~/.d/sessions/*"), "");
  // A matched directory keeps the dots of its name; a link to a file is one file, a link to
  // a directory, an empty directory and a pipe give nothing.
  ASSERT_EQ(ids(got), (std::vector<std::string>{"linkfile", "run.2024"}));
  EXPECT_EQ(got[1].Files, (std::vector<std::string>{at(".d/sessions/run.2024/a.txt"),
                                                    at(".d/sessions/run.2024/sub/b.txt")}));
}

// An unclosed bracket makes Detect return an error whose message starts with the quoted pattern.
TEST_F(CustomDetectTest, MalformedPatternIsAnError) {
  testing::makeDir(at("x"));
  auto r = Custom("bad", "~/x/[ab").Detect(home(), "");
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with(R"(invalid sessions pattern "~/x/[ab": )"))
      << r.error().message();
}

// When only the last segment varies, the id is the matched name without its last extension
// ("x.tar.gz" gives "x.tar"), a directory keeps its full name, and ".hidden" gives "".
TEST(SessionID, Cases) {
  struct Case {
    std::string sessions, rel;
    bool dir;
    std::string want;
  } cases[] = {
      {"~/.foo/sessions/*.json", ".foo/sessions/a.json", false, "a"},
      {"~/.foo/sessions/*", ".foo/sessions/x.tar.gz", false, "x.tar"},
      {"~/.foo/sessions/*", ".foo/sessions/run.2024", true, "run.2024"},
      {"~/.foo/sessions/*", ".foo/sessions/.hidden", false, ""},
      {"~/.foo/sessions/*", ".foo/sessions/noext", false, "noext"},
      {"log.txt", "log.txt", false, "log"},
      {"~/.foo/{md5}/*", ".foo/0cc1/chat-1.log", false, "foo-0cc1-chat-1"},
      {"~/.foo/*/s", ".foo/a.b/s", true, "foo-a-b-s"},
      {"~/.foo/d?/x.log", ".foo/d1/x.log", false, "foo-d1-x"},
      {"~/.foo/[ab]/x", ".foo/a.d/x", false, "foo-a-d-x"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(sessionID(c.sessions, c.rel, c.dir), c.want) << c.sessions << " " << c.rel;
  }
}

}  // namespace
}  // namespace kavel::agents
