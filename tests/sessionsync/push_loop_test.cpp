#include "sessionsync/push_loop.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "api/records.h"
#include "client/client.h"
#include "env_guard.h"
#include "platform/fs.h"
#include "sessionsync/fingerprint.h"
#include "sessionsync/state.h"

namespace kavel::sessionsync {
namespace {

// Sessions whose files exist under a temporary home, pushed to a port where nothing listens:
// every push the loop attempts fails after packing, so the outcomes show which sessions the
// loop picked, in which order, and that a failed push records nothing.
class PushLoopTest : public ::testing::Test {
 protected:
  void SetUp() override { env_.set("TMPDIR", tmp_.path()); }

  agents::LocalSession session(const std::string& id, const std::string& file) {
    const std::string dir = home_.path() + "/.claude/projects/-p";
    EXPECT_TRUE(fs::makeDirs(dir, 0755).has_value());
    const std::string path = dir + "/" + file;
    EXPECT_TRUE(fs::writeFile(path, "{}\n", 0644).has_value());
    agents::LocalSession s;
    s.Agent = "claude";
    s.SessionID = id;
    s.Base = "home";
    s.BaseDir = home_.path();
    s.Files = {path};
    s.ModTime = Time(std::chrono::seconds(1));
    return s;
  }

  // The files of the sessions the loop tried to push, in order.
  std::vector<std::string> tried(const PushLoop& loop,
                                 const std::vector<agents::LocalSession>& sessions) {
    std::vector<std::string> out;
    PushAll(loop, sessions, [&](const PushOutcome& o) {
      EXPECT_FALSE(o.result.has_value());
      out.push_back(o.session.Files.at(0).substr(o.session.Files.at(0).rfind('/') + 1));
    });
    return out;
  }

  fs::TempDir home_, tmp_;
  testing::EnvGuard env_;
  client::Client client_{"http://127.0.0.1:1", "t"};
};

TEST_F(PushLoopTest, PicksSessionsByStateAndCopies) {
  // s1 twice (the newest copy first), s2 once, s3 unchanged since its last push, s4 changed,
  // with an older copy.
  const std::vector<agents::LocalSession> sessions = {
      session("s1", "s1.jsonl"), session("s1", "s1-old.jsonl"), session("s2", "s2.jsonl"),
      session("s3", "s3.jsonl"), session("s4", "s4.jsonl"),     session("s4", "s4-old.jsonl")};
  State known;
  known.Pushed[sessions[3].Key("ws1")] = fingerprint(sessions[3]);
  known.Pushed[sessions[4].Key("ws1")] = "0-0-0";

  struct Case {
    const char* name;
    bool withState;
    bool newestCopyOnly;
    std::vector<std::string> want;
  };
  const std::vector<Case> cases = {
      {"everything shown, as kavel push sends it",
       false,
       false,
       {"s1.jsonl", "s1-old.jsonl", "s2.jsonl", "s3.jsonl", "s4.jsonl", "s4-old.jsonl"}},
      {"newest copy of each key", false, true, {"s1.jsonl", "s2.jsonl", "s3.jsonl", "s4.jsonl"}},
      {"changed since the state, every copy",
       true,
       false,
       {"s1.jsonl", "s1-old.jsonl", "s2.jsonl", "s4.jsonl", "s4-old.jsonl"}},
      {"changed since the state, newest copy, as the daemon sends it",
       true,
       true,
       {"s1.jsonl", "s2.jsonl", "s4.jsonl"}},
  };
  for (const auto& c : cases) {
    State state = known;
    const PushLoop loop{.client = &client_,
                        .host = "ws1",
                        .state = c.withState ? &state : nullptr,
                        .newestCopyOnly = c.newestCopyOnly};
    EXPECT_EQ(tried(loop, sessions), c.want) << c.name;
    // Failed pushes leave the state as it was.
    EXPECT_EQ(state.Pushed, known.Pushed) << c.name;
  }
}

}  // namespace
}  // namespace kavel::sessionsync
