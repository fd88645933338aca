// The Gemini CLI and Cursor CLI detectors: project directories named by a hash of the path.
#include <gtest/gtest.h>

#include "agents/builtin.h"
#include "agents/scan.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::writeFile;

class GeminiTest : public testing::HomeFixture {
 protected:
  std::string dir(std::string_view name) { return at(fmt::format(".gemini/tmp/{}", name)); }
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = geminiDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
  // The title the detector gives a project directory holding logs.json with this content.
  std::string titleOf(std::string_view logs) {
    std::string d = dir(GeminiProjectHash("/t"));
    writeFile(d + "/logs.json", logs);
    auto got = detect("/t");
    EXPECT_EQ(got.size(), 1u);
    return got.empty() ? "?" : got[0].Title;
  }
};

TEST_F(GeminiTest, OneSessionPerProjectDirectory) {
  std::string hash = GeminiProjectHash("/home/u/app");
  writeFile(dir(hash) + "/logs.json",
            R"([{"type":"user","message":"first"},{"type":"model","message":"x"},)"
            R"({"type":"user","message":"second"}])");
  writeFile(dir(hash) + "/chats/c1.json", "{}");
  testing::setMtime(dir(hash) + "/chats/c1.json", 7000);
  writeFile(dir("short") + "/f", "");
  testing::makeDir(dir("onlydirs/a/b"));
  writeFile(dir("onlydirs") + "/../loose-file", "");

  auto got = detect("/home/u/app");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Agent, "gemini");
  EXPECT_EQ(got[0].SessionID, hash.substr(0, 12));
  EXPECT_EQ(got[0].Project, "/home/u/app");
  EXPECT_EQ(got[0].Base, "home");
  EXPECT_EQ(got[0].Title, "second");
  EXPECT_EQ(got[0].Files,
            (std::vector<std::string>{dir(hash) + "/chats/c1.json", dir(hash) + "/logs.json"}));

  // Every hash directory in all-projects mode, without a project; an empty one is none.
  auto all = detect("");
  EXPECT_EQ(ids(all), (std::vector<std::string>{hash.substr(0, 12), "short"}));
  for (const auto& s : all) EXPECT_EQ(s.Project, "");

  // Upper-case hex and a trailing slash name other directories.
  EXPECT_TRUE(detect("/home/u/app/").empty());
  std::string upper = GeminiProjectHash("/home/u/other");
  for (auto& c : upper) c = static_cast<char>(std::toupper(c));
  writeFile(dir(upper) + "/f", "");
  EXPECT_TRUE(detect("/home/u/other").empty());
}

TEST_F(GeminiTest, TitleIsTheLatestPromptThatMakesOne) {
  struct Case {
    std::string logs, title;
  } cases[] = {
      {R"([{"type":"user","message":"a"},{"type":"user","message":"<cmd>"}])", "a"},
      {R"([{"type":"user","message":"a"},null,{"type":"user","message":7}])", "a"},
      {R"([{"type":"user","message":"a"},"text"])", ""},  // not a list of objects
      {R"({"type":"user","message":"a"})", ""},
      {R"([{"type":"user","message":"a"},)", ""},  // cut short
      {"[]", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(titleOf(c.logs), c.title) << c.logs;
}

TEST_F(GeminiTest, LogsLargerThanTheLimitGiveNoTitle) {
  std::string head = R"([{"type":"user","message":"big"})";
  std::string logs = head;
  logs.reserve(kLineBufferMax + 2);
  logs.append(kLineBufferMax - head.size() - 1, ' ');
  logs.append("]");
  ASSERT_EQ(logs.size(), kLineBufferMax);
  EXPECT_EQ(titleOf(logs), "big");
  logs.insert(logs.size() - 1, " ");
  EXPECT_EQ(titleOf(logs), "");
}

TEST_F(GeminiTest, PipeAsLogsGivesNoTitleAndNoHang) {
  std::string d = dir(GeminiProjectHash("/t"));
  writeFile(d + "/chat.json", "{}");
  ASSERT_EQ(::mkfifo((d + "/logs.json").c_str(), 0644), 0);
  auto got = detect("/t");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Title, "");
  EXPECT_EQ(got[0].Files, std::vector<std::string>{d + "/chat.json"});
}

TEST_F(GeminiTest, UnlistableTopDirectoryIsAnError) {
  writeFile(at(".gemini/tmp"), "");
  EXPECT_FALSE(geminiDetector().Detect(home(), "").has_value());
}

class CursorTest : public testing::HomeFixture {
 protected:
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = cursorDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
};

TEST_F(CursorTest, OneSessionPerChatDirectory) {
  std::string p = at(".cursor/chats/" + CursorProjectHash("/home/u/app"));
  writeFile(p + "/chat-1/store.db", "1");
  writeFile(p + "/chat-1/sub/meta.json", "{}");
  writeFile(p + "/chat-2/store.db", "2");
  testing::makeDir(p + "/chat-empty/sub");
  writeFile(p + "/loose.json", "");  // not part of any session
  testing::symlinkTo(p + "/chat-2", p + "/chat-link");
  writeFile(at(".cursor/chats/otherhash/chat-9/f"), "");

  auto got = detect("/home/u/app");
  ASSERT_EQ(ids(got), (std::vector<std::string>{"chat-1", "chat-2"}));
  EXPECT_EQ(got[0].Files,
            (std::vector<std::string>{p + "/chat-1/store.db", p + "/chat-1/sub/meta.json"}));
  EXPECT_EQ(got[1].Files, std::vector<std::string>{p + "/chat-2/store.db"});
  EXPECT_EQ(got[0].Agent, "cursor");
  EXPECT_EQ(got[0].Project, "/home/u/app");
  EXPECT_EQ(got[0].Title, "");
  EXPECT_EQ(got[0].Base, "home");

  auto all = detect("");
  EXPECT_EQ(ids(all), (std::vector<std::string>{"chat-1", "chat-2", "chat-9"}));
  for (const auto& s : all) EXPECT_EQ(s.Project, "");
}

TEST_F(CursorTest, UnlistableTopDirectoryIsAnError) {
  EXPECT_TRUE(detect("").empty());
  writeFile(at(".cursor/chats"), "");
  EXPECT_FALSE(cursorDetector().Detect(home(), "").has_value());
}

}  // namespace
}  // namespace kavel::agents
