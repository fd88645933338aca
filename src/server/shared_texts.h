// Texts that their maker keeps and never changes (the session records a store holds ready),
// listed for an answer that writes them out after the maker's lock is released. The list
// keeps each text alive and names it again as a view: the writer walks the views in order,
// without reaching through each owner, and the total is known without a walk.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace kavel::server {

using SharedText = std::shared_ptr<const std::string>;

class SharedTextList {
 public:
  void reserve(size_t n) {
    owners_.reserve(n);
    views_.reserve(n);
  }
  void push_back(SharedText text) {
    views_.emplace_back(*text);
    bytes_ += text->size();
    owners_.push_back(std::move(text));
  }
  size_t size() const { return views_.size(); }
  bool empty() const { return views_.empty(); }
  uint64_t bytes() const { return bytes_; }  // of all the texts
  const std::vector<std::string_view>& views() const { return views_; }
  auto begin() const { return owners_.begin(); }
  auto end() const { return owners_.end(); }

 private:
  std::vector<SharedText> owners_;
  std::vector<std::string_view> views_;
  uint64_t bytes_ = 0;
};

using SharedTexts = std::shared_ptr<const SharedTextList>;

}  // namespace kavel::server
