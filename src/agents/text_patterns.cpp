// The fixed text patterns of discovery, matched by hand: each is a simple, anchored shape,
// and a hand-written matcher costs nothing at start-up and little per call.

#include <array>

#include "agents/scan.h"

namespace kavel::agents {
namespace {

// Accepts a hex digit of either case.
bool isHex(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// 8-4-4-4-12 hexadecimal digits.
constexpr size_t kUUIDLen = 36;
// Checks the 36 bytes from i against the 8-4-4-4-12 shape, with dashes only at offsets 8, 13, 18
// and 23; the caller must leave 36 bytes after i, as nothing here checks bounds.
bool uuidAt(std::string_view s, size_t i) {
  for (size_t k = 0; k < kUUIDLen; ++k) {
    char c = s[i + k];
    bool dash = k == 8 || k == 13 || k == 18 || k == 23;
    if (dash ? c != '-' : !isHex(c)) return false;
  }
  return true;
}

struct PlaceholderName {
  std::string_view text;
  Placeholder kind;
};
constexpr std::array<PlaceholderName, 5> kPlaceholders{{
    {"{sha256}", Placeholder::Sha256},
    {"{md5}", Placeholder::Md5},
    {"{munged}", Placeholder::Munged},
    {"{dashed}", Placeholder::Dashed},
    {"{basename}", Placeholder::Basename},
}};

}  // namespace

// Returns the leftmost UUID-shaped run, or an empty view when there is none.
std::string_view findUUID(std::string_view text) {
  if (text.size() < kUUIDLen) return {};
  for (size_t i = 0; i + kUUIDLen <= text.size(); ++i) {
    if (uuidAt(text, i)) return text.substr(i, kUUIDLen);
  }
  return {};
}

// Accepts lowercase letters, digits and dashes with no leading dash: my-agent2 passes, while -x
// and My fail.
bool validAgentName(std::string_view name) {
  if (name.empty() || name.front() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// Tries each '{' from position from onward against the table; a brace that opens no known
// placeholder is skipped, so in {x}{md5} the match is at 3 with length 5.
std::optional<PlaceholderMatch> findPlaceholder(std::string_view text, size_t from) {
  for (size_t i = text.find('{', from); i != std::string_view::npos; i = text.find('{', i + 1)) {
    for (const auto& p : kPlaceholders) {
      if (text.substr(i).starts_with(p.text)) return PlaceholderMatch{i, p.text.size(), p.kind};
    }
  }
  return std::nullopt;
}

// Each slash, backslash and colon becomes a dash: C:\a/b gives C--a-b.
std::string DashedPath(std::string_view path) {
  std::string out(path);
  for (char& c : out) {
    if (c == '/' || c == '\\' || c == ':') c = '-';
  }
  return out;
}

}  // namespace kavel::agents
