#include <gtest/gtest.h>

#include "fixture.h"

namespace kavel::transcript {
namespace {

using testing::decodeFiles;
using testing::decodeSeen;
using testing::Seen;

// A session as current Claude Code versions write it: one block per record, a tool call and
// its result in separate records, harness records between them.
constexpr std::string_view kMain = R"J({"type":"summary","summary":"Fix login","leafUuid":"u9"}
{"type":"file-history-snapshot","messageId":"x","snapshot":{}}
{"type":"user","uuid":"u1","timestamp":"2025-06-01T10:00:00.123Z","cwd":"/p","message":{"role":"user","content":"Why does the OAuth refresh fail?"}}
{"type":"assistant","uuid":"u2","timestamp":"2025-06-01T10:00:05Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"secret plan","signature":"x"}]}}
{"type":"assistant","uuid":"u3","timestamp":"2025-06-01T10:00:06Z","message":{"role":"assistant","content":[{"type":"text","text":"Let me look."},{"type":"tool_use","id":"toolu_1","name":"Bash","input":{"command":"grep -r refresh src"}}]}}
{"type":"user","uuid":"u4","timestamp":"2025-06-01T10:00:07Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_1","content":"src/auth.ts: refreshToken()"}]}}
{"type":"user","uuid":"u5","isMeta":true,"timestamp":"2025-06-01T10:00:08Z","message":{"role":"user","content":"<local-command-stdout>ok</local-command-stdout>"}}
this line is broken {"type":"user"
{"type":"system","subtype":"compact_boundary","content":"Conversation compacted","timestamp":"2025-06-01T10:01:00Z"}
{"type":"user","uuid":"u6","timestamp":"2025-06-01T10:02:00Z","message":{"role":"user","content":[{"type":"text","text":"Look at this"},{"type":"image","source":{"type":"base64","data":"AAAA"}}]}}
{"type":"assistant","uuid":"u7","timestamp":"2025-06-01T10:02:01Z","message":{"role":"assistant","content":[{"type":"tool_use","id":"toolu_2","name":"Read","input":{"file_path":"/p/a.ts"}}]}}
{"type":"user","uuid":"u8","timestamp":"2025-06-01T10:02:02Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"toolu_2","content":[{"type":"text","text":"line one"},{"type":"text","text":"line two"}]}]}}
)J";

// Sidechain records from a subagent, decoded after the main session's messages.
constexpr std::string_view kSubagent =
    R"({"type":"user","isSidechain":true,"sessionId":"s1","timestamp":"2025-06-01T10:03:00Z","message":{"role":"user","content":"Search the repo for refresh"}}
{"type":"assistant","isSidechain":true,"sessionId":"s1","timestamp":"2025-06-01T10:03:01Z","message":{"role":"assistant","content":[{"type":"text","text":"Found it in auth.ts"}]}}
)";

TEST(ClaudeDecoder, CurrentLayoutWithSubagents) {
  auto msgs = decodeFiles(
      "claude", {
                    {".claude/projects/-p/s1.jsonl", std::string(kMain)},
                    {".claude/todos/s1-agent-s1.json", R"([{"content":"x"}])"},
                    {".claude/projects/-p/s1/subagents/agent-a1.jsonl", std::string(kSubagent)},
                    {".claude/projects/-p/s1/tool-results/t.txt", "big output"},
                    {".claude/file-history/s1/abc@v1", "old file"},
                });
  // Summary and snapshot records and thinking blocks produce nothing. A record with text and a
  // tool_use yields two messages, and the meta record and compact boundary become system messages.
  // Image blocks render as "[image]", and multi-part text is joined with a blank line.
  EXPECT_EQ(testing::seen(msgs),
            (std::vector<Seen>{
                {"user", "", "Why does the OAuth refresh fail?"},
                {"assistant", "", "Let me look."},
                {"assistant", "Bash", R"({"command":"grep -r refresh src"})"},
                {"tool", "Bash", "src/auth.ts: refreshToken()"},
                {"system", "", "<local-command-stdout>ok</local-command-stdout>"},
                {"system", "", "Conversation compacted"},
                {"user", "", "Look at this\n\n[image]"},
                {"assistant", "Read", R"({"file_path":"/p/a.ts"})"},
                {"tool", "Read", "line one\n\nline two"},
                {"user", "", "Search the repo for refresh"},
                {"assistant", "", "Found it in auth.ts"},
            }));
  ASSERT_FALSE(msgs.empty());
  // Timestamps are kept as written, fraction included; the second and third messages share u3's
  // timestamp.
  EXPECT_EQ(msgs[0].Time, "2025-06-01T10:00:00.123Z");
  EXPECT_EQ(msgs[2].Time, "2025-06-01T10:00:06Z");
}

TEST(ClaudeDecoder, OlderSidechainFilesAndOddRecords) {
  std::string main =
      R"({"type":"user","message":{"role":"user","content":"first"}})"
      "\n"
      R"({"type":"user","message":"not an object"})"
      "\n"
      R"({"type":"assistant","message":{"content":[{"type":"tool_result","tool_use_id":"unknown","content":"orphan"}]}})"
      "\n"
      R"([1,2,3])"
      "\n"
      "\xff\xfe garbage\n"
      R"({"type":"user","message":{"content":"caf)"
      "\xe9"
      R"("}})"
      "\n";
  // A non-object message and the JSON array line are skipped, as is the line starting with invalid
  // bytes. A result whose tool_use id is unknown becomes a tool message with no tool name. The
  // lone 0xE9 byte is replaced by U+FFFD, encoded as EF BF BD.
  EXPECT_EQ(
      decodeSeen("claude",
                 {
                     {".claude/projects/-p/s2.jsonl", main},
                     {".claude/projects/-p/agent-x.jsonl",
                      R"({"type":"assistant","isSidechain":true,"message":{"content":"side"}})"},
                 }),
      (std::vector<Seen>{
          {"user", "", "first"},
          {"tool", "", "orphan"},
          {"user", "", "caf\xEF\xBF\xBD"},
          {"assistant", "", "side"},
      }));
}

}  // namespace
}  // namespace kavel::transcript
