// Factory Droid: one JSON-lines file per session, sessions/<project>/<session id>.jsonl,
// beginning with a "session_start" line (id, title, cwd). The conversation is in "message"
// lines whose message has a role and a content of blocks in the shape of the Anthropic API:
// text, tool_use (name, input) and tool_result (tool_use_id, content). Blocks of other types
// (thinking, images) are passed over.

#include "transcript/json_lines_decoder.h"

namespace kavel::transcript {
namespace {

class DroidDecoder : public JsonLinesDecoder {
 protected:
  bool wanted(std::string_view name) const override {
    return name.find("/sessions/") != std::string_view::npos && name.ends_with(".jsonl");
  }

  void record(dom::element rec, Emitter& out) override {
    if (str(rec, "type") != "message") return;
    auto m = member(rec, "message");
    if (!m || !m->is_object()) return;
    std::string time = normalizeTime(str(rec, "timestamp"));
    std::string_view roleName = str(*m, "role");
    const Role role = roleName == "user"        ? Role::User
                      : roleName == "assistant" ? Role::Assistant
                                                : Role::System;
    auto content = member(*m, "content");
    dom::array blocks;
    if (!content || content->get(blocks) != simdjson::SUCCESS) {
      std::string text;
      if (content) appendText(*content, text, false);
      out.add(role, std::move(time), std::move(text));
      return;
    }
    std::string text;
    for (dom::element b : blocks) {
      if (str(b, "type") == "text") appendPart(text, str(b, "text"));
    }
    out.add(role, time, std::move(text));
    for (dom::element b : blocks) {
      if (out.stopped()) return;
      std::string_view type = str(b, "type");
      if (type == "tool_use") {
        std::string tool(str(b, "name"));
        remember(str(b, "id"), tool);
        out.add(Role::Assistant, time, argumentsOf(b, "input"), tool.empty() ? "tool" : tool);
      } else if (type == "tool_result") {
        std::string answer;
        if (auto c = member(b, "content")) appendText(*c, answer, false);
        out.add(Role::Tool, time, std::move(answer), toolOf(str(b, "tool_use_id")));
      }
    }
  }
};

}  // namespace

std::unique_ptr<Decoder> newDroidDecoder() { return std::make_unique<DroidDecoder>(); }

}  // namespace kavel::transcript
