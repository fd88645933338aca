// Pi coding agent: one JSON-lines file per session below sessions/ of its folder. The first
// line is the session's header ({"type":"session","id","cwd",...}); then come entries of a
// tree ({"type","id","parentId","timestamp"}), the conversation in "message" entries whose
// message is a user message (content: a text or text and image parts), an assistant message
// (text, thinking and toolCall parts with name and arguments) or a tool's result
// ({"role":"toolResult","toolName","content"}), and the summary of what a compaction left
// out in "compaction" entries. Model changes, labels and the extensions' own entries are no
// conversation.

#include "transcript/json_lines_decoder.h"

namespace kavel::transcript {
namespace {

class PiDecoder : public JsonLinesDecoder {
 protected:
  bool wanted(std::string_view name) const override {
    return name.find("/sessions/") != std::string_view::npos && name.ends_with(".jsonl");
  }

  void record(dom::element rec, Emitter& out) override {
    std::string_view type = str(rec, "type");
    std::string time = normalizeTime(str(rec, "timestamp"));
    if (type == "compaction") {
      out.add(Role::System, std::move(time), std::string(str(rec, "summary")));
      return;
    }
    if (type != "message") return;
    auto m = member(rec, "message");
    if (!m || !m->is_object()) return;
    std::string_view role = str(*m, "role");
    auto content = member(*m, "content");
    if (role == "user") {
      std::string text;
      if (content) appendText(*content, text, false);
      out.add(Role::User, std::move(time), std::move(text));
    } else if (role == "assistant") {
      assistant(content, time, out);
    } else if (role == "toolResult") {
      std::string text;
      if (content) appendText(*content, text, false);
      out.add(Role::Tool, std::move(time), std::move(text), std::string(str(*m, "toolName")));
    }
  }

 private:
  // The assistant's texts as one message, then each tool call as one of its own.
  void assistant(std::optional<dom::element> content, const std::string& time, Emitter& out) {
    dom::array parts;
    if (!content || content->get(parts) != simdjson::SUCCESS) {
      std::string text;
      if (content) appendText(*content, text, false);
      out.add(Role::Assistant, time, std::move(text));
      return;
    }
    std::string text;
    for (dom::element part : parts) {
      if (str(part, "type") == "text") appendPart(text, str(part, "text"));
    }
    out.add(Role::Assistant, time, std::move(text));
    for (dom::element part : parts) {
      if (out.stopped()) return;
      if (str(part, "type") != "toolCall") continue;
      std::string tool(str(part, "name"));
      out.add(Role::Assistant, time, argumentsOf(part, "arguments"), tool.empty() ? "tool" : tool);
    }
  }
};

}  // namespace

std::unique_ptr<Decoder> newPiDecoder() { return std::make_unique<PiDecoder>(); }

}  // namespace kavel::transcript
