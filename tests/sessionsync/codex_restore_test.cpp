// Codex CLI sessions through real archives: packed on one machine as push packs them and
// restored on another, with Codex's home moved by CODEX_HOME on either side or on neither.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "agents/agents.h"
#include "api/records.h"
#include "archive/archive.h"
#include "archive_of.h"
#include "client/client.h"
#include "env_guard.h"
#include "fake_server.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "sessionsync/push.h"
#include "sessionsync/reconcile.h"
#include "sessionsync/restore.h"

namespace kavel::sessionsync {
namespace {

using kavel::testing::archiveOf;

constexpr std::string_view kThread = "0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b";
constexpr std::string_view kRolloutName =
    "sessions/2026/12/01/rollout-2026-12-01T10-00-00-0199a1b2-c3d4-7e5f-8a9b-0c1d2e3f4a5b.jsonl";

std::string rolloutText(const std::string& cwd) {
  return fmt::format(
      R"({{"timestamp":"2026-12-01T10:00:00.000Z","type":"session_meta","payload":{{"id":"{}","timestamp":"2026-12-01T10:00:00.000Z","cwd":"{}","originator":"codex_cli_rs","cli_version":"0.80.0","source":"cli","model_provider":"openai"}}}})"
      "\n"
      R"({{"timestamp":"2026-12-01T10:00:01.000Z","type":"event_msg","payload":{{"type":"user_message","message":"speed up the parser","images":[]}}}})"
      "\n",
      kThread, cwd);
}

std::vector<std::string> entryNames(const std::string& bytes) {
  std::vector<std::string> names;
  auto source = archive::Source::callback([&bytes, pos = size_t{0}](char* buf, size_t cap) mutable {
    size_t n = std::min(cap, bytes.size() - pos);
    std::copy_n(bytes.data() + pos, n, buf);
    pos += n;
    return Result<size_t>(n);
  });
  EXPECT_TRUE(
      archive::ListEntries(source, [&](const archive::EntryInfo& e) { names.push_back(e.name); })
          .has_value());
  return names;
}

class CodexRoundTrip : public ::testing::Test {
 protected:
  void SetUp() override {
    env.set("KAVEL_AGENTS", paths::join(work.path(), "agents.json"));
    env.unset("CODEX_HOME");
    env.unset("CODEX_SQLITE_HOME");
    useHomes("one");
    dirB = paths::join(work.path(), "code/app");
    d.state = &state;
    d.client = &client;
    d.host = "b";
    d.log = [this](std::string_view line) { logs.emplace_back(line); };
  }

  // Two fresh homes named after `name`, the project at its path on the first.
  void useHomes(const std::string& name) {
    homeA = paths::join({work.path(), name, "a"});
    homeB = paths::join({work.path(), name, "b"});
    ASSERT_TRUE(fs::makeDirs(homeA, 0700).has_value());
    ASSERT_TRUE(fs::makeDirs(homeB, 0700).has_value());
    srcProject = paths::join(homeA, "src/app");
    d.home = homeB;
    state.Restored.clear();
  }

  // Writes the rollout into Codex's home on the first machine and returns the session that
  // discovery there reports.
  agents::LocalSession pushed(const std::string& codexHomeA) {
    const std::string path = paths::join(codexHomeA, std::string(kRolloutName));
    EXPECT_TRUE(fs::makeDirs(paths::dir(path), 0700).has_value());
    EXPECT_TRUE(fs::writeFile(path, rolloutText(srcProject), 0600).has_value());
    auto found = agents::Detect({"codex"}, homeA, "");
    EXPECT_EQ(found.sessions.size(), 1u);
    return found.sessions.empty() ? agents::LocalSession{} : found.sessions[0];
  }

  std::string pack(const agents::LocalSession& s) {
    std::string out;
    auto n = PackSession(archive::Sink::callback([&out](std::string_view chunk) -> Status {
                           out.append(chunk);
                           return {};
                         }),
                         s);
    EXPECT_TRUE(n.has_value()) << (n ? "" : n.error().message());
    return out;
  }

