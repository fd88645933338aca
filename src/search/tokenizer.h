// The tokenizer of the search index, for text that mixes prose and code. Words are runs of
// letters and digits (any script; combining marks stay inside their word). An identifier is
// words joined by "_", ".", ":" or "-" (parse_config, std::vector, a.b.c, well-known), and a
// word is further split at camelCase humps (parseConfig; HTTPServer → http, server; OAuth stays
// oauth). Each part is a token at its own position, so a phrase of parts matches the identifier; in
// documents an identifier of several parts also yields its parts joined ("parseconfig") at the
// position of its first part, so that a query typed as one lower-case word finds the camelCase
// name. Tokens are lower-cased with Unicode simple case mapping and cut to kMaxTokenBytes.
//
// Pure functions of their input; safe on any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::search {

inline constexpr size_t kMaxTokenBytes = 64;

// Documents yield parts and joined identifiers; queries yield parts only.
enum class TokenMode { Document, Query };

// Called for each token: its folded text (valid during the call only), the byte range of the
// input it comes from, and whether it shares the position of the token before it. A non-zero
// return stops tokenizing and is returned by Tokenize.
using TokenCallback = int (*)(void* ctx, std::string_view token, size_t start, size_t end,
                              bool colocated);

int Tokenize(std::string_view text, TokenMode mode, void* ctx, TokenCallback cb);

struct Token {
  std::string text;
  size_t start = 0;
  size_t end = 0;
  bool colocated = false;
  bool operator==(const Token&) const = default;
};

// Every token of text, in order.
std::vector<Token> Tokens(std::string_view text, TokenMode mode);

// Lower-cases text with the tokenizer's case mapping (whole text, nothing split).
std::string FoldCase(std::string_view text);

}  // namespace kavel::search
