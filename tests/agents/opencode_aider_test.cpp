// The opencode detector (records, messages and parts under its storage tree) and the aider
// detector (two history files in the project).
#include <gtest/gtest.h>

#include "agents/builtin.h"
#include "fixture.h"

namespace kavel::agents {
namespace {

using testing::ids;
using testing::ScopedEnv;
using testing::writeFile;

// Puts opencode's storage tree under the fixture's home at .local/share/opencode/storage, the
// default place the detector looks when XDG_DATA_HOME is unset or empty.
class OpencodeTest : public testing::HomeFixture {
 protected:
  std::string storage() { return at(".local/share/opencode/storage"); }
  void record(std::string_view rel, std::string_view json) {
    writeFile(storage() + "/session/" + std::string(rel), json);
  }
  // A detector error is recorded as a test failure, but an empty list is still returned so the
  // assertions that follow report mismatches instead of reading an error value.
  std::vector<LocalSession> detect(const std::string& project) {
    auto r = opencodeDetector().Detect(home(), project);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
};

// Expected Files: the session record first, then for each message its message file followed by
// that message's parts found at any depth. Within a directory, entries sort by path, so
// deeper/prt_2 comes before prt_1. Message files under session/message/ count as well as those
// under message/.
TEST_F(OpencodeTest, RecordMessagesAndParts) {
  record("proj1/ses_abc.json", R"({"id":"ses_abc","title":"Refactor parser","directory":"/p",)"
                               R"("time":{"created":1,"updated":1700000000123.9}})");
  writeFile(storage() + "/message/ses_abc/msg_1.json", "{}");
  // notes.txt is not .json, and sub.json is a directory; neither may appear in Files.
  writeFile(storage() + "/message/ses_abc/notes.txt", "");
  testing::makeDir(storage() + "/message/ses_abc/sub.json");
  writeFile(storage() + "/part/msg_1/prt_1.json", "{}");
  writeFile(storage() + "/part/msg_1/deeper/prt_2.json", "{}");
  writeFile(storage() + "/session/message/ses_abc/msg_2.json", "{}");
  writeFile(storage() + "/part/msg_2/prt_3.json", "{}");

  auto got = detect("/p");
  ASSERT_EQ(got.size(), 1u);
  const LocalSession& s = got[0];
  EXPECT_EQ(s.Agent, "opencode");
  EXPECT_EQ(s.SessionID, "ses_abc");
  EXPECT_EQ(s.Project, "/p");
  EXPECT_EQ(s.Title, "Refactor parser");
  EXPECT_EQ(s.Base, "home");
  EXPECT_EQ(s.BaseDir, home());
  EXPECT_EQ(s.Files, (std::vector<std::string>{
                         storage() + "/session/proj1/ses_abc.json",
                         storage() + "/message/ses_abc/msg_1.json",
                         storage() + "/part/msg_1/deeper/prt_2.json",
                         storage() + "/part/msg_1/prt_1.json",
                         storage() + "/session/message/ses_abc/msg_2.json",
                         storage() + "/part/msg_2/prt_3.json",
                     }));
  // The recorded update time, to the whole millisecond, whatever the files say.
  EXPECT_EQ(s.ModTime, Time(std::chrono::milliseconds(1700000000123)));
}

// Only the ses_p and ses_none records survive the filter for /p. A record with no directory passes
// any project filter and reports an empty Project. ses_q is in another directory, info.json lacks
// the ses_ prefix, ses_txt.txt is not .json, ses_noid has no id, ses_bad is not JSON and ses_list
// is not an object. A record nested several directories deep is still found.
TEST_F(OpencodeTest, ProjectFilterAndRecordNames) {
  record("ses_p.json", R"({"id":"ses_p","directory":"/p"})");
  record("ses_q.json", R"({"id":"ses_q","directory":"/q"})");
  record("some/deeper/dir/ses_none.json", R"({"id":"ses_none"})");
  record("info.json", R"({"id":"info"})");
  record("ses_txt.txt", R"({"id":"ses_txt"})");
  record("ses_noid.json", R"({"title":"x"})");
  record("ses_bad.json", "{not json");
  record("ses_list.json", "[1]");

  auto got = detect("/p");
  ASSERT_EQ(ids(got), (std::vector<std::string>{"ses_p", "ses_none"}));
  EXPECT_EQ(got[1].Project, "");
  EXPECT_EQ(ids(detect("")), (std::vector<std::string>{"ses_p", "ses_q", "ses_none"}));
}

// An update time of 0 counts as none, so ModTime falls back to the newest mtime among the
// session's files: the message at 900 wins over the record at 100.
TEST_F(OpencodeTest, WithoutAnUpdateTimeTheNewestFileCounts) {
  record("ses_a.json", R"({"id":"ses_a","time":{"updated":0}})");
  writeFile(storage() + "/message/ses_a/m.json", "{}");
  testing::setMtime(storage() + "/session/ses_a.json", 100);
  testing::setMtime(storage() + "/message/ses_a/m.json", 900);
  auto got = detect("");
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].ModTime, testing::unixTime(900));
}

// The FIFO carries a record's name, so only its file type can exclude it; the detector must pass
// over it and still report ses_ok.
TEST_F(OpencodeTest, PipeNamedLikeARecordIsSkipped) {
  record("ses_ok.json", R"({"id":"ses_ok"})");
  ASSERT_EQ(::mkfifo((storage() + "/session/ses_pipe.json").c_str(), 0644), 0);
  EXPECT_EQ(ids(detect("")), std::vector<std::string>{"ses_ok"});
}

// Ids like ".." would turn message/<id> into paths above the storage tree, where secret.json sits.
// Records with such ids are dropped entirely rather than reported.
TEST_F(OpencodeTest, IdThatClimbsOutIsRefused) {
  record("ses_x.json", R"({"id":".."})");
  record("ses_y.json", R"({"id":"../../../.."})");
  writeFile(storage() + "/secret.json", "{}");
  EXPECT_TRUE(detect("").empty());
}

// XDG_DATA_HOME moves the storage to $XDG_DATA_HOME/opencode/storage. Sessions are reported only
// while that place lies inside home, because their files are named relative to home (Base "home").
TEST_F(OpencodeTest, DataDirectoryFromTheEnvironment) {
  std::string inside = at("data");
  writeFile(inside + "/opencode/storage/session/ses_e.json", R"({"id":"ses_e"})");
  {
    // ScopedEnv holds the setting only for this block, so each case sees its own value alone.
    ScopedEnv env("XDG_DATA_HOME", inside);
    EXPECT_EQ(ids(detect("")), std::vector<std::string>{"ses_e"});
  }
  {
    // Outside home nothing can be archived relative to it.
    ScopedEnv env("XDG_DATA_HOME", paths::join(tmp_.path(), "outside"));
    writeFile(paths::join(tmp_.path(), "outside/opencode/storage/session/ses_o.json"),
              R"({"id":"ses_o"})");
    EXPECT_TRUE(detect("").empty());
  }
  {
    // An empty value means the default place.
    record("ses_d.json", R"({"id":"ses_d"})");
    ScopedEnv env("XDG_DATA_HOME", "");
    EXPECT_EQ(ids(detect("")), std::vector<std::string>{"ses_d"});
  }
}

// Aider keeps its history in the project directory itself, so the project is both where the files
// are searched and the BaseDir.
class AiderTest : public testing::HomeFixture {
 protected:
  std::string project() { return at("proj"); }
  std::vector<LocalSession> detect(const std::string& p) {
    auto r = aiderDetector().Detect(home(), p);
    EXPECT_TRUE(r.has_value());
    return r ? *r : std::vector<LocalSession>{};
  }
};

// Both history files form one session with the fixed id "history" and Base "project". Its ModTime
// is the newer mtime, 500 over 400. Without a named project nothing is detected.
TEST_F(AiderTest, HistoryFilesOfTheProject) {
  writeFile(project() + "/.aider.chat.history.md", "# chat");
  writeFile(project() + "/.aider.input.history", "> hi");
  testing::setMtime(project() + "/.aider.chat.history.md", 500);
  testing::setMtime(project() + "/.aider.input.history", 400);
  auto got = detect(project());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Agent, "aider");
  EXPECT_EQ(got[0].SessionID, "history");
  EXPECT_EQ(got[0].Project, project());
  EXPECT_EQ(got[0].Base, "project");
  EXPECT_EQ(got[0].BaseDir, project());
  EXPECT_EQ(got[0].Files, (std::vector<std::string>{project() + "/.aider.chat.history.md",
                                                    project() + "/.aider.input.history"}));
  EXPECT_EQ(got[0].ModTime, testing::unixTime(500));
  EXPECT_TRUE(detect("").empty());  // only ever inside a named project
}

// A directory bearing a history file's name is skipped. A symlink to a regular file counts and is
// listed under the link's own path. A project holding neither file gives no session.
TEST_F(AiderTest, OnlyRegularFilesCountFollowingLinks) {
  testing::makeDir(project() + "/.aider.chat.history.md");
  writeFile(project() + "/.aider.input.history", "");
  auto got = detect(project());
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{project() + "/.aider.input.history"});

  std::string other = at("other");
  writeFile(at("real.md"), "");
  testing::makeDir(other);
  testing::symlinkTo(at("real.md"), other + "/.aider.chat.history.md");
  got = detect(other);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Files, std::vector<std::string>{other + "/.aider.chat.history.md"});

  EXPECT_TRUE(detect(at("empty")).empty());
}

}  // namespace
}  // namespace kavel::agents
