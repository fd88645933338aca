/*
 * Matches file names against shell-style patterns and expands patterns into existing paths. A
 * pattern is split into chunks: leading stars followed by literal characters, ? and [...] sets.
 * match consumes the name chunk by chunk, letting a star try later start positions for its chunk
 * but never crossing a "/". Chunks are scanned in full even after a mismatch, so a malformed
 * pattern is reported whatever the name. expand lists directories with fs::listDir and expands a
 * directory part that holds metacharacters recursively.
 */
#include "platform/glob.h"

#include <algorithm>

#include "platform/fs.h"
#include "platform/paths.h"
#include "platform/utf8.h"

namespace kavel::glob {

namespace {

Error badPattern() { return Error(ErrorKind::Invalid, "syntax error in pattern"); }

// One UTF-8 code point from the front of s; an invalid sequence is (U+FFFD, 1).
std::pair<char32_t, size_t> decode(std::string_view s) { return decodeRune(s, 0); }

struct Chunk {
  bool star;
  std::string_view chunk;
  std::string_view rest;
};

// Splits off the leading stars and the text up to the next star outside a [...] set.
Chunk scanChunk(std::string_view pattern) {
  bool star = false;
  // Consecutive stars act as one, e.g. "**x" behaves like "*x".
  while (!pattern.empty() && pattern[0] == '*') {
    pattern.remove_prefix(1);
    star = true;
  }
  bool inRange = false;
  size_t i = 0;
  for (; i < pattern.size(); ++i) {
    char c = pattern[i];
    if (c == '\\') {
      // The escaped character is skipped, so "\*" does not end the chunk.
      if (i + 1 < pattern.size()) ++i;
    } else if (c == '[') {
      inRange = true;
    } else if (c == ']') {
      inRange = false;
    } else if (c == '*' && !inRange) {
      break;
    }
  }
  // For "*.c*x" this gives star true, chunk ".c" and rest "*x".
  return {star, pattern.substr(0, i), pattern.substr(i)};
}

// One possibly escaped character of a set.
Result<char32_t> getEsc(std::string_view& chunk) {
  // A bare "-" or "]" where a character is expected is malformed, which also makes an empty set
  // "[]" an error.
  if (chunk.empty() || chunk[0] == '-' || chunk[0] == ']') return fail(badPattern());
  if (chunk[0] == '\\') {
    chunk.remove_prefix(1);
    if (chunk.empty()) return fail(badPattern());
  }
  auto [r, n] = decode(chunk);
  // Invalid UTF-8 inside a set is rejected, while a real U+FFFD (three bytes long) is accepted.
  if (r == kRuneError && n == 1) return fail(badPattern());
  chunk.remove_prefix(n);
  // A set must go on after every character up to its closing "]", so "[a" fails here.
  if (chunk.empty()) return fail(badPattern());
  return r;
}

struct ChunkMatch {
  bool ok;
  std::string_view rest;
};

// Matches chunk against the start of s. The whole chunk is always scanned, even after a
// mismatch, so that a malformed pattern is reported whatever the name.
Result<ChunkMatch> matchChunk(std::string_view chunk, std::string_view s) {
  bool failed = false;
  while (!chunk.empty()) {
    // Running out of name marks failure but scanning continues, so syntax is still checked.
    if (!failed && s.empty()) failed = true;
    switch (chunk[0]) {
      case '[': {
        char32_t r = 0;
        if (!failed) {
          auto [rr, n] = decode(s);
          r = rr;
          s.remove_prefix(n);
        }
        chunk.remove_prefix(1);
        bool negated = false;
        if (!chunk.empty() && chunk[0] == '^') {
          negated = true;
          chunk.remove_prefix(1);
        }
        bool matched = false;
        int nrange = 0;
        for (;;) {
          if (!chunk.empty() && chunk[0] == ']' && nrange > 0) {
            chunk.remove_prefix(1);
            break;
          }
          auto lo = getEsc(chunk);
          if (!lo) return fail(lo.error());
          char32_t hi = *lo;
          // Indexing is safe because getEsc fails when nothing follows the character it read.
          if (chunk[0] == '-') {
            chunk.remove_prefix(1);
            auto h = getEsc(chunk);
            if (!h) return fail(h.error());
            hi = *h;
          }
          if (*lo <= r && r <= hi) matched = true;
          ++nrange;
        }
        // Failure when matched equals negated: "[^a-c]" against "b" has matched and negated both
        // true, so it fails.
        if (matched == negated) failed = true;
        break;
      }
      case '?':
        if (!failed) {
          // ? matches any single code point except "/".
          if (s[0] == '/') failed = true;
          s.remove_prefix(decode(s).second);
        }
        chunk.remove_prefix(1);
        break;
      case '\\':
        chunk.remove_prefix(1);
        if (chunk.empty()) return fail(badPattern());
        [[fallthrough]];
      default:
        if (!failed) {
          // A literal is compared byte by byte, so a multi-byte character matches through its
          // successive bytes.
          if (chunk[0] != s[0]) failed = true;
          s.remove_prefix(1);
        }
        chunk.remove_prefix(1);
        break;
    }
  }
  if (failed) return ChunkMatch{false, {}};
  return ChunkMatch{true, s};
}

}  // namespace

Result<bool> match(std::string_view pattern, std::string_view name) {
  while (!pattern.empty()) {
    Chunk c = scanChunk(pattern);
    pattern = c.rest;
    // A star with nothing after it matches the rest of the name if it holds no "/", e.g. "a*"
    // against "abc".
    if (c.star && c.chunk.empty()) return name.find('/') == std::string_view::npos;
    auto m = matchChunk(c.chunk, name);
    if (!m) return fail(m.error());
    // The chunk is accepted where it first fits if it used up the name or more pattern follows;
    // otherwise the star tries later positions.
    if (m->ok && (m->rest.empty() || !pattern.empty())) {
      name = m->rest;
      continue;
    }
    bool advanced = false;
    if (c.star) {
      // The star takes as many characters as needed, never a "/".
      for (size_t i = 0; i < name.size() && name[i] != '/'; ++i) {
        auto mm = matchChunk(c.chunk, name.substr(i + 1));
        if (!mm) return fail(mm.error());
        if (mm->ok) {
          // The last chunk must end exactly at the end of the name, so "*c" against "acbc" skips
          // the fit at "cbc" and takes the one at "c".
          if (pattern.empty() && !mm->rest.empty()) continue;
          name = mm->rest;
          advanced = true;
          break;
        }
      }
    }
    if (advanced) continue;
    // No match; still report a malformed remainder of the pattern.
    while (!pattern.empty()) {
      Chunk rest = scanChunk(pattern);
      pattern = rest.rest;
      auto mm = matchChunk(rest.chunk, "");
      if (!mm) return fail(mm.error());
    }
    return false;
  }
  // With the pattern exhausted, the name matches only if nothing of it is left.
  return name.empty();
}

bool hasMeta(std::string_view s) { return s.find_first_of("*?[\\") != std::string_view::npos; }

namespace {

// Adds the entries of dir that match pattern (one element, no "/").
Status globDir(const std::string& dir, std::string_view pattern,
               std::vector<std::string>& matches) {
  if (!fs::isDir(dir)) return {};
  auto entries = fs::listDir(dir);
  // A directory that cannot be listed contributes no matches and is not an error.
  if (!entries) return {};  // unreadable directories are skipped
  for (const auto& e : *entries) {
    auto m = match(pattern, e.name);
    if (!m) return fail(m.error());
    if (*m) matches.push_back(paths::join(dir, e.name));
  }
  return {};
}

}  // namespace

Result<std::vector<std::string>> expand(std::string_view pattern) {
  // Matching against the empty name validates the whole pattern, so a syntax error is reported
  // even when no file exists.
  if (auto m = match(pattern, ""); !m) return fail(m.error());
  std::vector<std::string> matches;
  if (!hasMeta(pattern)) {
    // exists uses lstat, so a literal naming a dangling link is still returned.
    if (fs::exists(std::string(pattern))) matches.emplace_back(pattern);
    return matches;
  }
  size_t slash = pattern.rfind('/');
  std::string dirPart =
      slash == std::string_view::npos ? "" : std::string(pattern.substr(0, slash + 1));
  std::string_view file = slash == std::string_view::npos ? pattern : pattern.substr(slash + 1);
  // The directory part without its trailing slash ("" is ".", "/" stays).
  if (dirPart.empty()) {
    dirPart = ".";
  } else if (dirPart != "/") {
    dirPart.pop_back();
  }
  if (!hasMeta(dirPart)) {
    if (auto st = globDir(dirPart, file, matches); !st) return fail(st.error());
    return matches;
  }
  // Expanding a directory part equal to the whole pattern would recurse on the same input.
  if (dirPart == pattern) return fail(badPattern());
  auto dirs = expand(dirPart);
  if (!dirs) return fail(dirs.error());
  // Matches come out grouped by directory, in the order the directory expansion returned them.
  for (const auto& d : *dirs) {
    if (auto st = globDir(d, file, matches); !st) return fail(st.error());
  }
  return matches;
}

}  // namespace kavel::glob
