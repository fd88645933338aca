#include "platform/table.h"

#include "platform/text.h"

namespace kavel {

namespace {

constexpr size_t kPadding = 2;

// Columns are aligned block by block: a column block is a run of consecutive rows that have a
// cell in that column (other than their last cell, which is never aligned). Each block is
// as wide as its widest cell plus the padding, and blocks nest column by column.
class Formatter {
 public:
  Formatter(const std::vector<std::vector<std::string>>& rows, std::string& out)
      : rows_(rows), out_(out) {
    widthsOf_.resize(rows.size());
    for (size_t i = 0; i < rows.size(); ++i) {
      for (const auto& cell : rows[i]) widthsOf_[i].push_back(runeCount(cell));
    }
  }

  void format(size_t line0, size_t line1) {
    const size_t column = widths_.size();
    for (size_t current = line0; current < line1; ++current) {
      if (column + 1 >= rows_[current].size()) continue;
      writeLines(line0, current);
      line0 = current;
      size_t width = 0;
      for (; current < line1; ++current) {
        if (column + 1 >= rows_[current].size()) break;
        width = std::max(width, widthsOf_[current][column] + kPadding);
      }
      widths_.push_back(width);
      format(line0, current);
      widths_.pop_back();
      line0 = current;
      if (current == line1) break;
    }
    writeLines(line0, line1);
  }

 private:
  void writeLines(size_t line0, size_t line1) {
    for (size_t i = line0; i < line1; ++i) {
      const auto& row = rows_[i];
      for (size_t j = 0; j < row.size(); ++j) {
        out_ += row[j];
        if (j < widths_.size() && j + 1 < row.size()) {
          out_.append(widths_[j] - widthsOf_[i][j], ' ');
        }
      }
      out_ += '\n';
    }
  }

  const std::vector<std::vector<std::string>>& rows_;
  std::string& out_;
  std::vector<std::vector<size_t>> widthsOf_;
  std::vector<size_t> widths_;
};

}  // namespace

std::string Table::render() const {
  std::string out;
  Formatter(rows_, out).format(0, rows_.size());
  return out;
}

}  // namespace kavel
