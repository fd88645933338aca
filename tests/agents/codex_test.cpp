// The Codex CLI detector over small .codex/sessions trees.
#include <gtest/gtest.h>

#include "agents/builtin.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::writeFile;

class CodexTest : public testing::HomeFixture {
 protected:
  std::string file(std::string_view rel) { return at(fmt::format(".codex/sessions/{}", rel)); }
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = codexDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
};

TEST_F(CodexTest, MetaRecordAndUserMessage) {
  std::string t = file("2025/01/02/rollout-a.jsonl");
  writeFile(
      t,
      R"({"type":"session_meta","payload":{"id":"X","cwd":"/p","instructions":"..."}})"
      "\n"
      R"({"type":"response_item","payload":{"role":"user","content":[{"type":"input_text","text":"<environment_context>x</environment_context>"}]}})"
      "\n"
      R"({"type":"event_msg","payload":{"type":"user_message","message":"hello"}})"
      "\n");
  testing::setMtime(t, 5000);
  auto got = detect("/p");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Agent, "codex");
  EXPECT_EQ(got[0].SessionID, "X");
  EXPECT_EQ(got[0].Project, "/p");
  EXPECT_EQ(got[0].Title, "hello");
  EXPECT_EQ(got[0].Base, "home");
  EXPECT_EQ(got[0].BaseDir, home());
  EXPECT_EQ(got[0].Files, std::vector<std::string>{t});
  EXPECT_EQ(got[0].ModTime, testing::unixTime(5000));
}

TEST_F(CodexTest, HeadScan) {
  struct Case {
    const char* name;
    std::string file;
    std::string lines;
    std::string id, cwd, title;
  } cases[] = {
      {"meta without payload, then an older top-level id", "a.jsonl",
       R"({"type":"session_meta"})"
       "\n"
       R"({"id":"old","cwd":"/o"})"
       "\n",
       "old", "/o", ""},
      {"top-level id does not replace a meta id", "a.jsonl",
       R"({"type":"session_meta","payload":{"id":"m","cwd":"/m"}})"
       "\n"
       R"({"id":"old","cwd":"/o"})"
       "\n",
       "m", "/m", ""},
      {"response item list: first object with text", "a.jsonl",
       R"({"type":"response_item","payload":{"role":"user","content":[{"type":"x"},{"text":"second"}]}})"
       "\n",
       "a", "", "second"},
      {"assistant items are not titles", "a.jsonl",
       R"({"type":"response_item","payload":{"role":"assistant","content":"no"}})"
       "\n"
       R"({"type":"event_msg","payload":{"type":"agent_message","message":"no"}})"
       "\n"
       R"({"type":"event_msg","payload":{"type":"user_message","message":"yes"}})"
       "\n",
       "a", "", "yes"},
      {"uuid from the file name", "log-0f8fad5b-d9cb-469f-a165-70867728950e.jsonl", "{}\n",
       "0f8fad5b-d9cb-469f-a165-70867728950e", "", ""},
      {"file name without uuid", "notes.jsonl", "not json\n", "notes", "", ""},
  };
  for (const auto& c : cases) {
    fs::TempDir dir;
    std::string t = paths::join({dir.path(), ".codex/sessions", c.file});
    writeFile(t, c.lines);
    auto r = codexDetector().Detect(dir.path(), "");
    ASSERT_TRUE(r.has_value());
    ASSERT_EQ(r->size(), 1u) << c.name;
    EXPECT_EQ((*r)[0].SessionID, c.id) << c.name;
    EXPECT_EQ((*r)[0].Project, c.cwd) << c.name;
    EXPECT_EQ((*r)[0].Title, c.title) << c.name;
  }
}

TEST_F(CodexTest, ProjectMustMatchExactly) {
  auto meta = [](std::string_view id, std::string_view cwd) {
    return fmt::format(R"({{"type":"session_meta","payload":{{"id":"{}","cwd":"{}"}}}})", id, cwd) +
           "\n";
  };
  writeFile(file("a.jsonl"), meta("in", "/p"));
  writeFile(file("b.jsonl"), meta("sub", "/p/sub"));
  writeFile(file("c.jsonl"), meta("slash", "/p/"));
  writeFile(file("d.jsonl"), "{}\n");              // unknown directory
  writeFile(file("x/e.jsonl"), meta("in", "/p"));  // same id again
  EXPECT_EQ(ids(detect("/p")), (std::vector<std::string>{"in", "in"}));
  EXPECT_EQ(ids(detect("")), (std::vector<std::string>{"in", "sub", "slash", "d", "in"}));
}

TEST_F(CodexTest, WalkTakesLinksAndSkipsDirectoriesAndOtherNames) {
  writeFile(at("elsewhere/t.jsonl"), R"({"id":"linked","cwd":"/p"})"
                                     "\n");
  testing::makeDir(file(""));
  testing::symlinkTo(at("elsewhere/t.jsonl"), file("link.jsonl"));
  testing::symlinkTo(at("elsewhere"), file("dirlink"));  // not descended
  testing::makeDir(file("dir.jsonl"));
  writeFile(file("dir.jsonl/inner.jsonl"), R"({"id":"inner"})"
                                           "\n");
  writeFile(file("t.json"), R"({"id":"json"})"
                            "\n");
  testing::symlinkTo(at("nowhere"), file("dangling.jsonl"));
  EXPECT_EQ(ids(detect("")), (std::vector<std::string>{"dangling", "inner", "linked"}));
  // A dangling transcript has no working directory, so no project has it.
  EXPECT_EQ(ids(detect("/p")), (std::vector<std::string>{"linked"}));
}

TEST_F(CodexTest, MissingStorageIsNoError) {
  auto r = codexDetector().Detect(home(), "/p");
  ASSERT_TRUE(r.has_value());
  EXPECT_TRUE(r->empty());
}

}  // namespace
}  // namespace kavel::agents
