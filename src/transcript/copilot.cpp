// GitHub Copilot CLI: a session is a folder session-state/<session id>/ whose events.jsonl
// holds one event a line, {"type","data","id","parentId","timestamp"}. The conversation is
// in "user.message" (data.content), "assistant.message" (data.content and the tool calls it
// requests, data.toolRequests with toolCallId, name and arguments) and
// "tool.execution_complete" (data.toolCallId, data.result.content, or data.error.message
// when the call failed). The session's start, streaming deltas, turns and the rest are
// passed over.

#include "transcript/json_lines_decoder.h"

namespace kavel::transcript {
namespace {

class CopilotDecoder : public JsonLinesDecoder {
 protected:
  bool wanted(std::string_view name) const override {
    return name == "events.jsonl" || name.ends_with("/events.jsonl");
  }

  void record(dom::element rec, Emitter& out) override {
    std::string_view type = str(rec, "type");
    auto data = member(rec, "data");
    if (!data || !data->is_object()) return;
    std::string time = normalizeTime(str(rec, "timestamp"));
    if (type == "user.message") {
      out.add(Role::User, std::move(time), std::string(str(*data, "content")));
    } else if (type == "assistant.message") {
      out.add(Role::Assistant, time, std::string(str(*data, "content")));
      auto requests = member(*data, "toolRequests");
      dom::array list;
      if (!requests || requests->get(list) != simdjson::SUCCESS) return;
      for (dom::element call : list) {
        if (out.stopped()) return;
        std::string tool(str(call, "name"));
        remember(str(call, "toolCallId"), tool);
        out.add(Role::Assistant, time, argumentsOf(call, "arguments"),
                tool.empty() ? "tool" : tool);
      }
    } else if (type == "tool.execution_complete") {
      std::string text;
      if (auto result = member(*data, "result")) text = std::string(str(*result, "content"));
      if (text.empty()) {
        if (auto error = member(*data, "error")) text = std::string(str(*error, "message"));
      }
      out.add(Role::Tool, std::move(time), std::move(text), toolOf(str(*data, "toolCallId")));
    }
  }
};

}  // namespace

std::unique_ptr<Decoder> newCopilotDecoder() { return std::make_unique<CopilotDecoder>(); }

}  // namespace kavel::transcript
