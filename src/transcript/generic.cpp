/*
 * Recognizes a chat message in a JSON record of unknown shape by trying common member names in a
 * fixed order. genericMessage first finds a speaker through roleNamed, then text through textOf
 * and appendText, then a time through recordTime. For both speaker and time it falls back to the
 * nested message object, and it looks up a tool name only for tool messages.
 */
#include "transcript/generic.h"

#include <algorithm>
#include <cctype>

#include "transcript/decoder.h"

namespace kavel::transcript {

// Matching ignores ASCII case, so "Human" and "USER" both give User; any other name yields none.
std::optional<Role> roleNamed(std::string_view name) {
  std::string n(name);
  std::transform(n.begin(), n.end(), n.begin(), [](unsigned char c) { return std::tolower(c); });
  if (n == "user" || n == "human" || n == "you") return Role::User;
  if (n == "assistant" || n == "model" || n == "ai" || n == "gemini" || n == "bot" ||
      n == "agent") {
    return Role::Assistant;
  }
  if (n == "system" || n == "developer" || n == "info") return Role::System;
  if (n == "tool" || n == "function" || n == "tool_result" || n == "function_call_output") {
    return Role::Tool;
  }
  return std::nullopt;
}

std::string recordTime(dom::element record) {
  // The first key giving a valid time wins. A string that does not parse as RFC 3339 moves the
  // search on to the next key rather than ending it.
  for (std::string_view key : {"timestamp", "time", "created_at", "createdAt", "ts"}) {
    auto v = member(record, key);
    if (!v) continue;
    std::string_view s;
    if (v->get(s) == simdjson::SUCCESS) {
      std::string t = normalizeTime(s);
      if (!t.empty()) return t;
      continue;
    }
    // An epoch number such as 1700000000 becomes a time through timeFromEpoch.
    if (auto d = number(record, key)) {
      std::string t = timeFromEpoch(*d);
      if (!t.empty()) return t;
    }
  }
  return {};
}

namespace {

// An object is searched for content, text, then parts, stopping at the first that gives text. No
// bracketed type names are added, so a content holding only images leaves out empty.
void textOf(dom::element v, std::string& out) {
  if (v.is_object()) {
    for (std::string_view key : {"content", "text", "parts"}) {
      if (auto inner = member(v, key)) {
        appendText(*inner, out, false);
        if (!out.empty()) return;
      }
    }
    return;
  }
  appendText(v, out, false);
}

}  // namespace

std::optional<GenericMessage> genericMessage(dom::element record) {
  if (!record.is_object()) return std::nullopt;
  std::optional<Role> role;
  for (std::string_view key : {"role", "type", "author", "sender", "speaker"}) {
    std::string_view s = str(record, key);
    // A member that names no role does not stop the search: {"type":"event","author":"model"}
    // skips type and takes Assistant from author.
    if (!s.empty() && (role = roleNamed(s))) break;
  }
  auto message = member(record, "message");
  if (!role && message) role = roleNamed(str(*message, "role"));
  if (!role) return std::nullopt;

  GenericMessage m;
  m.role = *role;
  // Because message comes last, a record holding both content and message takes its text from
  // content.
  for (std::string_view key : {"content", "text", "parts", "message"}) {
    if (auto v = member(record, key)) {
      textOf(*v, m.text);
      if (!m.text.empty()) break;
    }
  }
  if (m.text.empty()) return std::nullopt;
  m.time = recordTime(record);
  if (m.time.empty() && message) m.time = recordTime(*message);
  if (m.role == Role::Tool) {
    for (std::string_view key : {"name", "tool", "tool_name", "toolName"}) {
      m.tool = std::string(str(record, key));
      if (!m.tool.empty()) break;
    }
  }
  return m;
}

}  // namespace kavel::transcript
