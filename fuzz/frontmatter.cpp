// Reads the name and description of a skill from arbitrary SKILL.md text, alone and with a
// closing line and more keys after it. It never fails; checked: the values are single lines
// (blocks are folded into one).
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "server/store/frontmatter.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto fm = kavel::server::ParseFrontmatter(text);
  if (fm.Name.find('\n') != std::string::npos || fm.Description.find('\n') != std::string::npos)
    __builtin_trap();
  (void)kavel::server::ParseFrontmatter(std::string(text) + "\n---\nname: tail\n");
  return 0;
}
