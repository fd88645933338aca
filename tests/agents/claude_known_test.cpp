// The Claude Code detector offered what a caller knows of sessions: which transcripts it
// takes without reading, and that everything but the title comes out as without.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <set>

#include "agents/builtin.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::writeFile;

// Knows, by session id, the projects a caller pushed sessions under, and remembers every
// session it was asked about.
class FakeKnown : public KnownSessions {
 public:
  std::map<std::string, std::vector<std::string>> projects;
  mutable std::vector<LocalSession> asked;

  std::optional<std::string> ProjectOf(
      const LocalSession& s, const std::function<bool(std::string_view)>& fits) const override {
    asked.push_back(s);
    auto it = projects.find(s.SessionID);
    if (it == projects.end()) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& p : it->second) {
      if (!fits(p)) continue;
      if (found) return std::nullopt;
      found = p;
    }
    return found;
  }
};

class ClaudeKnownTest : public testing::HomeFixture {
 protected:
  std::string transcript(std::string_view projectDir, std::string_view id) {
    return at(fmt::format(".claude/projects/{}/{}.jsonl", projectDir, id));
  }
  std::vector<LocalSession> detect(const KnownSessions* known) {
    std::vector<std::string> warnings;
    auto r = known ? claudeDetector().DetectKnown(home(), "", warnings, *known)
                   : claudeDetector().Detect(home(), "");
    EXPECT_TRUE(r.has_value()) << r.error().message();
    EXPECT_TRUE(warnings.empty());
    return r ? *r : std::vector<LocalSession>{};
  }
};

TEST_F(ClaudeKnownTest, KnownSessionsAreTakenWithoutReadingTheirTranscriptsAndAllElseIsAsWithout) {
  // A session with its to-do list, session folder, older sub-agent transcript and backups.
  writeFile(transcript("-p", "s1"), R"({"type":"user","cwd":"/p","message":{"content":"plan it"}})"
                                    "\n");
  writeFile(at(".claude/todos/s1.json"), "[]");
  writeFile(at(".claude/projects/-p/s1/subagents/agent-a1.jsonl"),
            R"({"isSidechain":true,"sessionId":"s1","type":"user"})"
            "\n");
  writeFile(at(".claude/projects/-p/agent-b2.jsonl"),
            R"({"isSidechain":true,"sessionId":"s1","cwd":"/p","type":"user"})"
            "\n");
  writeFile(at(".claude/file-history/s1/abc@v1"), "old text");
  // One whose parent is gone, one never pushed, one in a folder its known project does not
  // name, an empty one, one that cannot be opened and a link to a folder.
  writeFile(
      at(".claude/projects/-p/agent-c3.jsonl"),
      R"({"isSidechain":true,"sessionId":"gone","cwd":"/p","type":"user","message":{"content":"Warmup"}})"
      "\n");
  writeFile(transcript("-p", "s2"), R"({"type":"user","cwd":"/p","message":{"content":"new"}})"
                                    "\n");
  writeFile(transcript("-home-u-my-app", "s3"),
            R"({"type":"user","cwd":"/home/u/my.app","message":{"content":"moved"}})"
            "\n");
  writeFile(transcript("-p", "empty"), "");
  testing::symlinkTo(at("nowhere"), transcript("-p", "gone"));
  testing::symlinkTo(at(".claude/projects/-q"), transcript("-p", "folder"));
  for (int i = 0; i < 40; ++i) {
    writeFile(transcript("-q", fmt::format("m{:02}", i)),
              R"({"type":"user","cwd":"/q","message":{"content":"many"}})"
              "\n");
  }

  FakeKnown known;
  known.projects = {
      {"s1", {"/p"}}, {"s3", {"/home/u/elsewhere"}}, {"gone", {"/p"}}, {"folder", {"/p"}}};
  std::set<std::string> taken = {"s1"};
  for (int i = 0; i < 40; i += 2) {
    known.projects[fmt::format("m{:02}", i)] = {"/q"};
    taken.insert(fmt::format("m{:02}", i));
  }

  const std::vector<LocalSession> want = detect(nullptr);
  const std::vector<LocalSession> got = detect(&known);
  ASSERT_EQ(ids(got), ids(want));
  for (size_t i = 0; i < got.size(); ++i) {
    SCOPED_TRACE(got[i].SessionID);
    EXPECT_EQ(got[i].Project, want[i].Project);
    EXPECT_EQ(got[i].Files, want[i].Files);
    EXPECT_EQ(got[i].ModTime, want[i].ModTime);
    EXPECT_EQ(got[i].Bytes, want[i].Bytes);
    EXPECT_EQ(got[i].Agent, want[i].Agent);
    EXPECT_EQ(got[i].BaseDir, want[i].BaseDir);
    // The title is read with the project: a session taken as known has none.
    if (taken.contains(got[i].SessionID)) {
      EXPECT_EQ(got[i].Title, "");
      EXPECT_NE(want[i].Title, "");
    } else {
      EXPECT_EQ(got[i].Title, want[i].Title);
    }
  }

  // Asked about every session of a transcript it could examine, sub-agent transcripts
  // aside (their heads tell their parent), each time with all its files, times and sizes.
  std::vector<std::string> asked;
  for (const auto& s : known.asked) {
    asked.push_back(s.SessionID);
    EXPECT_EQ(s.Project, "");
    EXPECT_EQ(s.Title, "");
    for (const auto& w : want) {
      if (w.SessionID != s.SessionID) continue;
      EXPECT_EQ(s.Files, w.Files);
      EXPECT_EQ(s.ModTime, w.ModTime);
      EXPECT_EQ(s.Bytes, w.Bytes);
    }
  }
  std::sort(asked.begin(), asked.end());
  std::vector<std::string> examined = {"s1", "s2", "s3"};
  for (int i = 0; i < 40; ++i) examined.push_back(fmt::format("m{:02}", i));
  std::sort(examined.begin(), examined.end());
  EXPECT_EQ(asked, examined);
}

