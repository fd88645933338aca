// Detect and Names: the registry run as a whole, with filters, custom agents and warnings.
#include <gtest/gtest.h>

#include <map>

#include "agents/agents.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::writeFile;

// Each test gets a fresh temporary home with no custom agents, from HomeFixture.
class DetectTest : public testing::HomeFixture {
 protected:
  // A Claude Code, a Codex CLI and a custom session with the given modification times.
  void populate() {
    // The claude session ids come from the file names c1 and c2, while codex's id x1 comes from
    // the session_meta payload.
    writeFile(at(".claude/projects/-p/c1.jsonl"), R"({"cwd":"/p"})"
                                                  "\n");
    writeFile(at(".claude/projects/-p/c2.jsonl"), R"({"cwd":"/p"})"
                                                  "\n");
    writeFile(at(".codex/sessions/x.jsonl"),
              R"({"type":"session_meta","payload":{"id":"x1","cwd":"/p"}})"
              "\n");
    writeFile(at(".mine/s1.log"), "");
    writeFile(agentsFile(), R"([{"name":"mine","sessions":"~/.mine/*.log"}])");
    // The mtimes are set in an order unlike the agents' order: mine 4000, c2 3000, x1 2000, c1
    // 1000. The expected listing shows that sorting is by time alone.
    testing::setMtime(at(".claude/projects/-p/c1.jsonl"), 1000);
    testing::setMtime(at(".claude/projects/-p/c2.jsonl"), 3000);
    testing::setMtime(at(".codex/sessions/x.jsonl"), 2000);
    testing::setMtime(at(".mine/s1.log"), 4000);
  }
  // Sessions are flattened to "agent/id" strings so that one comparison checks both membership and
  // order.
  static std::vector<std::string> agentsOf(const Detection& d) {
    std::vector<std::string> out;
    for (const auto& s : d.sessions) out.push_back(s.Agent + "/" + s.SessionID);
    return out;
  }
};

// The custom session records no project, yet it is still listed when /p is asked for.
TEST_F(DetectTest, NewestFirstAcrossAgents) {
  populate();
  auto d = Detect({}, home(), "/p");
  EXPECT_EQ(agentsOf(d),
            (std::vector<std::string>{"mine/s1", "claude/c2", "codex/x1", "claude/c1"}));
  EXPECT_TRUE(d.warnings.empty());
}

TEST_F(DetectTest, FilterIsTrimmedAndLowerCased) {
  populate();
  EXPECT_EQ(agentsOf(Detect({" Claude "}, home(), "/p")),
            (std::vector<std::string>{"claude/c2", "claude/c1"}));
  // The filter only selects agents; the result order is still by mtime, interleaving claude and
  // codex.
  EXPECT_EQ(agentsOf(Detect({" Claude", " codex"}, home(), "/p")),
            (std::vector<std::string>{"claude/c2", "codex/x1", "claude/c1"}));
  EXPECT_EQ(agentsOf(Detect({"MINE"}, home(), "")), std::vector<std::string>{"mine/s1"});
  // Unknown names, and the empty name a trailing comma leaves, match nothing and warn nothing.
  auto none = Detect({"nosuch", ""}, home(), "/p");
  EXPECT_TRUE(none.sessions.empty());
  EXPECT_TRUE(none.warnings.empty());
}

TEST_F(DetectTest, FailingDetectorBecomesAWarningAndOthersStillRun) {
  populate();
  ASSERT_TRUE(fs::removeAll(at(".claude/projects")).has_value());
  // A regular file where claude expects its projects directory makes the claude detector fail.
  writeFile(at(".claude/projects"), "a file where a directory belongs");
  // "Bad" violates the name rule and "broken" has an unclosed bracket in its pattern; only the
  // valid "mine" entry survives.
  writeFile(agentsFile(), R"([{"name":"Bad"},{"name":"mine","sessions":"~/.mine/*.log"},)"
                          R"({"name":"broken","sessions":"~/x/[ab"}])");
  testing::makeDir(at("x"));

  auto d = Detect({}, home(), "/p");
  EXPECT_EQ(agentsOf(d), (std::vector<std::string>{"mine/s1", "codex/x1"}));
  // agents.json warnings come first, then detector failures, with the built-in claude before the
  // custom "broken".
  ASSERT_EQ(d.warnings.size(), 3u);
  EXPECT_EQ(d.warnings[0],
            R"(custom agents: entry 0: name "Bad" must be lowercase letters, digits and dashes)");
  EXPECT_TRUE(d.warnings[1].starts_with("claude: ")) << d.warnings[1];
  EXPECT_TRUE(d.warnings[2].starts_with(R"(broken: invalid sessions pattern "~/x/[ab": )"))
      << d.warnings[2];
}

TEST_F(DetectTest, GeminiHashFolderWithoutRecordedPathTakesTheKnownProjectOfItsHash) {
  // Legacy Gemini CLI folders named by the hash of a path, none recording it; a Codex CLI
  // session tells of /w/app, a link (written with a trailing slash) of /w/other.
  const std::string app = GeminiProjectHash("/w/app");
  const std::string other = GeminiProjectHash("/w/other");
  writeFile(at(".gemini/tmp/" + app + "/logs.json"), "[]");
  writeFile(at(".gemini/tmp/" + other + "/logs.json"), "[]");
  writeFile(at(".gemini/tmp/short/logs.json"), "[]");  // a named folder: stays unknown
  writeFile(at(".codex/sessions/x.jsonl"),
            R"({"type":"session_meta","payload":{"id":"x1","cwd":"/w/app"}})"
            "\n");
  struct Case {
    const char* name;
    std::vector<std::string> agents;
    const char* project;
    std::vector<std::string> linked;
    std::map<std::string, std::string> want;  // gemini session id -> project
  };
  const std::vector<Case> cases = {
      {"another agent's project", {}, "", {}, {{app, "/w/app"}, {other, ""}, {"short", ""}}},
      {"nothing known", {"gemini"}, "", {}, {{app, ""}, {other, ""}, {"short", ""}}},
      {"the project asked for", {"gemini"}, "/w/other", {}, {{other, "/w/other"}}},
      {"asked for a project no folder fits", {"gemini"}, "/w/none", {}, {}},
      {"a linked project", {"gemini"}, "", {"/w/other/", "relative"},
       {{app, ""}, {other, "/w/other"}, {"short", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::map<std::string, std::string> got;
    // The fourth argument is null and the fifth lists linked projects; only gemini sessions are
    // collected, keyed by id.
    for (const auto& s : Detect(c.agents, home(), c.project, nullptr, c.linked).sessions) {
      if (s.Agent == "gemini") got[s.SessionID] = s.Project;
    }
    std::map<std::string, std::string> want;
    // The expected session id is the first 12 characters of the folder name; "short" is under 12
    // and stays whole.
    for (const auto& [folder, project] : c.want) want[folder.substr(0, 12)] = project;
    EXPECT_EQ(got, want);
  }
}

// Names lists the built-ins in a fixed order and then the custom agents in file order, not sorted;
// the invalid "Bad" entry is left out.
TEST_F(DetectTest, NamesListsBuiltinsThenCustomAgents) {
  const std::vector<std::string> builtin{"claude",   "codex",   "gemini", "cursor",
                                         "opencode", "aider",   "pi",     "qwen",
                                         "kimi",     "copilot", "droid"};
  EXPECT_EQ(Names(), builtin);
  writeFile(agentsFile(), R"([{"name":"zed","sessions":"x"},{"name":"Bad"},)"
                          R"({"name":"amp","sessions":"y"}])");
  std::vector<std::string> withCustom = builtin;
  withCustom.insert(withCustom.end(), {"zed", "amp"});
  EXPECT_EQ(Names(), withCustom);
}

}  // namespace
}  // namespace kavel::agents
