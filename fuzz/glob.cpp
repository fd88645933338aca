// The glob dialect (shell-style segments) and the exclusion rules built on it ("**" across
// segments, base-name or relative-path patterns). Input: "pattern\nname". Checked: a
// malformed pattern is an error whatever the name, and a pattern without meta characters
// matches exactly itself.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "agents/config.h"
#include "platform/glob.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view in(reinterpret_cast<const char*>(data), size);
  size_t nl = in.find('\n');
  if (nl == std::string_view::npos) return 0;
  std::string_view pattern = in.substr(0, nl);
  std::string_view name = in.substr(nl + 1);

  auto m = kavel::glob::match(pattern, name);
  auto other = kavel::glob::match(pattern, "x/y");
  if (m.has_value() != other.has_value()) __builtin_trap();
  if (!kavel::glob::hasMeta(pattern)) {
    if (!m || *m != (pattern == name)) __builtin_trap();
  }

  (void)kavel::agents::MatchGlob(pattern, name);
  (void)kavel::agents::GlobPrefix(pattern);
  std::string_view base = name;
  if (size_t slash = name.rfind('/'); slash != std::string_view::npos) base = name.substr(slash + 1);
  std::vector<std::string> patterns{std::string(pattern), "*.tmp", ".credentials*", "a/**/b"};
  (void)kavel::agents::Excluded(patterns, name, base);
  return 0;
}
