// The daemon state as what detection may take instead of reading a transcript: which entry
// vouches for a session's project, and when none does.
#include "sessionsync/known_sessions.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agents/agents.h"
#include "sessionsync/fingerprint.h"
#include "sessionsync/push.h"
#include "sessionsync/state.h"

namespace kavel::sessionsync {
namespace {

// Every session built here has the same file list and modification time, so sessions differ only
// in agent, ID and byte count; the "grown" entry below is fingerprinted at 5 bytes, so the same
// session at 10 bytes no longer matches it.
agents::LocalSession session(std::string agent, std::string id, int64_t bytes) {
  agents::LocalSession s;
  s.Agent = std::move(agent);
  s.SessionID = std::move(id);
  s.Files = {"/home/u/.claude/projects/x/" + s.SessionID + ".jsonl"};
  s.ModTime = Time{} + std::chrono::seconds(1000);
  s.Bytes = bytes;
  return s;
}

TEST(StateKnownSessions, AnEntryOfThisHostWithTheSessionsFingerprintGivesItsProject) {
  const std::string fp = fingerprint(session("claude", "s1", 10));
  State st;
  // Keys are read as agent|host|project|session ID, and the project may itself hold the separator
  // ("/a|b" must come back whole). "-" stands for no project, so that entry gives none. The
  // malformed "broken" key has to be passed over without failing the other lookups.
  st.Pushed = {
      {"claude|here|/p|s1", fp},
      {"claude|here|/a|b|pipe", fp},
      {"claude|here|-|noproject", fp},
      {"claude|there|/p|elsewhere", fp},
      {"claude|herehere|/p|longerhost", fp},
      {"codex|here|/p|codex", fp},
      {"claude|here|/p|grown", fingerprint(session("claude", "grown", 5))},
      {"claude|here|/x.y|twice", fp},
      {"claude|here|/x/y|twice", fp},
      {"claude|here|/x.y|once", fp},
      {"claude|here|/other|once", fp},
      {"broken", fp},
  };
  // Counts how often the state is fetched, to show the lookup asks for it lazily and only once.
  int built = 0;
  StateKnownSessions known(
      [&]() -> const State& {
        ++built;
        return st;
      },
      "here");
  EXPECT_EQ(built, 0) << "the state is asked for at the first question";

  auto any = [](std::string_view) { return true; };
  auto underX = [](std::string_view p) { return p.starts_with("/x"); };
  // `fits` is the caller's test of whether a recorded project may be used. A session recorded
  // under two fitting projects ("twice" with both /x.y and /x/y) is ambiguous and gives none.
  // "once" gives /x.y because /other fails the test.
  struct Case {
    const char* name;
    agents::LocalSession s;
    std::function<bool(std::string_view)> fits;
    std::optional<std::string> want;
  };
  const std::vector<Case> cases = {
      {"pushed unchanged", session("claude", "s1", 10), any, "/p"},
      {"a project with the key's separator", session("claude", "pipe", 10), any, "/a|b"},
      {"grown since", session("claude", "grown", 10), any, std::nullopt},
      {"pushed without a project", session("claude", "noproject", 10), any, std::nullopt},
      {"pushed from another host", session("claude", "elsewhere", 10), any, std::nullopt},
      {"a host the name begins with", session("claude", "longerhost", 10), any, std::nullopt},
      {"another agent's session", session("claude", "codex", 10), any, std::nullopt},
      {"never pushed", session("claude", "new", 10), any, std::nullopt},
      {"the project does not fit", session("claude", "s1", 10),
       [](std::string_view) { return false; }, std::nullopt},
      {"two projects fit", session("claude", "twice", 10), underX, std::nullopt},
      {"one of two projects fits", session("claude", "once", 10), underX, "/x.y"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(known.ProjectOf(c.s, c.fits), c.want);
  }
  // Eleven questions, yet the state was built a single time.
  EXPECT_EQ(built, 1);
}

}  // namespace
}  // namespace kavel::sessionsync
