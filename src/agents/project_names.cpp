// The names agents give a project's storage directory: Claude Code's munged path, the hex
// digests Gemini CLI and Cursor CLI use, and Cursor CLI's flattened path.

#include <cstdint>
#include <vector>

#include "agents/agents.h"
#include "agents/scan.h"
#include "platform/digest.h"
#include "platform/utf8.h"
#include "platform/utf8.h"

namespace kavel::agents {
namespace {

// Claude Code keeps a munged name whole up to this many characters; a longer one is cut
// there and told apart by a hash of the path.
constexpr size_t kClaudeFolderMax = 200;

bool isASCIIAlnum(uint32_t c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
}

// Length of the maximal part of a UTF-8 sequence that starts at s[i] and breaks off
// before it is complete (at least 1): the span a decoder replaces by one U+FFFD.
size_t brokenSequenceAt(std::string_view s, size_t i) {
  auto c = static_cast<unsigned char>(s[i]);
  size_t need = 0;
  unsigned char lo = 0x80, hi = 0xBF;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  }
  size_t n = 1;
  for (size_t k = 0; k < need && i + n < s.size(); ++k) {
    auto b = static_cast<unsigned char>(s[i + n]);
    if (k == 0 ? (b < lo || b > hi) : (b & 0xC0) != 0x80) break;
    ++n;
  }
  return n;
}

// The path as the UTF-16 code units a JavaScript string of it holds: what Claude Code
// munges and hashes. A path's bytes that are not UTF-8 read as U+FFFD, one for each
// broken sequence, as Node decodes them.
std::vector<uint16_t> utf16Units(std::string_view path) {
  std::vector<uint16_t> units;
  units.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    char32_t cp = 0;
    size_t len = decodeUTF8(path, i, cp);
    if (len == 0) {
      units.push_back(0xFFFD);
      i += brokenSequenceAt(path, i);
      continue;
    }
    if (cp >= 0x10000) {
      cp -= 0x10000;
      units.push_back(static_cast<uint16_t>(0xD800 + (cp >> 10)));
      units.push_back(static_cast<uint16_t>(0xDC00 + (cp & 0x3FF)));
    } else {
      units.push_back(static_cast<uint16_t>(cp));
    }
    i += len;
  }
  return units;
}

// JavaScript's 32-bit string hash (h = h * 31 + unit, wrapped to a signed 32-bit integer at
// every step) as Claude Code takes it of a long path: its magnitude in base 36.
std::string claudePathHash(const std::vector<uint16_t>& units) {
  uint32_t h = 0;  // unsigned arithmetic wraps exactly as the signed one in JavaScript
  for (uint16_t u : units) h = h * 31u + u;
  int64_t signedHash = static_cast<int32_t>(h);
  uint64_t magnitude = signedHash < 0 ? static_cast<uint64_t>(-signedHash) : signedHash;
  if (magnitude == 0) return "0";
  std::string digits;
  while (magnitude > 0) {
    digits.insert(digits.begin(), "0123456789abcdefghijklmnopqrstuvwxyz"[magnitude % 36]);
    magnitude /= 36;
  }
  return digits;
}

// Every code unit that is not an ASCII letter or digit as "-".
std::string dashUnits(const std::vector<uint16_t>& units) {
  std::string out;
  out.reserve(units.size());
  for (uint16_t u : units) out.push_back(isASCIIAlnum(u) ? static_cast<char>(u) : '-');
  return out;
}

}  // namespace

std::string flattenPath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  size_t i = 0;
  while (i < path.size()) {
    auto c = static_cast<unsigned char>(path[i]);
    if (isASCIIAlnum(c)) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    out.push_back('-');
    char32_t cp;
    size_t len = decodeUTF8(path, i, cp);
    i += len > 0 ? len : 1;
  }
  return out;
}

std::string MungeClaudePath(std::string_view path) {
  const std::vector<uint16_t> units = utf16Units(path);
  std::string out = dashUnits(units);
  if (out.size() <= kClaudeFolderMax) return out;
  out.resize(kClaudeFolderMax);
  return out + "-" + claudePathHash(units);
}

std::string MungeClaudePathWhole(std::string_view path) { return dashUnits(utf16Units(path)); }

std::string CursorProjectsName(std::string_view path) {
  if (path.starts_with('/')) path.remove_prefix(1);
  return flattenPath(path);
}

std::string GeminiProjectHash(std::string_view path) { return sha256Hex(path); }

std::string CursorProjectHash(std::string_view path) { return md5Hex(path); }

}  // namespace kavel::agents
