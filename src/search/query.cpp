/*
 * Turns a user's search text into terms and the FTS5 MATCH expression for them. Unquoted words
 * become prefix terms and closed quoted spans become exact phrases. Each is tokenized in query
 * mode and dropped when its tokens hold fewer than 2 code points.
 */
#include "search/query.h"

#include "search/tokenizer.h"

namespace kavel::search {
namespace {

// Counts every byte that is not a UTF-8 continuation byte (10xxxxxx), so "é" (2 bytes) counts 1.
size_t codePoints(std::string_view s) {
  size_t n = 0;
  for (unsigned char c : s) n += (c & 0xC0) != 0x80;
  return n;
}

bool space(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v';
}

// Adds the term of one word or phrase when it is long enough to search for.
void addTerm(std::string_view text, bool prefix, std::vector<Term>& out) {
  Term t;
  t.prefix = prefix;
  size_t chars = 0;
  for (Token& tok : Tokens(text, TokenMode::Query)) {
    chars += codePoints(tok.text);
    t.parts.push_back(std::move(tok.text));
  }
  if (t.parts.empty() || chars < 2) return;
  out.push_back(std::move(t));
}

}  // namespace

Result<Query> ParseQuery(std::string_view text) {
  // The limit is in code points, not bytes.
  if (codePoints(text) > kMaxQueryChars) {
    return fail(ErrorKind::Invalid, "query is longer than {} characters", kMaxQueryChars);
  }
  Query q;
  size_t i = 0;
  std::string word;
  auto flush = [&] {
    if (!word.empty()) addTerm(word, true, q.terms);
    word.clear();
  };
  while (i < text.size()) {
    char c = text[i];
    if (space(c)) {
      flush();
      ++i;
      continue;
    }
    if (c == '"') {
      size_t close = text.find('"', i + 1);
      if (close != std::string_view::npos) {
        flush();
        // An empty pair of quotes gives no tokens, so it adds nothing.
        addTerm(text.substr(i + 1, close - i - 1), false, q.terms);
        i = close + 1;
        continue;
      }
      // An unbalanced quote is only a character, which separates words.
    }
    word += c;
    ++i;
  }
  flush();
  if (q.terms.empty()) {
    return fail(ErrorKind::Invalid, "query needs a word of at least 2 characters");
  }
  q.match = MatchExpression(q.terms);
  return q;
}

// Terms {foo, bar} (prefix) and {baz} give "foo bar"* AND "baz". A quote inside a part is doubled,
// as FTS5 strings require.
std::string MatchExpression(const std::vector<Term>& terms) {
  std::string out;
  for (const Term& t : terms) {
    if (!out.empty()) out += " AND ";
    out += '"';
    for (size_t i = 0; i < t.parts.size(); ++i) {
      if (i > 0) out += ' ';
      for (char c : t.parts[i]) {
        if (c == '"') out += '"';
        out += c;
      }
    }
    out += '"';
    if (t.prefix) out += '*';
  }
  return out;
}

bool PartMatches(const Term& t, size_t i, std::string_view token) {
  const std::string& p = t.parts[i];
  // Only a prefix term's last part may match the start of a longer token.
  if (t.prefix && i + 1 == t.parts.size()) return token.starts_with(p);
  return token == p;
}

}  // namespace kavel::search
