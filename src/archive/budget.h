// Internal to the archive module: the arithmetic and the words of a restore's budget (see
// Budget in archive.h), and the meter that holds the writing of an archive to it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "archive/archive.h"

namespace kavel::archive {

// The most a restore of an archive of `compressed` bytes into a destination may write.
struct Limit {
  uint64_t compressed = 0;
  uint64_t byRatio = 0;  // ratio times the compressed size, no less than the floor
  uint64_t free = 0;     // free space of the destination's file system
  uint64_t bytes() const { return byRatio < free ? byRatio : free; }
};

// Errors: the free-space query's own.
Result<Limit> limitFor(const Budget& budget, uint64_t compressed, const std::string& destination);

// The refusal of an archive whose entries come to `total` bytes or more, past the limit.
Error overBudget(const Budget& budget, const Limit& limit, uint64_t total,
                 const std::string& destination);

// Counts what a restore writes, entry by entry, against a limit (none: no limit), so that an
// entry whose content runs past what its header said cannot take the restore past it.
class Meter {
 public:
  explicit Meter(std::optional<uint64_t> limit = std::nullopt) : limit_(limit) {}

  // Fails with TooLarge when the current entry reaching `end` bytes passes the limit.
  Status allow(const std::string& name, uint64_t end) const;
  // Counts a finished entry of `size` bytes.
  void add(uint64_t size) { used_ += size; }

 private:
  std::optional<uint64_t> limit_;
  uint64_t used_ = 0;
};

}  // namespace kavel::archive
