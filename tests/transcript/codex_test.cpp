/*
 * Checks the rollout decoder for agent "codex". The fixture packs rollout files into a session
 * archive, decodes them and compares role, tool and text triples. One rollout is decoded both as
 * plain JSON lines and zstd-compressed under a ".zst" name, and both must give the same list.
 * Older rollouts whose items sit at top level, without a type and payload wrapper, are read as
 * well. A compressed stream cut in half still yields the messages before the cut, and bytes that
 * are not zstd yield none.
 */
#include <gtest/gtest.h>
#include <zstd.h>

#include "fixture.h"

namespace kavel::transcript {
namespace {

using testing::decodeFiles;
using testing::decodeSeen;
using testing::Seen;

// Only the response_item records produce messages here. The session_meta, reasoning and
// turn_context records give nothing, and so does the event_msg user_message that repeats the
// prompt, so the prompt is counted once.
constexpr std::string_view kRollout =
    R"J({"timestamp":"2025-09-01T08:00:00.000Z","type":"session_meta","payload":{"id":"0199","cwd":"/p","instructions":"be brief"}}
{"timestamp":"2025-09-01T08:00:01.000Z","type":"response_item","payload":{"type":"message","role":"developer","content":[{"type":"input_text","text":"<permissions instructions>sandboxed</permissions instructions>"}]}}
{"timestamp":"2025-09-01T08:00:01.500Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context>\n<cwd>/p</cwd>\n</environment_context>"}]}}
{"timestamp":"2025-09-01T08:00:02.000Z","type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"rename parseConfig"}]}}
{"timestamp":"2025-09-01T08:00:02.100Z","type":"event_msg","payload":{"type":"user_message","message":"rename parseConfig"}}
{"timestamp":"2025-09-01T08:00:03.000Z","type":"response_item","payload":{"type":"reasoning","summary":[{"type":"summary_text","text":"thinking"}]}}
{"timestamp":"2025-09-01T08:00:04.000Z","type":"response_item","payload":{"type":"function_call","name":"shell","arguments":"{\"command\":[\"rg\",\"parseConfig\"]}","call_id":"call_1"}}
{"timestamp":"2025-09-01T08:00:05.000Z","type":"response_item","payload":{"type":"function_call_output","call_id":"call_1","output":"{\"output\":\"src/config.rs:12\",\"metadata\":{\"exit_code\":0}}"}}
{"timestamp":"2025-09-01T08:00:06.000Z","type":"response_item","payload":{"type":"custom_tool_call","name":"apply_patch","input":"*** Begin Patch","call_id":"call_2"}}
{"timestamp":"2025-09-01T08:00:07.000Z","type":"response_item","payload":{"type":"custom_tool_call_output","call_id":"call_2","output":"Success"}}
{"timestamp":"2025-09-01T08:00:08.000Z","type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"Renamed."}]}}
{"timestamp":"2025-09-01T08:00:09.000Z","type":"turn_context","payload":{"cwd":"/p"}}
)J";

// The developer message and the environment_context user message both come out as system. A call's
// output finds its tool name through call_id. For function_call_output only the inner "output"
// field of its JSON string is kept, so the exit_code in metadata is dropped.
const std::vector<Seen> kExpected = {
    {"system", "", "<permissions instructions>sandboxed</permissions instructions>"},
    {"system", "", "<environment_context>\n<cwd>/p</cwd>\n</environment_context>"},
    {"user", "", "rename parseConfig"},
    {"assistant", "shell", R"({"command":["rg","parseConfig"]})"},
    {"tool", "shell", "src/config.rs:12"},
    {"assistant", "apply_patch", "*** Begin Patch"},
    {"tool", "apply_patch", "Success"},
    {"assistant", "", "Renamed."},
};

// ZSTD_compressBound is the largest size one compression of data.size() bytes can take, so a
// single ZSTD_compress call at level 3 fits in the buffer. The buffer is then shrunk to the n
// bytes actually written.
std::string zstd(std::string_view data) {
  std::string out(ZSTD_compressBound(data.size()), '\0');
  size_t n = ZSTD_compress(out.data(), out.size(), data.data(), data.size(), 3);
  EXPECT_FALSE(ZSTD_isError(n));
  out.resize(n);
  return out;
}

TEST(CodexDecoder, PlainAndCompressedRollouts) {
  const std::string dir = ".codex/sessions/2025/09/01/";
  auto plain = decodeFiles(
      "codex", {{dir + "rollout-2025-09-01T08-00-00-0199.jsonl", std::string(kRollout)}});
  EXPECT_EQ(testing::seen(plain), kExpected);
  ASSERT_EQ(plain.size(), kExpected.size());
  // Index 2 is the user prompt. Its record's time ends in ":02.000Z" and comes out as ":02Z", so
  // the fraction of a second is dropped.
  EXPECT_EQ(plain[2].Time, "2025-09-01T08:00:02Z");

  EXPECT_EQ(
      decodeSeen("codex", {{dir + "rollout-2025-09-01T08-00-00-0199.jsonl.zst", zstd(kRollout)}}),
      kExpected);
}

TEST(CodexDecoder, OldestBareItemsAndDamagedInput) {
  std::string bare =
      R"({"id":"0188","timestamp":"2025-04-01T10:00:00Z","instructions":""})"
      "\n"
      R"({"record_type":"state"})"
      "\n"
      R"({"type":"message","role":"user","content":[{"type":"input_text","text":"hello codex"}]})"
      "\n"
      "{\"type\":\"message\",\"role\":\n"
      R"({"type":"local_shell_call","call_id":"c1","action":{"type":"exec","command":["ls"]}})"
      "\n"
      R"({"type":"function_call_output","call_id":"c1","output":"a.txt"})"
      "\n";
  // Only three of the six bare lines give messages. The session header and the record_type state
  // line give none, and the line cut after "role": is not JSON and is skipped. The
  // local_shell_call comes out as tool shell, with its action object as the text.
  EXPECT_EQ(decodeSeen("codex", {{".codex/archived_sessions/rollout-old.jsonl", bare}}),
            (std::vector<Seen>{
                {"user", "", "hello codex"},
                {"assistant", "shell", R"({"type":"exec","command":["ls"]})"},
                {"tool", "shell", "a.txt"},
            }));

  // A compressed rollout cut off half-way gives the messages before the cut; bytes that are
  // no zstd at all give none.
  std::string many;
  // Builds 3000 wrapped user prompts whose texts differ by a number computed from i.
  for (int i = 0; i < 3000; ++i) {
    many +=
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"prompt )" +
        std::to_string(i * 104729 % 1000003) + "\"}]}}\n";
  }
  std::string z = zstd(many);
  auto cut = decodeFiles("codex", {{".codex/sessions/r.jsonl.zst", z.substr(0, z.size() / 2)}});
  // Half of the compressed bytes must still give more than 10 messages but not all 3000, and
  // decodeFiles also expects no error status.
  EXPECT_GT(cut.size(), 10u);
  EXPECT_LT(cut.size(), 3000u);
  EXPECT_TRUE(decodeFiles("codex", {{".codex/sessions/r.jsonl.zst", "not zstd at all"}}).empty());
}

}  // namespace
}  // namespace kavel::transcript
