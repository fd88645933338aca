// Titles: the first line of what a person typed, cut to a width a table can show.

#include "agents/scan.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

constexpr size_t kTitleChars = 80;
constexpr std::string_view kEllipsis = "\xE2\x80\xA6";  // U+2026

}  // namespace

std::string cleanTitle(std::string_view text) {
  std::string s = trimSpace(text);
  // Agents wrap command output and system notes in tags or a "Caveat:" preamble; those are
  // not what the user asked.
  if (s.empty() || s.front() == '<' || s.starts_with("Caveat:")) return {};
  size_t cut = s.find_first_of("\r\n");
  if (cut != std::string::npos) s.resize(cut);
  if (runeCount(s) > kTitleChars) {
    s = truncateRunes(s, kTitleChars - 1);
    s.append(kEllipsis);
  }
  return s;
}

std::string contentTitle(const nlohmann::json* content) {
  if (content == nullptr || !content->is_array()) return cleanTitle(contentText(content));
  for (const auto& part : *content) {
    const std::string* text = stringMember(part, "text");
    if (text == nullptr || text->empty()) continue;
    if (std::string title = cleanTitle(*text); !title.empty()) return title;
  }
  return {};
}

}  // namespace kavel::agents
