/*
 * Checks the aider and opencode transcript decoders by placing files at home-relative paths and
 * comparing the decoded messages as role, tool name and text. For aider, the markdown chat history
 * is split into messages by line prefixes, and the input history is used only when no chat history
 * is present. For opencode, two sources are decoded: a JSON-lines export of one database session,
 * and the on-disk storage tree of session, message and part files. Records that carry no
 * conversation text are dropped.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace kavel::transcript {
namespace {

using testing::decodeFiles;
using testing::decodeSeen;
using testing::Seen;

TEST(AiderDecoder, ChatHistory) {
  std::string md =
      "\n# aider chat started at 2025-03-01 09:15:02\n"
      "\n"
      "> Aider v0.80.0\n"
      "> Main model: sonnet\n"
      "\n"
      "#### make parse_config handle\n"
      "#### empty files\n"
      "\n"
      "Here is the change:\n"
      "\n"
      "```python\n"
      "def parse_config(path):\n"
      "    pass\n"
      "```\n"
      "\n"
      "> Applied edit to config.py\n"
      "> Commit 1a2b3c4 fix: handle empty files\n"
      "\n"
      "#### thanks\n"
      "\n"
      "You're welcome.\n";
  // The heading line becomes one system message and each run of "> " lines another, with the
  // prefixes stripped. Consecutive "#### " lines join into one user message. The text up to the
  // next marker is the assistant reply, with code fences and inner blank lines kept and trailing
  // blank lines dropped. The input history adds nothing when the chat history is present.
  EXPECT_EQ(decodeSeen("aider", {{".aider.chat.history.md", md},
                                 {".aider.input.history", "# 2025-03-01\n+make parse_config\n"}}),
            (std::vector<Seen>{
                {"system", "", "aider chat started at 2025-03-01 09:15:02"},
                {"system", "", "Aider v0.80.0\nMain model: sonnet"},
                {"user", "", "make parse_config handle\nempty files"},
                {"assistant", "",
                 "Here is the change:\n\n```python\ndef parse_config(path):\n    pass\n```"},
                {"system", "", "Applied edit to config.py\nCommit 1a2b3c4 fix: handle empty files"},
                {"user", "", "thanks"},
                {"assistant", "", "You're welcome."},
            }));
}

TEST(AiderDecoder, InputHistoryAlone) {
  // Each "# " timestamp line starts an entry; the "+" prefixes are stripped and consecutive lines
  // joined into one user message.
  EXPECT_EQ(decodeSeen("aider", {{".aider.input.history",
                                  "\n# 2025-03-01 09:15:10.123456\n+first prompt\n"
                                  "\n# 2025-03-01 09:16:00.000000\n+multi\n+line\n"}}),
            (std::vector<Seen>{{"user", "", "first prompt"}, {"user", "", "multi\nline"}}));
}

// An export of one opencode.db session as push writes it: header, project, session, the
// messages by creation time, then the parts by message.
constexpr std::string_view kExport =
    R"J({"export":"opencode session","version":1,"session_id":"ses_1","rows":{"project":1,"session":1,"message":2,"part":5}}
{"table":"project","row":{"id":"p1","worktree":"/w"}}
{"table":"session","row":{"id":"ses_1","title":"Fix flaky test"}}
{"table":"message","row":{"id":"msg_1","session_id":"ses_1","time_created":1735725600000,"time_updated":1,"data":"{\"role\":\"user\",\"time\":{\"created\":1735725600000}}"}}
{"table":"message","row":{"id":"msg_2","session_id":"ses_1","time_created":1735725601000,"time_updated":1,"data":"{\"role\":\"assistant\",\"time\":{\"created\":1735725601000}}"}}
{"table":"part","row":{"id":"prt_1","message_id":"msg_1","session_id":"ses_1","time_created":1,"time_updated":1,"data":"{\"type\":\"text\",\"text\":\"why is TestRetry flaky?\"}"}}
{"table":"part","row":{"id":"prt_2","message_id":"msg_2","session_id":"ses_1","time_created":1,"time_updated":1,"data":"{\"type\":\"step-start\"}"}}
{"table":"part","row":{"id":"prt_3","message_id":"msg_2","session_id":"ses_1","time_created":1,"time_updated":1,"data":"{\"type\":\"reasoning\",\"text\":\"hmm\"}"}}
{"table":"part","row":{"id":"prt_4","message_id":"msg_2","session_id":"ses_1","time_created":1,"time_updated":1,"data":"{\"type\":\"tool\",\"tool\":\"bash\",\"callID\":\"c1\",\"state\":{\"status\":\"completed\",\"input\":{\"command\":\"go test ./...\"},\"output\":\"ok\"}}"}}
{"table":"part","row":{"id":"prt_5","message_id":"msg_2","session_id":"ses_1","time_created":1,"time_updated":1,"data":"{\"type\":\"text\",\"text\":\"It races on the clock.\"}"}}
{"table":"part","row":{"id":"prt_6","message_id":"msg_2","session_id":"ses_1","time_created":1,"time_updated":1,"data":"not json"}}
)J";

TEST(OpencodeDecoder, DatabaseExport) {
  auto msgs = decodeFiles(
      "opencode", {{".local/share/opencode/opencode.db/ses_1.jsonl", std::string(kExport)}});
  // The project and session rows, step-start and reasoning parts, and the non-JSON row produce
  // nothing. The bash tool part yields an assistant call carrying its input JSON and a tool
  // message carrying its output.
  EXPECT_EQ(testing::seen(msgs), (std::vector<Seen>{
                                     {"user", "", "why is TestRetry flaky?"},
                                     {"assistant", "bash", R"({"command":"go test ./..."})"},
                                     {"tool", "bash", "ok"},
                                     {"assistant", "", "It races on the clock."},
                                 }));
  ASSERT_EQ(msgs.size(), 4u);
  // Times come from each message's time_created; msg_2 is 1000 ms after msg_1, so its messages
  // fall one second later.
  EXPECT_EQ(msgs[0].Time, "2025-01-01T10:00:00Z");
  EXPECT_EQ(msgs[3].Time, "2025-01-01T10:00:01Z");
}

TEST(OpencodeDecoder, StorageTree) {
  const std::string s = ".local/share/opencode/storage/";
  // Messages are read from message/<session> and parts from part/<message>. The synthetic text
  // part and the unparsable part are dropped. A tool part with error status reports its error text
  // as the tool output.
  EXPECT_EQ(
      decodeSeen(
          "opencode",
          {
              {s + "session/proj/ses_2.json", R"({"id":"ses_2","title":"t"})"},
              {s + "message/ses_2/msg_a.json",
               R"({"id":"msg_a","sessionID":"ses_2","role":"user","time":{"created":1735725600000}})"},
              {s + "part/msg_a/prt_1.json",
               R"({"id":"prt_1","messageID":"msg_a","type":"text","text":"list files"})"},
              {s + "part/msg_a/prt_2.json",
               R"({"id":"prt_2","messageID":"msg_a","type":"text","text":"ctx","synthetic":true})"},
              {s + "message/ses_2/msg_b.json",
               R"({"id":"msg_b","sessionID":"ses_2","role":"assistant"})"},
              {s + "part/msg_b/prt_3.json",
               R"({"id":"prt_3","messageID":"msg_b","type":"tool","tool":"list","state":{"status":"error","input":{"path":"."},"error":"denied"}})"},
              {s + "part/msg_b/prt_4.json", "{broken"},
          }),
      (std::vector<Seen>{
          {"user", "", "list files"},
          {"assistant", "list", R"({"path":"."})"},
          {"tool", "list", "denied"},
      }));
}

}  // namespace
}  // namespace kavel::transcript
