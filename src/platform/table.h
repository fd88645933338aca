// Space-aligned tables with a padding of 2: every column but the last is as wide as its
// widest cell (in characters) plus two spaces; the last is not padded.
#pragma once

#include <string>
#include <vector>

namespace kavel {

class Table {
 public:
  void row(std::vector<std::string> cells) { rows_.push_back(std::move(cells)); }
  bool empty() const { return rows_.empty(); }
  // All rows, each ending in "\n".
  std::string render() const;

 private:
  std::vector<std::vector<std::string>> rows_;
};

}  // namespace kavel
