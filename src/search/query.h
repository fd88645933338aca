// A user's search text made into an FTS5 MATCH expression that the user cannot steer: the
// text is split into terms (words, or phrases in double quotes), each term is tokenized by
// the index's own tokenizer, and the expression is built only from the resulting tokens,
// each phrase quoted as an FTS5 string. FTS5 operators typed by the user (AND, OR, NOT,
// NEAR, *, ^, :, parentheses, column filters, an unbalanced quote) are therefore plain text.
//
// Every term must match inside one message. An unquoted term matches by prefix (refre finds
// refresh; parse_conf finds parse_config, the phrase "parse conf*"); a quoted phrase matches its
// tokens in order, exactly. Terms shorter than 2 characters are left out.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "platform/error.h"

namespace kavel::search {

// The longest query text taken, in characters.
inline constexpr size_t kMaxQueryChars = 1000;

struct Term {
  std::vector<std::string> parts;  // folded tokens, in order; matched as a phrase
  bool prefix = false;             // the last part matches as a prefix
  bool operator==(const Term&) const = default;
};

struct Query {
  std::vector<Term> terms;
  std::string match;  // the FTS5 expression of the terms
};

// Kind Invalid when the text is longer than kMaxQueryChars or has no term of at least two
// characters.
Result<Query> ParseQuery(std::string_view text);

// The FTS5 expression of the terms: each a quoted string, "*" after a prefix term, all joined
// by AND.
std::string MatchExpression(const std::vector<Term>& terms);

// Whether a folded token matches part `i` of the term on its own (exactly, or by prefix for
// the last part of a prefix term).
bool PartMatches(const Term& t, size_t i, std::string_view token);

}  // namespace kavel::search
