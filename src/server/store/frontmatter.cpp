/*
 * Parses the frontmatter block with Lines, a line reader that drops carriage returns, and a loop
 * that sets name or description from top-level "key: value" lines. A ">" or "|" value starts a
 * block whose indented, non-blank lines are collected and then joined by settle at the next
 * top-level line, the closing "---" or the end of the text.
 */
#include "server/store/frontmatter.h"

#include <vector>

#include "platform/text.h"

namespace kavel::server {

namespace {

// Hands out the lines of a text one at a time.
class Lines {
 public:
  explicit Lines(std::string_view text) : rest_(text) {}

  bool next(std::string_view& line) {
    if (done_) return false;
    size_t nl = rest_.find('\n');
    if (nl == std::string_view::npos) {
      // The last line counts only when it has something in it: "a\n" is one line.
      done_ = true;
      if (rest_.empty()) return false;
      line = rest_;
    } else {
      line = rest_.substr(0, nl);
      rest_.remove_prefix(nl + 1);
    }
    if (line.ends_with('\r')) line.remove_suffix(1);
    return true;
  }

 private:
  std::string_view rest_;
  bool done_ = false;
};

bool isBlockMarker(std::string_view v) { return v == ">" || v == "|" || v == ">-" || v == "|-"; }

std::string unquote(std::string value) {
  if (value.size() >= 2 && (value.front() == '"' || value.front() == '\'') &&
      value.back() == value.front()) {
    return value.substr(1, value.size() - 2);
  }
  return value;
}

}  // namespace

Frontmatter ParseFrontmatter(std::string_view text) {
  Frontmatter out;
  Lines lines(text);
  std::string_view line;
  if (!lines.next(line)) return out;
  if (line.starts_with("\xEF\xBB\xBF")) line.remove_prefix(3);
  if (trimSpace(line) != "---") return out;

  std::string* pending = nullptr;  // the field a ">" or "|" block is being collected for
  std::vector<std::string> collected;
  auto settle = [&] {
    if (!pending) return;
    *pending = trimSpace(join(collected, " "));
    pending = nullptr;
    collected.clear();
  };

  while (lines.next(line)) {
    std::string trimmed = trimSpace(line);
    if (trimmed == "---") break;
    // An empty line is not top-level, so a blank line inside a block is skipped rather than ending
    // it.
    bool topLevel = !line.empty() && line.front() != ' ' && line.front() != '\t';
    if (!topLevel) {
      if (pending && !trimmed.empty()) collected.push_back(std::move(trimmed));
      continue;
    }
    settle();
    if (line.front() == '#') continue;
    size_t colon = line.find(':');
    if (colon == std::string_view::npos) continue;
    std::string key = trimSpace(line.substr(0, colon));
    std::string value = trimSpace(line.substr(colon + 1));
    std::string* field = key == "name"          ? &out.Name
                         : key == "description" ? &out.Description
                                                : nullptr;
    if (isBlockMarker(value)) {
      // A block under a key other than name or description leaves pending null, so its lines are
      // dropped.
      pending = field;
      continue;
    }
    if (field) *field = unquote(std::move(value));
  }
  settle();
  return out;
}

}  // namespace kavel::server