TEST_F(ClaudeKnownTest, AKnownProjectIsTakenOnlyWhenItAloneNamesTheTranscriptsFolder) {
  // /p.q and /p/q both go into the folder -p-q; the transcript says /p.q.
  struct Case {
    const char* name;
    std::vector<std::string> known;
    const char* project;
    bool read;
  };
  const std::vector<Case> cases = {
      {"known", {"/p.q"}, "/p.q", false},
      {"known for another folder", {"/elsewhere"}, "/p.q", true},
      {"two projects of the folder", {"/p.q", "/p/q"}, "/p.q", true},
      {"one of two fits", {"/elsewhere", "/p.q"}, "/p.q", false},
      {"pushed without a project", {""}, "/p.q", true},
      {"not known", {}, "/p.q", true},
  };
  writeFile(transcript("-p-q", "s1"),
            R"({"type":"user","cwd":"/p.q","message":{"content":"plan it"}})"
            "\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKnown known;
    known.projects["s1"] = c.known;
    auto got = detect(&known);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0].Project, c.project);
    EXPECT_EQ(got[0].Title, c.read ? "plan it" : "");
  }
}

TEST_F(ClaudeKnownTest, ATranscriptWithoutCwdIsPlacedByItsFolderAsWithout) {
  // s2 names no directory; s1 beside it names /app, which is what the folder -app is for.
  writeFile(transcript("-app", "s1"), R"({"type":"user","cwd":"/app","message":{"content":"a"}})"
                                      "\n");
  writeFile(transcript("-app", "s2"), R"({"type":"summary","summary":"Earlier work"})"
                                      "\n");
  struct Case {
    const char* name;
    std::vector<std::string> s2Known;
    bool s2Read;
  };
  const std::vector<Case> cases = {
      {"pushed without a project", {""}, true},
      {"not known", {}, true},
      {"pushed under the folder's project", {"/app"}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKnown known;
    known.projects["s1"] = {"/app"};
    if (!c.s2Known.empty()) known.projects["s2"] = c.s2Known;
    auto got = detect(&known);
    ASSERT_EQ(ids(got), (std::vector<std::string>{"s1", "s2"}));
    EXPECT_EQ(got[0].Project, "/app");
    EXPECT_EQ(got[0].Title, "");
    EXPECT_EQ(got[1].Project, "/app");
    EXPECT_EQ(got[1].Title, c.s2Read ? "Earlier work" : "");
  }
  // Without a caller's knowledge the same.
  auto plain = detect(nullptr);
  ASSERT_EQ(plain.size(), 2u);
  EXPECT_EQ(plain[1].Project, "/app");
}

}  // namespace
}  // namespace kavel::agents