  api::Session stored(const agents::LocalSession& s) {
    api::Session meta;
    meta.ID = "0123456789abcdef";
    meta.Agent = s.Agent;
    meta.SessionID = s.SessionID;
    meta.Project = s.Project;
    meta.ProjectID = "app";
    meta.Host = "a";
    meta.Base = s.Base;
    return meta;
  }

  void serve(const api::Session& s, const std::string& bytes) {
    server.route("/v1/sessions/" + s.ID + "/archive", bytes);
  }

  testing::EnvGuard env;
  fs::TempDir work;
  std::string homeA, homeB;
  testing::FakeServer server;
  client::Client client{server.url(), "t"};
  State state;
  Restorer d;
  std::vector<std::string> logs;
  std::string srcProject, dirB;
};

// Whether Codex's home is moved on the pushing machine, the restoring one, both or neither,
// the rollout travels under .codex/ and lands, byte for byte, where Codex looks.
TEST_F(CodexRoundTrip, MovedHomesOnEitherSide) {
  struct Case {
    const char* name;
    bool movedA, movedB;
  };
  for (const Case& c : {Case{"neither", false, false}, Case{"pushing", true, false},
                        Case{"restoring", false, true}, Case{"both", true, true}}) {
    SCOPED_TRACE(c.name);
    useHomes(c.name);
    const std::string codexA = c.movedA ? paths::join(homeA, "var/codex-a")
                                        : paths::join(homeA, ".codex");
    const std::string codexB = c.movedB ? paths::join(work.path(), std::string(c.name) + "-b")
                                        : paths::join(homeB, ".codex");
    if (c.movedA) env.set("CODEX_HOME", codexA);
    auto s = pushed(codexA);
    EXPECT_EQ(s.Project, srcProject);
    const std::string bytes = pack(s);
    env.unset("CODEX_HOME");
    EXPECT_EQ(entryNames(bytes), std::vector<std::string>{".codex/" + std::string(kRolloutName)});

    if (c.movedB) env.set("CODEX_HOME", codexB);
    auto meta = stored(s);
    serve(meta, bytes);
    auto written = d.restore(dirB, meta);
    ASSERT_TRUE(written.has_value()) << written.error().message();
    EXPECT_EQ(*written, 1);
    EXPECT_EQ(fs::readFile(paths::join(codexB, std::string(kRolloutName))).value(),
              rolloutText(srcProject));
    if (c.movedB) {
      EXPECT_FALSE(fs::exists(paths::join(homeB, ".codex")));
    }
    env.unset("CODEX_HOME");
  }
}

// With the home moved, an archive entry outside .codex/ (which would otherwise name a place
// below the moved home) or climbing out of it is refused, and nothing is written.
TEST_F(CodexRoundTrip, MovedHomeRefusesEntriesOutsideCodexStorage) {
  const std::string codexB = paths::join(work.path(), "codex-b");
  env.set("CODEX_HOME", codexB);
  for (const char* name : {"sessions/x.jsonl", ".codex/config.toml", ".bashrc"}) {
    SCOPED_TRACE(name);
    api::Session meta;
    meta.ID = "0123456789abcdef";
    meta.Agent = "codex";
    meta.SessionID = std::string(kThread);
    meta.Base = "home";
    meta.Project = "/src/app";
    serve(meta, archiveOf({{name, "x"}}));
    auto written = d.restore(dirB, meta);
    ASSERT_FALSE(written.has_value());
    EXPECT_FALSE(fs::exists(paths::join(codexB, "sessions/x.jsonl")));
    EXPECT_FALSE(fs::exists(paths::join(codexB, "config.toml")));
  }
  EXPECT_FALSE(fs::exists(paths::join(homeB, ".bashrc")));
}

}  // namespace
}  // namespace kavel::sessionsync
