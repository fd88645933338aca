// The snippet of a search result: a plain-text excerpt of a message around its first hit,
// whitespace runs shown as one space, with the ranges of the matching tokens. Ranges are
// [start, end) offsets in code points of the snippet text.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "search/query.h"

namespace kavel::search {

inline constexpr size_t kSnippetChars = 240;

struct Snippet {
  std::string text;
  std::vector<std::pair<size_t, size_t>> highlights;
};

Snippet MakeSnippet(std::string_view text, const Query& q, size_t maxChars = kSnippetChars);

}  // namespace kavel::search
