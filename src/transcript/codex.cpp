// Codex CLI rollouts: one JSON-lines file (plain, or compressed as ".jsonl.zst" once idle).
// Current versions wrap every item as {"timestamp", "type", "payload"}; the conversation is
// in the "response_item" records (messages by role, function and custom tool calls with
// their outputs, local shell calls, web searches), while "event_msg" records repeat it for
// the terminal and are passed over. The oldest rollouts hold the items bare, one a line.

#include <unordered_map>

#include "transcript/decoder.h"
#include "transcript/json.h"
#include "transcript/zstd_source.h"

namespace kavel::transcript {
namespace {

constexpr size_t kMaxCallIds = 1 << 16;

// User messages that Codex writes itself ahead of the prompt: the project's instructions and
// the environment block.
bool injected(std::string_view text) {
  size_t i = text.find_first_not_of(" \t\r\n");
  if (i == std::string_view::npos) return false;
  text.remove_prefix(i);
  return text.starts_with("# AGENTS.md instructions for ") ||
         text.starts_with("<environment_context>") || text.starts_with("<user_instructions>") ||
         text.starts_with("<permissions instructions>");
}

class CodexDecoder : public Decoder {
 public:
  void entry(const std::string& name, const archive::Source& content, Emitter& out) override {
    if (name.ends_with(".jsonl.zst")) {
      ZstdSource plain(content);
      lines(plain.source(), out);
    } else if (name.ends_with(".jsonl")) {
      lines(content, out);
    }
  }

 private:
  void lines(const archive::Source& content, Emitter& out) {
    LineReader reader(content);
    std::string_view line;
    while (!out.stopped() && reader.next(line)) {
      dom::element rec;
      if (!json_.parse(line, rec) || !rec.is_object()) continue;
      std::string time = normalizeTime(str(rec, "timestamp"));
      if (auto payload = member(rec, "payload")) {
        if (str(rec, "type") == "response_item") item(*payload, std::move(time), out);
        continue;
      }
      item(rec, std::move(time), out);
    }
  }

  void item(dom::element it, std::string time, Emitter& out) {
    std::string_view type = str(it, "type");
    if (type == "message") {
      std::string_view roleName = str(it, "role");
      std::string text;
      if (auto c = member(it, "content")) appendText(*c, text);
      Role role = Role::System;
      if (roleName == "user") role = injected(text) ? Role::System : Role::User;
      if (roleName == "assistant") role = Role::Assistant;
      out.add(role, std::move(time), std::move(text));
    } else if (type == "function_call" || type == "custom_tool_call") {
      std::string tool(str(it, "name"));
      remember(str(it, "call_id"), tool);
      std::string args;
      if (auto a = member(it, type == "function_call" ? "arguments" : "input")) args = compact(*a);
      out.add(Role::Assistant, std::move(time), std::move(args), tool.empty() ? "tool" : tool);
    } else if (type == "local_shell_call") {
      remember(str(it, "call_id"), "shell");
      std::string args;
      if (auto a = member(it, "action")) args = compact(*a);
      out.add(Role::Assistant, std::move(time), std::move(args), "shell");
    } else if (type == "web_search_call") {
      std::string args;
      if (auto a = member(it, "action")) args = compact(*a);
      out.add(Role::Assistant, std::move(time), std::move(args), "web_search");
    } else if (type == "function_call_output" || type == "custom_tool_call_output") {
      std::string tool;
      if (auto found = calls_.find(std::string(str(it, "call_id"))); found != calls_.end()) {
        tool = found->second;
      }
      out.add(Role::Tool, std::move(time), outputText(it), std::move(tool));
    }
    // Reasoning, compaction markers and state records are no conversation.
  }

  // The output of a call: a text, a JSON text {"output": ...} (older shell calls), or a
  // list of content parts.
  std::string outputText(dom::element it) {
    auto o = member(it, "output");
    if (!o) return {};
    std::string_view s;
    if (o->get(s) == simdjson::SUCCESS) {
      if (s.starts_with("{\"output\"")) {
        dom::element inner;
        if (inner_.parse(s, inner)) {
          std::string_view text = str(inner, "output");
          if (!text.empty()) return std::string(text);
        }
      }
      return std::string(s);
    }
    std::string text;
    if (auto content = member(*o, "content")) {
      appendText(*content, text);
    } else {
      appendText(*o, text);
    }
    return text;
  }

  void remember(std::string_view id, std::string_view tool) {
    if (id.empty() || tool.empty()) return;
    if (calls_.size() >= kMaxCallIds) calls_.clear();
    calls_.emplace(std::string(id), std::string(tool));
  }

  JsonParser json_;
  JsonParser inner_;
  std::unordered_map<std::string, std::string> calls_;
};

}  // namespace

std::unique_ptr<Decoder> newCodexDecoder() { return std::make_unique<CodexDecoder>(); }

}  // namespace kavel::transcript
