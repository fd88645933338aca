/*
 * Tests the "gemini" decoder on three inputs: a whole chat JSON document, a JSON-lines chat log
 * whose update records rewind, replace or reset earlier messages, and an older logs.json prompt
 * list read when no chat exists. Other session files, such as .project_root and a logs.json beside
 * a chat, add no message. A document cut short yields the messages before the cut, and bytes that
 * are not JSON yield none.
 */
#include <gtest/gtest.h>

#include "fixture.h"

namespace kavel::transcript {
namespace {

using testing::decodeFiles;
using testing::decodeSeen;
using testing::Seen;

// Thoughts are dropped. Each tool call gives the call and then its result, taken from
// functionResponse.response.output or, when there is no result, from resultDisplay. The info
// record becomes a system message, and the unknown type "mystery" and the bare string are skipped.
constexpr std::string_view kChatJson = R"J({
  "sessionId": "a1", "projectHash": "x", "startTime": "2025-07-01T09:00:00.000Z",
  "messages": [
    {"id": "m1", "timestamp": "2025-07-01T09:00:01.000Z", "type": "user",
     "content": [{"text": "Add a cache to fetchUser"}]},
    {"id": "m2", "timestamp": "2025-07-01T09:00:02.000Z", "type": "gemini", "content": "Reading the file.",
     "thoughts": [{"subject": "Plan", "description": "secret"}],
     "toolCalls": [{"id": "t1", "name": "read_file", "args": {"path": "user.ts"},
                    "result": [{"functionResponse": {"id": "t1", "name": "read_file",
                                "response": {"output": "export function fetchUser() {}"}}}],
                    "status": "success", "timestamp": "2025-07-01T09:00:03.000Z"},
                   {"id": "t2", "name": "run_shell_command", "args": {"command": "npm test"},
                    "resultDisplay": "2 passed", "status": "success"}]},
    {"id": "m3", "type": "info", "content": "Request cancelled."},
    {"id": "m4", "type": "mystery", "content": "skipped"},
    "a bare string",
    {"id": "m5", "timestamp": "2025-07-01T09:01:00Z", "type": "gemini", "content": "Done: cached."}
  ],
  "lastUpdated": "2025-07-01T09:01:00.000Z"
})J";

TEST(GeminiDecoder, ChatDocument) {
  auto msgs = decodeFiles(
      "gemini",
      {
          {".gemini/tmp/app/.project_root", "/home/u/app\n"},
          {".gemini/tmp/app/chats/session-2025-07-01T09-00-a1.json", std::string(kChatJson)},
          {".gemini/tmp/app/logs.json", R"([{"type":"user","message":"Add a cache"}])"},
      });
  EXPECT_EQ(testing::seen(msgs),
            (std::vector<Seen>{
                {"user", "", "Add a cache to fetchUser"},
                {"assistant", "", "Reading the file."},
                {"assistant", "read_file", R"({"path":"user.ts"})"},
                {"tool", "read_file", "export function fetchUser() {}"},
                {"assistant", "run_shell_command", R"({"command":"npm test"})"},
                {"tool", "run_shell_command", "2 passed"},
                {"system", "", "Request cancelled."},
                {"assistant", "", "Done: cached."},
            }));
  ASSERT_EQ(msgs.size(), 8u);
  EXPECT_EQ(msgs[0].Time, "2025-07-01T09:00:01Z");
  // The read_file call message takes its tool call's own timestamp, one second later than that of
  // m2, the message it belongs to.
  EXPECT_EQ(msgs[2].Time, "2025-07-01T09:00:03Z");
}

TEST(GeminiDecoder, ChatLogWithUpdatesRewindsAndResets) {
  // "$rewindTo" u1 removes u1 itself and g1 after it. g2 arrives twice, first empty and then full,
  // and appears once, in its later version. "{broken" and the "$set" of lastUpdated give nothing.
  std::string log =
      R"({"sessionId":"b","projectHash":"x","startTime":"2025-07-02T10:00:00Z"})"
      "\n"
      R"({"id":"u1","type":"user","content":[{"text":"first try"}]})"
      "\n"
      R"({"id":"g1","type":"gemini","content":"answer one"})"
      "\n"
      R"({"$rewindTo":"u1"})"
      "\n"
      R"({"id":"u2","type":"user","content":"second try","timestamp":"2025-07-02T10:05:00Z"})"
      "\n"
      R"({"id":"g2","type":"gemini","content":""})"
      "\n"
      "{broken\n"
      R"({"id":"g2","type":"gemini","content":"answer two","toolCalls":[{"id":"c","name":"glob","args":{"pattern":"*.go"},"resultDisplay":"main.go"}]})"
      "\n"
      R"({"$set":{"lastUpdated":"2025-07-02T10:06:00Z"}})"
      "\n";
  EXPECT_EQ(decodeSeen("gemini", {{".gemini/tmp/app/chats/session-b.jsonl", log}}),
            (std::vector<Seen>{
                {"user", "", "second try"},
                {"assistant", "", "answer two"},
                {"assistant", "glob", R"({"pattern":"*.go"})"},
                {"tool", "glob", "main.go"},
            }));

  // A reset sets the whole list again; messages after it add to that list.
  std::string reset =
      R"({"sessionId":"c"})"
      "\n"
      R"({"id":"x","type":"user","content":"gone"})"
      "\n"
      R"({"$set":{"messages":[{"type":"user","content":"batch prompt"},{"id":"y","type":"gemini","content":"kept"}]}})"
      "\n"
      R"({"id":"z","type":"user","content":"after"})"
      "\n";
  // The entry without an id in the $set list is kept, "gone" is replaced, and "after" is added
  // behind the replaced list.
  EXPECT_EQ(decodeSeen("gemini", {{".gemini/tmp/tool-1/chats/session-c.jsonl", reset}}),
            (std::vector<Seen>{
                {"user", "", "batch prompt"},
                {"assistant", "", "kept"},
                {"user", "", "after"},
            }));
}

TEST(GeminiDecoder, PromptLogWithoutChatsAndDamagedDocuments) {
  // A logs.json array with no chat beside it is read as user prompts. The null entry is skipped,
  // and an entry without a timestamp still counts.
  EXPECT_EQ(
      decodeSeen(
          "gemini",
          {{".gemini/tmp/abc/logs.json",
            R"([{"sessionId":"s","messageId":0,"type":"user","message":"old log","timestamp":"2025-01-01T00:00:00.000Z"},null,{"type":"user","message":"second"}])"}}),
      (std::vector<Seen>{{"user", "", "old log"}, {"user", "", "second"}}));
  // A document cut off mid-way gives the messages before the cut.
  std::string cut(kChatJson.substr(0, kChatJson.find("\"m3\"")));
  auto msgs = decodeFiles("gemini", {{".gemini/tmp/app/chats/session-x.json", cut}});
  // The cut ends just before m3's id, leaving m1 and m2 whole. One user message plus m2's text and
  // two call-and-result pairs make 6.
  EXPECT_EQ(msgs.size(), 6u);
  EXPECT_TRUE(
      decodeFiles("gemini", {{".gemini/tmp/app/chats/session-y.json", "\x89PNG\r\n"}}).empty());
}

}  // namespace
}  // namespace kavel::transcript
