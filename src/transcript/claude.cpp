// Claude Code: JSON-lines transcripts below .claude/projects/ (the session's own, then its
// sub-agents': agent-*.jsonl beside it in older versions, <session>/subagents/ in current
// ones). A record of type "user" or "assistant" holds an API message whose content is a text
// or a list of blocks: text, thinking, tool_use (a call: name, id, input) and tool_result
// (the answer to the call of that id). Records of type "system" hold harness text; every
// other type (summaries, snapshots, progress) is no message. To-do lists, rewind backups and
// stored tool outputs travel in the archive too and are passed over.

#include <unordered_map>

#include "transcript/decoder.h"
#include "transcript/json.h"

namespace kavel::transcript {
namespace {

// Tool calls remembered to name their results; a session with more forgets the oldest half
// of what it knows rather than grow without bound.
constexpr size_t kMaxToolIds = 1 << 16;

class ClaudeDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    if (!name.starts_with(".claude/projects/") || !name.ends_with(".jsonl")) return;
    LineReader lines(content);
    std::string_view line;
    while (!out.stopped() && lines.next(line)) {
      dom::element rec;
      if (!json_.parse(line, rec) || !rec.is_object()) continue;
      record(rec, out);
    }
  }

 private:
  void record(dom::element rec, Emitter& out) {
    std::string_view type = str(rec, "type");
    std::string time = normalizeTime(str(rec, "timestamp"));
    if (type == "system") {
      std::string text;
      if (auto c = member(rec, "content")) appendText(*c, text);
      out.add(Role::System, std::move(time), std::move(text));
      return;
    }
    if (type != "user" && type != "assistant") return;
    auto message = member(rec, "message");
    if (!message) return;
    auto content = member(*message, "content");
    if (!content) return;
    Role role = type == "user" ? Role::User : Role::Assistant;
    // Text the harness adds as if the user had typed it (caveats, command output).
    if (role == Role::User) {
      dom::element meta;
      bool isMeta = false;
      if (rec["isMeta"].get(meta) == simdjson::SUCCESS && meta.get(isMeta) == simdjson::SUCCESS &&
          isMeta) {
        role = Role::System;
      }
    }
    dom::array blocks;
    if (content->get(blocks) != simdjson::SUCCESS) {
      std::string text;
      appendText(*content, text);
      out.add(role, std::move(time), std::move(text));
      return;
    }
    std::string text;
    for (dom::element block : blocks) {
      std::string_view btype = str(block, "type");
      if (btype == "text") {
        appendPart(text, str(block, "text"));
      } else if (btype == "tool_use" || btype == "server_tool_use") {
        flush(role, time, text, out);
        std::string tool(str(block, "name"));
        remember(str(block, "id"), tool);
        std::string input;
        if (auto in = member(block, "input")) input = compact(*in);
        out.add(Role::Assistant, time, std::move(input), tool.empty() ? "tool" : tool);
      } else if (btype == "tool_result" || btype.ends_with("_tool_result")) {
        flush(role, time, text, out);
        std::string result;
        if (auto c = member(block, "content")) appendText(*c, result);
        std::string tool;
        if (auto it = toolNames_.find(std::string(str(block, "tool_use_id")));
            it != toolNames_.end()) {
          tool = it->second;
        }
        out.add(Role::Tool, time, std::move(result), std::move(tool));
      } else if (btype == "thinking" || btype == "redacted_thinking") {
        // The model's private reasoning is not part of the conversation shown.
      } else if (!btype.empty()) {
        appendPart(text, "[" + std::string(btype) + "]");
      } else {
        std::string_view s;
        if (block.get(s) == simdjson::SUCCESS) appendPart(text, s);
      }
      if (out.stopped()) return;
    }
    flush(role, time, text, out);
  }

  static void flush(Role role, const std::string& time, std::string& text, Emitter& out) {
    if (text.empty()) return;
    out.add(role, time, std::move(text));
    text.clear();
  }

  void remember(std::string_view id, const std::string& tool) {
    if (id.empty() || tool.empty()) return;
    if (toolNames_.size() >= kMaxToolIds) toolNames_.clear();
    toolNames_.emplace(std::string(id), tool);
  }

  JsonParser json_;
  std::unordered_map<std::string, std::string> toolNames_;
};

}  // namespace

std::unique_ptr<Decoder> newClaudeDecoder() { return std::make_unique<ClaudeDecoder>(); }

}  // namespace kavel::transcript
