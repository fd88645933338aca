// Kimi CLI: a session is a folder sessions/<work directory digest>/<session id>/ holding
// context.jsonl (the conversation as the model sees it), wire.jsonl (the events shown to
// the user, which repeat it) and state.json. context.jsonl holds one message a line in the
// shape of the OpenAI chat API ({"role","content","tool_calls","tool_call_id"}, the content
// a text or text and think parts, a call's arguments a JSON text), and Kimi's own markers,
// whose roles begin with "_" (checkpoints, token usage). Only context.jsonl is read.

#include "transcript/json_lines_decoder.h"

namespace kavel::transcript {
namespace {

class KimiDecoder : public JsonLinesDecoder {
 protected:
  bool wanted(std::string_view name) const override {
    return name == "context.jsonl" || name.ends_with("/context.jsonl");
  }

  void record(dom::element rec, Emitter& out) override {
    std::string_view role = str(rec, "role");
    std::string text;
    if (auto c = member(rec, "content")) appendText(*c, text, false);
    if (role == "user") {
      out.add(Role::User, {}, std::move(text));
    } else if (role == "system") {
      out.add(Role::System, {}, std::move(text));
    } else if (role == "tool") {
      out.add(Role::Tool, {}, std::move(text), toolOf(str(rec, "tool_call_id")));
    } else if (role == "assistant") {
      out.add(Role::Assistant, {}, std::move(text));
      auto calls = member(rec, "tool_calls");
      dom::array list;
      if (!calls || calls->get(list) != simdjson::SUCCESS) return;
      for (dom::element call : list) {
        if (out.stopped()) return;
        auto fn = member(call, "function");
        if (!fn) continue;
        std::string tool(str(*fn, "name"));
        remember(str(call, "id"), tool);
        out.add(Role::Assistant, {}, argumentsOf(*fn, "arguments"), tool.empty() ? "tool" : tool);
      }
    }
  }
};

}  // namespace

std::unique_ptr<Decoder> newKimiDecoder() { return std::make_unique<KimiDecoder>(); }

}  // namespace kavel::transcript
