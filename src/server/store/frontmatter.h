// Reads the name and description of a skill from the frontmatter block at the top of its
// SKILL.md: a first line "---", simple "key: value" lines, and a closing "---". Only the few
// forms skills use are understood: plain values, values in matching quotation marks (taken
// without them, nothing unescaped), ">" and "|" blocks (with or without "-", folded into
// one line of single spaces), comments and indented lines under other keys. It never fails:
// a file without a well-formed block gives empty texts. Stateless; any thread may call.
#pragma once

#include <string>
#include <string_view>

namespace kavel::server {

struct Frontmatter {
  std::string Name;         // the "name" value, empty when absent
  std::string Description;  // the "description" value, empty when absent

  bool operator==(const Frontmatter&) const = default;
};

// Parses the start of a file. Lines end at a line feed, a carriage return before it is
// dropped, and a UTF-8 byte-order mark before the first "---" is ignored. Keys are
// case-sensitive, a later key replaces an earlier one, and only top-level (unindented) lines
// set a value.
Frontmatter ParseFrontmatter(std::string_view text);

}  // namespace kavel::server
