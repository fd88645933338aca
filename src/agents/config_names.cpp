// The glob dialect of configuration roots and the rules for unit names and directories.

#include <algorithm>

#include "agents/config.h"
#include "platform/glob.h"
#include "platform/paths.h"
#include "platform/text.h"

namespace kavel::agents {
namespace {

using Segments = std::vector<std::string>;

// Whether pat[p:] matches name[n:]. `failed` remembers the (p, n) pairs already known not to
// match: a pattern with many "**" would otherwise try every way of sharing the name's segments
// among them, which grows exponentially with their number.
bool matchSegments(const Segments& pat, size_t p, const Segments& name, size_t n,
                   std::vector<char>& failed) {
  // The memo is a row-major table of (pattern position, name position) cells, sized by MatchGlob.
  // Only failures are stored, because a success ends the whole search at once.
  char& known = failed[p * (name.size() + 1) + n];
  if (known) return false;
  bool matched = false;
  // Once the pattern is used up, it matches only if the name is used up too, so "skills" does not
  // match "skills/a".
  if (p == pat.size()) {
    matched = n == name.size();
  } else if (pat[p] == "**") {
    matched = p + 1 == pat.size();
    // Fewest skipped segments first.
    for (size_t skip = n; !matched && skip <= name.size(); ++skip) {
      matched = matchSegments(pat, p + 1, name, skip, failed);
    }
  } else if (n < name.size()) {
    // An empty optional means a malformed segment such as "[", and it counts as no match, the same
    // as false.
    auto m = glob::match(pat[p], name[n]);
    matched = m && *m && matchSegments(pat, p + 1, name, n + 1, failed);
  }
  if (!matched) known = 1;
  return matched;
}

bool hasWildcard(std::string_view segment) {
  return segment.find_first_of("*?[") != std::string_view::npos;
}

}  // namespace

bool MatchGlob(std::string_view pattern, std::string_view name) {
  // Only the pattern is cleaned; the name is split exactly as given.
  Segments pat = split(paths::clean(pattern), '/');
  Segments segs = split(name, '/');
  std::vector<char> failed((pat.size() + 1) * (segs.size() + 1), 0);
  return matchSegments(pat, 0, segs, 0, failed);
}

std::string GlobPrefix(std::string_view pattern) {
  std::string cleaned = paths::clean(pattern);
  Segments segs = split(cleaned, '/');
  Segments literal;
  for (const auto& s : segs) {
    if (hasWildcard(s)) break;
    literal.push_back(s);
  }
  return join(literal, "/");
}

bool Excluded(const std::vector<std::string>& patterns, std::string_view rel,
              std::string_view base) {
  return std::any_of(patterns.begin(), patterns.end(), [&](const std::string& p) {
    if (p.find('/') == std::string::npos) {
      auto m = glob::match(p, base);
      return m && *m;
    }
    return MatchGlob(p, rel);
  });
}

bool ValidUnitName(std::string_view name) {
  if (name.empty() || name.starts_with('/') || name.find('\\') != std::string_view::npos) {
    return false;
  }
  // Any name that cleaning would change is refused, so each accepted name has exactly one
  // spelling.
  if (paths::clean(name) != name) return false;
  Segments segs = split(name, '/');
  if (segs.size() > static_cast<size_t>(kMaxUnitSegments)) return false;
  for (const auto& s : segs) {
    if (s.empty() || s == "." || s == "..") return false;
  }
  // A ":" as second character is read as a drive letter ("C:x"). This also refuses names like
  // "a:b".
  return !(name.size() >= 2 && name[1] == ':');
}

std::string UnitDir(std::string_view base, std::string_view name,
                    const std::vector<std::string>& files) {
  // For name "team/review", files {"review.md"} give base/team, while files {"SKILL.md"} give
  // base/team/review.
  if (files.size() == 1 && files[0].find('/') == std::string::npos) {
    size_t slash = name.rfind('/');
    std::string_view last = slash == std::string_view::npos ? name : name.substr(slash + 1);
    if (files[0] == last || files[0] == std::string(last) + ".md") {
      // A one-segment single-file unit lives directly in base.
      if (slash == std::string_view::npos) return paths::clean(base);
      return paths::join(base, name.substr(0, slash));
    }
  }
  return paths::join(base, name);
}

}  // namespace kavel::agents
