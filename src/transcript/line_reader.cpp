#include <algorithm>

#include "transcript/decoder.h"

namespace kavel::transcript {
namespace {
constexpr size_t kChunk = 256 * 1024;
}

bool LineReader::fill() {
  if (eof_) return false;
  if (start_ > 0) {
    buf_.erase(0, start_);
    start_ = 0;
  }
  if (chunk_.empty()) chunk_.resize(kChunk);
  auto n = source_.read(chunk_.data(), chunk_.size());
  if (!n || *n == 0) {
    eof_ = true;
    return false;
  }
  buf_.append(chunk_.data(), *n);
  return true;
}

bool LineReader::next(std::string_view& line) {
  size_t from = start_;  // where the search for a line feed goes on
  for (;;) {
    size_t nl = buf_.find('\n', from);
    if (nl != std::string::npos && nl - start_ > kMaxLine) {
      // Over the bound, though it ended within the last piece read: skipped all the same.
      start_ = nl + 1;
      from = start_;
      continue;
    }
    if (nl != std::string::npos) {
      line = std::string_view(buf_).substr(start_, nl - start_);
      start_ = nl + 1;
      if (line.ends_with('\r')) line.remove_suffix(1);
      return true;
    }
    if (buf_.size() - start_ > kMaxLine) {
      // Too long to be conversation: drop what is buffered and everything up to the next
      // line feed, then go on with the line after it.
      buf_.clear();
      start_ = 0;
      for (;;) {
        if (!fill()) return false;
        size_t lf = buf_.find('\n');
        if (lf != std::string::npos) {
          buf_.erase(0, lf + 1);
          break;
        }
        buf_.clear();
      }
      from = 0;
      continue;
    }
    size_t searched = buf_.size() - start_;
    if (!fill()) {
      if (buf_.size() > start_) {
        line = std::string_view(buf_).substr(start_);
        start_ = buf_.size();
        if (line.ends_with('\r')) line.remove_suffix(1);
        return true;
      }
      return false;
    }
    from = start_ + searched;  // fill() moved the unread bytes to the front
  }
}

}  // namespace kavel::transcript
