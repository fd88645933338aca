// Qwen Code: one JSON-lines file per session, projects/<project>/chats/<session id>.jsonl.
// Every record carries uuid, parentUuid, sessionId, timestamp, cwd and a type: "user",
// "assistant", "tool_result" or "system" (compression checkpoints, slash commands,
// telemetry). The conversation is in the record's message, a content of the Gemini API:
// {"role","parts"} whose parts hold a text (a thought when marked "thought"), a
// functionCall {name, args} or a functionResponse {name, response}.

#include "transcript/json_lines_decoder.h"

namespace kavel::transcript {
namespace {

class QwenDecoder : public JsonLinesDecoder {
 protected:
  bool wanted(std::string_view name) const override {
    return name.find("/chats/") != std::string_view::npos && name.ends_with(".jsonl");
  }

  void record(dom::element rec, Emitter& out) override {
    std::string_view type = str(rec, "type");
    Role role;
    if (type == "user") {
      role = Role::User;
    } else if (type == "assistant") {
      role = Role::Assistant;
    } else if (type == "tool_result") {
      role = Role::Tool;
    } else {
      return;
    }
    std::string time = normalizeTime(str(rec, "timestamp"));
    auto m = member(rec, "message");
    if (!m) return;
    auto partsOf = member(*m, "parts");
    dom::array parts;
    if (!partsOf || partsOf->get(parts) != simdjson::SUCCESS) {
      std::string text;
      if (partsOf) appendText(*partsOf, text, false);
      out.add(role, std::move(time), std::move(text));
      return;
    }
    std::string text;
    for (dom::element part : parts) {
      bool thought = false;
      if (auto t = member(part, "thought"); t && t->get(thought) != simdjson::SUCCESS) {
        thought = false;
      }
      if (!thought) appendPart(text, str(part, "text"));
    }
    out.add(role, time, std::move(text));
    for (dom::element part : parts) {
      if (out.stopped()) return;
      if (auto call = member(part, "functionCall")) {
        std::string tool(str(*call, "name"));
        out.add(Role::Assistant, time, argumentsOf(*call, "args"), tool.empty() ? "tool" : tool);
      } else if (auto response = member(part, "functionResponse")) {
        std::string answer;
        if (auto r = member(*response, "response")) {
          std::string_view output = str(*r, "output");
          answer = output.empty() ? compact(*r) : std::string(output);
        }
        out.add(Role::Tool, time, std::move(answer), std::string(str(*response, "name")));
      }
    }
  }
};

}  // namespace

std::unique_ptr<Decoder> newQwenDecoder() { return std::make_unique<QwenDecoder>(); }

}  // namespace kavel::transcript
