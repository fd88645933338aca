// Decodes arbitrary bytes as a session of one of the agents: the first byte picks the
// decoder and the name of the archive entry the rest of the input is handed to as its
// content (for the opencode storage tree, the rest is split into a message file and a part
// file; the last choices read the rest as a whole session archive). Every message must
// come out numbered in order, and decoding must end however broken the input.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "transcript/decoder.h"

namespace {

using kavel::archive::Source;
using namespace kavel::transcript;

struct Choice {
  const char* agent;
  const char* name;
};

const Choice kChoices[] = {
    {"claude", ".claude/projects/-p/s.jsonl"},
    {"claude", ".claude/projects/-p/s/subagents/agent-a.jsonl"},
    {"codex", ".codex/sessions/2025/01/01/rollout-x.jsonl"},
    {"codex", ".codex/sessions/2025/01/01/rollout-x.jsonl.zst"},
    {"gemini", ".gemini/tmp/p/chats/session-x.json"},
    {"gemini", ".gemini/tmp/p/chats/session-x.jsonl"},
    {"gemini", ".gemini/tmp/p/logs.json"},
    {"cursor", ".cursor/projects/p/agent-transcripts/c/c.jsonl"},
    {"cursor", ".cursor/chats/h/c/store.db"},
    {"opencode", ".local/share/opencode/opencode.db/ses_x.jsonl"},
    {"opencode", ""},  // storage tree: a message file and a part file
    {"aider", ".aider.chat.history.md"},
    {"aider", ".aider.input.history"},
    {"mybot", ".mybot/session.log"},
    {"pi", ".pi/agent/sessions/--p--/s.jsonl"},
    {"qwen", ".qwen/projects/-p/chats/s.jsonl"},
    {"kimi", ".kimi/sessions/h/s/context.jsonl"},
    {"copilot", ".copilot/session-state/s/events.jsonl"},
    {"droid", ".factory/sessions/-p/s.jsonl"},
};
const char* const kAgents[] = {"claude", "codex", "gemini", "cursor", "opencode", "aider",
                               "mybot",  "pi",    "qwen",   "kimi",   "copilot",  "droid"};

Source memorySource(std::string_view data) {
  auto pos = std::make_shared<size_t>(0);
  return Source::callback([data, pos](char* buf, size_t cap) -> kavel::Result<size_t> {
    // Small, uneven pieces, as an archive entry's blocks arrive.
    size_t n = std::min({cap, data.size() - *pos, size_t(1 + *pos % 4093)});
    std::memcpy(buf, data.data() + *pos, n);
    *pos += n;
    return n;
  });
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  std::string_view rest(reinterpret_cast<const char*>(data) + 2, size - 2);
  int64_t expected = 0;
  int64_t limit = 1 + data[1] % 64;  // stop early now and then
  auto emit = [&](Message&& m) {
    if (m.Index != expected) abort();
    ++expected;
    return m.Index + 1 < limit || data[1] >= 128;
  };
  const size_t nChoices = sizeof kChoices / sizeof kChoices[0];
  size_t pick = data[0] % (nChoices + 2);
  if (pick >= nChoices) {
    const char* agent = kAgents[data[1] % (sizeof kAgents / sizeof kAgents[0])];
    (void)DecodeSource(memorySource(rest), agent, emit);
    return 0;
  }
  const Choice& c = kChoices[pick];
  std::unique_ptr<Decoder> decoder = newDecoder(c.agent);
  Emitter out(emit);
  if (*c.name == '\0') {
    size_t half = rest.size() / 2;
    const std::string dir = ".local/share/opencode/storage/";
    decoder->entry(dir + "message/ses_x/msg_a.json", memorySource(rest.substr(0, half)), out);
    if (!out.stopped()) {
      decoder->entry(dir + "part/msg_a/prt_a.json", memorySource(rest.substr(half)), out);
    }
  } else {
    decoder->entry(c.name, memorySource(rest), out);
  }
  if (!out.stopped()) decoder->finish(out);
  return 0;
}
