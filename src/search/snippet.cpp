#include "search/snippet.h"

#include <algorithm>
#include <cstdint>

#include "search/tokenizer.h"

namespace kavel::search {
namespace {

// How many characters of context come before the first hit when the message is longer than
// the snippet.
constexpr size_t kLeadChars = 60;

size_t utf8Length(uint8_t c) {
  if (c < 0x80) return 1;
  if ((c & 0xE0) == 0xC0) return 2;
  if ((c & 0xF0) == 0xE0) return 3;
  if ((c & 0xF8) == 0xF0) return 4;
  return 0;
}

bool validAt(std::string_view s, size_t i, size_t len) {
  if (len == 0 || i + len > s.size()) return false;
  for (size_t k = 1; k < len; ++k)
    if ((uint8_t(s[i + k]) & 0xC0) != 0x80) return false;
  return true;
}

}  // namespace

Snippet MakeSnippet(std::string_view text, const Query& q, size_t maxChars) {
  // The byte ranges of the tokens that match a part of a term.
  std::vector<std::pair<size_t, size_t>> hits;
  for (const Token& tok : Tokens(text, TokenMode::Document)) {
    bool match = false;
    for (const Term& t : q.terms) {
      for (size_t i = 0; i < t.parts.size() && !match; ++i) match = PartMatches(t, i, tok.text);
      if (match) break;
    }
    if (match) hits.emplace_back(tok.start, tok.end);
  }

  // The text as shown: whitespace and control runs as one space, broken bytes as U+FFFD;
  // at[b] is the shown character where input byte b begins.
  std::vector<std::string_view> chars;
  std::vector<uint32_t> at(text.size() + 1, 0);
  bool pendingSpace = false;
  for (size_t i = 0; i < text.size();) {
    uint8_t c = uint8_t(text[i]);
    size_t len = utf8Length(c);
    bool ok = validAt(text, i, len);
    if (!ok) len = 1;
    bool blank = c < 0x20 || c == ' ' || c == 0x7f;
    if (blank) {
      pendingSpace = !chars.empty();
    } else {
      if (pendingSpace) chars.push_back(" ");
      pendingSpace = false;
    }
    for (size_t k = 0; k < len; ++k) at[i + k] = uint32_t(chars.size());
    if (!blank) chars.push_back(ok ? text.substr(i, len) : std::string_view("\xEF\xBF\xBD"));
    i += len;
  }
  at[text.size()] = uint32_t(chars.size());

  size_t total = chars.size(), start = 0;
  if (total > maxChars && !hits.empty()) {
    size_t first = at[hits.front().first];
    start = first > kLeadChars ? first - kLeadChars : 0;
    start = std::min(start, total - maxChars);
    // Begin at a word when one starts shortly after the cut.
    for (size_t k = start; k < first && k < start + 20; ++k) {
      if (chars[k] == " ") {
        start = k + 1;
        break;
      }
    }
  }
  size_t end = std::min(total, start + maxChars);

  Snippet s;
  for (size_t k = start; k < end; ++k) s.text += chars[k];
  for (auto [b, e] : hits) {
    size_t hs = std::max<size_t>(at[b], start), he = std::min<size_t>(at[e], end);
    if (hs >= he) continue;
    hs -= start, he -= start;
    if (!s.highlights.empty() && hs <= s.highlights.back().second) {
      s.highlights.back().second = std::max(s.highlights.back().second, he);
    } else {
      s.highlights.emplace_back(hs, he);
    }
  }
  return s;
}

}  // namespace kavel::search
