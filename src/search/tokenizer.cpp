#include "search/tokenizer.h"

#include <locale.h>
#include <wctype.h>

#include <cstdint>

#include "platform/utf8.h"

namespace kavel::search {
namespace {

// Combining marks belong to the letter before them (a decomposed "é" is one word), though
// the C library classes them as punctuation.
bool combining(char32_t cp) {
  return (cp >= 0x300 && cp <= 0x36F) || (cp >= 0x1AB0 && cp <= 0x1AFF) ||
         (cp >= 0x1DC0 && cp <= 0x1DFF) || (cp >= 0x20D0 && cp <= 0x20FF) ||
         (cp >= 0xFE20 && cp <= 0xFE2F) || (cp >= 0x0483 && cp <= 0x0489) ||
         (cp >= 0x0591 && cp <= 0x05BD) || (cp >= 0x0900 && cp <= 0x0903) ||
         (cp >= 0x093A && cp <= 0x094F);
}

bool asciiWord(uint8_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}
bool joiner(uint8_t c) { return c == '_' || c == '.' || c == ':' || c == '-'; }
bool upper(uint8_t c) { return c >= 'A' && c <= 'Z'; }
bool lowerOrDigit(uint8_t c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'); }

// The length of the word character at s[i], or 0 when s[i] starts no word character.
size_t wordChar(std::string_view s, size_t i) {
  uint8_t c = uint8_t(s[i]);
  if (c < 0x80) return asciiWord(c) ? 1 : 0;
  char32_t cp;
  size_t len = decodeUTF8(s, i, cp);
  if (len == 0) return 0;
  locale_t loc = utf8CTypeLocale();
  if (loc == locale_t(0)) return len;  // no Unicode classes: every other letter is a word
  return ::iswalnum_l(wint_t(cp), loc) || combining(cp) ? len : 0;
}

// Appends the folded text of s to out.
void appendFolded(std::string_view s, std::string& out) {
  appendFoldedCase(s, out, FinalSigma::AsSigma);
}

// Cuts s to at most kMaxTokenBytes without splitting a code point.
void capToken(std::string& s) {
  if (s.size() <= kMaxTokenBytes) return;
  size_t n = kMaxTokenBytes;
  while (n > 0 && (uint8_t(s[n]) & 0xC0) == 0x80) --n;
  s.resize(n);
}

struct Part {
  size_t start, end;
};

// Splits the word s[start, end) at its camelCase humps.
void splitCamel(std::string_view s, size_t start, size_t end, std::vector<Part>& parts) {
  size_t from = start;
  for (size_t k = start + 1; k < end; ++k) {
    uint8_t prev = uint8_t(s[k - 1]), cur = uint8_t(s[k]);
    // parse|Config, base64|Encode, and HTTP|Server after a run of at least three capitals
    // (so that OAuth and IDs stay whole).
    bool hump = (lowerOrDigit(prev) && upper(cur)) ||
                (upper(prev) && upper(cur) && k >= start + 2 && upper(uint8_t(s[k - 2])) &&
                 k + 1 < end && s[k + 1] >= 'a' && s[k + 1] <= 'z');
    if (hump) {
      parts.push_back({from, k});
      from = k;
    }
  }
  parts.push_back({from, end});
}

}  // namespace

int Tokenize(std::string_view text, TokenMode mode, void* ctx, TokenCallback cb) {
  std::vector<Part> parts;
  std::string token, joined;
  size_t i = 0, n = text.size();
  while (i < n) {
    size_t len = wordChar(text, i);
    if (len == 0) {
      ++i;
      continue;
    }
    // One identifier: words joined by runs of joiner characters.
    parts.clear();
    size_t idStart = i;
    for (;;) {
      size_t wordStart = i;
      while (i < n && (len = wordChar(text, i)) != 0) i += len;
      splitCamel(text, wordStart, i, parts);
      size_t j = i;
      while (j < n && joiner(uint8_t(text[j]))) ++j;
      if (j == i || j >= n || wordChar(text, j) == 0) break;
      i = j;
    }
    for (size_t p = 0; p < parts.size(); ++p) {
      token.clear();
      appendFolded(text.substr(parts[p].start, parts[p].end - parts[p].start), token);
      capToken(token);
      if (int rc = cb(ctx, token, parts[p].start, parts[p].end, false); rc != 0) return rc;
      if (p == 0 && parts.size() > 1 && mode == TokenMode::Document) {
        joined.clear();
        for (const Part& q : parts) appendFolded(text.substr(q.start, q.end - q.start), joined);
        capToken(joined);
        if (int rc = cb(ctx, joined, idStart, i, true); rc != 0) return rc;
      }
    }
  }
  return 0;
}

std::vector<Token> Tokens(std::string_view text, TokenMode mode) {
  std::vector<Token> out;
  Tokenize(text, mode, &out,
           [](void* ctx, std::string_view t, size_t start, size_t end, bool colocated) {
             static_cast<std::vector<Token>*>(ctx)->push_back(
                 Token{std::string(t), start, end, colocated});
             return 0;
           });
  return out;
}

std::string FoldCase(std::string_view text) { return foldCase(text, FinalSigma::AsSigma); }

}  // namespace kavel::search
