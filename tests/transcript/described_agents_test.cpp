// The decoders of the agents described as data (Pi, Qwen Code, Kimi CLI, Copilot CLI,
// Factory Droid): each reads its agent's transcript file among the session's files, in the
// shape the agent writes it, and passes over records it does not know, broken lines and the
// session's other files.
#include <gtest/gtest.h>

#include "fixture.h"

namespace kavel::transcript {
namespace {

using testing::decodeFiles;
using testing::decodeSeen;
using testing::Files;
using testing::Seen;

struct Case {
  // Agent name passed through decodeFiles to DecodeArchive.
  std::string agent;
  // Relative path and content of each file packed into the archive. The kimi case adds wire.jsonl
  // and state.json beside context.jsonl, and its expected list shows they add nothing, not even a
  // second copy of the prompt from TurnBegin.
  Files files;
  // Expected messages in decode order, as role name, tool and text.
  std::vector<Seen> want;
};

// For "pi", the session header, model_change and the "not json" line give nothing, and the image
// and thinking parts are dropped. A toolResult takes its toolName, and a compaction record becomes
// a system message holding its summary. For "qwen", a part with thought set is dropped.
// functionCall and functionResponse become the call and a tool message whose text is
// response.output, and the ui_telemetry system record gives nothing.
const Case kCases[] = {
    {"pi",
     {{".pi/agent/sessions/--home-u-app--/2026-01-02T10-00-00_s1.jsonl",
       R"J({"type":"session","version":3,"id":"s1","timestamp":"2026-01-02T10:00:00.000Z","cwd":"/home/u/app"}
{"type":"model_change","id":"a","parentId":null,"timestamp":"2026-01-02T10:00:00.100Z","provider":"x","modelId":"y"}
{"type":"message","id":"b","parentId":"a","timestamp":"2026-01-02T10:00:01.000Z","message":{"role":"user","content":[{"type":"text","text":"list the tests"},{"type":"image","data":"AAAA","mimeType":"image/png"}],"timestamp":1767348001000}}
{"type":"message","id":"c","parentId":"b","timestamp":"2026-01-02T10:00:02.000Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"hm"},{"type":"text","text":"Looking."},{"type":"toolCall","id":"t1","name":"bash","arguments":{"command":"ls tests"}}],"stopReason":"toolUse"}}
{"type":"message","id":"d","parentId":"c","timestamp":"2026-01-02T10:00:03.000Z","message":{"role":"toolResult","toolCallId":"t1","toolName":"bash","content":[{"type":"text","text":"a_test.ts"}],"isError":false}}
not json
{"type":"compaction","id":"e","parentId":"d","timestamp":"2026-01-02T10:00:04.000Z","summary":"Listed the tests.","firstKeptEntryId":"d","tokensBefore":9}
{"type":"message","id":"f","parentId":"e","timestamp":"2026-01-02T10:00:05.000Z","message":{"role":"user","content":"thanks"}}
)J"}},
     {{"user", "", "list the tests"},
      {"assistant", "", "Looking."},
      {"assistant", "bash", R"({"command":"ls tests"})"},
      {"tool", "bash", "a_test.ts"},
      {"system", "", "Listed the tests."},
      {"user", "", "thanks"}}},
    {"qwen",
     {{".qwen/projects/-home-u-app/chats/s1.jsonl",
       R"J({"uuid":"1","parentUuid":null,"sessionId":"s1","timestamp":"2026-01-02T10:00:00.000Z","type":"user","cwd":"/home/u/app","message":{"role":"user","parts":[{"text":"fix the build"}]}}
{"uuid":"2","parentUuid":"1","sessionId":"s1","timestamp":"2026-01-02T10:00:01.000Z","type":"assistant","cwd":"/home/u/app","message":{"role":"model","parts":[{"text":"planning","thought":true},{"text":"Reading the log."},{"functionCall":{"id":"c1","name":"read_file","args":{"path":"build.log"}}}]}}
{"uuid":"3","parentUuid":"2","sessionId":"s1","timestamp":"2026-01-02T10:00:02.000Z","type":"tool_result","cwd":"/home/u/app","message":{"role":"user","parts":[{"functionResponse":{"id":"c1","name":"read_file","response":{"output":"error: missing ;"}}}]}}
{"uuid":"4","parentUuid":"3","sessionId":"s1","timestamp":"2026-01-02T10:00:03.000Z","type":"system","subtype":"ui_telemetry","cwd":"/home/u/app","systemPayload":{}}
{"uuid":"5","parentUuid":"4","sessionId":"s1","timestamp":"2026-01-02T10:00:04.000Z","type":"assistant","cwd":"/home/u/app","message":{"role":"model","parts":[{"text":"Fixed."}]}}
)J"}},
     {{"user", "", "fix the build"},
      {"assistant", "", "Reading the log."},
      {"assistant", "read_file", R"({"path":"build.log"})"},
      {"tool", "read_file", "error: missing ;"},
      {"assistant", "", "Fixed."}}},
    {"kimi",
     {{".kimi/sessions/0123abcd/s1/wire.jsonl",
       R"({"timestamp":1,"message":{"type":"TurnBegin","payload":{"user_input":"rename foo"}}})"
       "\n"},
      {".kimi/sessions/0123abcd/s1/context.jsonl",
       R"J({"role":"_system_prompt","content":"You are Kimi."}
{"role":"user","content":"rename foo"}
{"role":"_checkpoint","id":0}
{"role":"assistant","content":[{"type":"think","think":"grep first"},{"type":"text","text":"Searching."}],"tool_calls":[{"type":"function","id":"tc1","function":{"name":"Grep","arguments":"{\"pattern\": \"foo\"}"}}]}
{"role":"tool","content":[{"type":"text","text":"a.py:3"}],"tool_call_id":"tc1"}
{"role":"_usage","token_count":120}
{"role":"assistant","content":"Renamed."}
)J"},
      {".kimi/sessions/0123abcd/s1/state.json", R"({"title":"x"})"}},
     {{"user", "", "rename foo"},
      {"assistant", "", "Searching."},
      {"assistant", "Grep", R"({"pattern": "foo"})"},
      {"tool", "Grep", "a.py:3"},
      {"assistant", "", "Renamed."}}},
    {"copilot",
     {{".copilot/session-state/s1/events.jsonl",
       R"J({"type":"session.start","data":{"sessionId":"s1","context":{"cwd":"/home/u/app"}},"id":"e0","parentId":null,"timestamp":"2026-01-02T10:00:00.000Z"}
{"type":"user.message","data":{"content":"why does CI fail?"},"id":"e1","parentId":"e0","timestamp":"2026-01-02T10:00:01.000Z"}
{"type":"assistant.message_delta","data":{"deltaContent":"Let"},"id":"e2","parentId":"e1","timestamp":"2026-01-02T10:00:02.000Z"}
{"type":"assistant.message","data":{"messageId":"m1","content":"Let me look.","toolRequests":[{"toolCallId":"tc1","name":"bash","arguments":{"command":"gh run view"}},{"toolCallId":"tc2","name":"view","arguments":{"path":"ci.yml"}}]},"id":"e3","parentId":"e2","timestamp":"2026-01-02T10:00:03.000Z"}
{"type":"tool.execution_complete","data":{"toolCallId":"tc1","success":true,"result":{"content":"exit 1"}},"id":"e4","parentId":"e3","timestamp":"2026-01-02T10:00:04.000Z"}
{"type":"tool.execution_complete","data":{"toolCallId":"tc2","success":false,"error":{"message":"no such file"}},"id":"e5","parentId":"e4","timestamp":"2026-01-02T10:00:05.000Z"}
{"type":"assistant.message","data":{"messageId":"m2","content":"A test fails."},"id":"e6","parentId":"e5","timestamp":"2026-01-02T10:00:06.000Z"}
)J"}},
     {{"user", "", "why does CI fail?"},
      {"assistant", "", "Let me look."},
      {"assistant", "bash", R"({"command":"gh run view"})"},
      {"assistant", "view", R"({"path":"ci.yml"})"},
      {"tool", "bash", "exit 1"},
      {"tool", "view", "no such file"},
      {"assistant", "", "A test fails."}}},
    {"droid",
     {{".factory/sessions/-home-u-app/s1.jsonl",
       R"J({"type":"session_start","id":"s1","title":"Bump the version","cwd":"/home/u/app"}
{"type":"message","id":"m1","timestamp":"2026-01-02T10:00:01.000Z","message":{"role":"user","content":[{"type":"text","text":"Bump the version"}]}}
{"type":"message","id":"m2","timestamp":"2026-01-02T10:00:02.000Z","message":{"role":"assistant","content":[{"type":"thinking","thinking":"edit"},{"type":"text","text":"Editing."},{"type":"tool_use","id":"tu1","name":"Edit","input":{"file":"package.json"}}]}}
{"type":"message","id":"m3","timestamp":"2026-01-02T10:00:03.000Z","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":"done"}]}}
{"type":"todo_state","id":"t","todos":[]}
)J"}},
     {{"user", "", "Bump the version"},
      {"assistant", "", "Editing."},
      {"assistant", "Edit", R"({"file":"package.json"})"},
      {"tool", "Edit", "done"}}},
};

// For "kimi", the _system_prompt, _checkpoint and _usage records give no message and the think
// part is dropped. A tool call's arguments string is kept as written, spaces included, and the
// tool record gets its name Grep through tool_call_id. For "copilot", session.start and the
// streaming message_delta give nothing. Two toolRequests become two assistant messages in request
// order, ahead of both results, and a failed execution's error message becomes the tool text.
TEST(DescribedAgentDecoders, ReadTheAgentsTranscripts) {
  for (const Case& c : kCases) {
    EXPECT_EQ(decodeSeen(c.agent, c.files), c.want) << c.agent;
  }
}

TEST(DescribedAgentDecoders, TimesComeFromTheRecords) {
  for (const Case& c : kCases) {
    auto msgs = decodeFiles(c.agent, c.files);
    ASSERT_FALSE(msgs.empty()) << c.agent;
    // The kimi wire.jsonl record does carry a timestamp field, yet the first message's Time is
    // empty, so that field is not attached to the context messages.
    if (c.agent == "kimi") {
      // Kimi CLI's context records carry no time.
      EXPECT_EQ(msgs.front().Time, "");
    } else {
      // Only the prefix up to the tens of seconds is fixed, so both a fractional and a
      // whole-second form pass. The first message of each of these cases falls at second 00 or 01.
      EXPECT_TRUE(msgs.front().Time.starts_with("2026-01-02T10:00:0"))
          << c.agent << ": " << msgs.front().Time;
    }
  }
}

// Files that are no transcript, or hold nothing the decoders know, give no message and no
// error.
TEST(DescribedAgentDecoders, ForeignAndBrokenInputGivesNothing) {
  // The length of 9 keeps a NUL, a 0xFF byte and an object cut after "type", with its colon left
  // out. The lines that follow are an array, a bare string and an empty object: JSON, but not a
  // record these decoders take.
  const std::string garbage = std::string("\x00\xff{\"type\":", 9) + "\n[1,2]\n\"text\"\n{}\n";
  // Each agent is paired with a path where it keeps its transcript, so the garbage is read as that
  // agent's own file.
  const std::pair<std::string, std::string> cases[] = {
      {"pi", ".pi/agent/sessions/--p--/s.jsonl"},
      {"qwen", ".qwen/projects/-p/chats/s.jsonl"},
      {"kimi", ".kimi/sessions/h/s/context.jsonl"},
      {"copilot", ".copilot/session-state/s/events.jsonl"},
      {"droid", ".factory/sessions/-p/s.jsonl"},
  };
  for (const auto& [agent, name] : cases) {
    // decodeFiles also expects a success status, so the garbage must yield no message and no
    // error.
    EXPECT_TRUE(decodeSeen(agent, {{name, garbage}}).empty()) << agent;
    // The right records in a file the agent does not keep its transcript in.
    for (const Case& c : kCases) {
      if (c.agent != agent) continue;
      for (const auto& file : c.files) {
        // The same records under .elsewhere/notes.txt must give nothing. So these decoders read
        // only their transcript paths and, unlike the plain decoder on notes.txt, do not turn
        // other files into text messages.
        EXPECT_TRUE(decodeSeen(agent, {{".elsewhere/notes.txt", file.second}}).empty()) << agent;
      }
    }
  }
}

}  // namespace
}  // namespace kavel::transcript
