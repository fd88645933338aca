/*
 * Works out how much a restore may write and words the refusal: limitFor turns a Budget into a
 * Limit, overBudget blames whichever bound a total passed, and Meter::allow checks a growing entry
 * against a fixed limit.
 */
#include "archive/budget.h"

#include <limits>

#include "platform/fs.h"
#include "platform/human_size.h"
#include "platform/text.h"

namespace kavel::archive {
namespace {

// Clamped to the int64_t maximum so that a saturated limit still formats.
std::string size(uint64_t n) {
  return humanSize(static_cast<int64_t>(
      std::min<uint64_t>(n, static_cast<uint64_t>(std::numeric_limits<int64_t>::max()))));
}

}  // namespace

Result<Limit> limitFor(const Budget& budget, uint64_t compressed, const std::string& destination) {
  Limit limit;
  limit.compressed = compressed;
  // Saturates rather than overflowing: 1 MiB times 100 is 100 MiB, which the floor then lifts to
  // 256 MiB.
  limit.byRatio =
      budget.ratio != 0 && compressed > std::numeric_limits<uint64_t>::max() / budget.ratio
          ? std::numeric_limits<uint64_t>::max()
          : compressed * budget.ratio;
  limit.byRatio = std::max(limit.byRatio, budget.floor);
  auto free = budget.freeSpace ? budget.freeSpace(destination) : fs::freeSpace(destination);
  if (!free) return fail(free.error());
  limit.free = *free;
  return limit;
}

Error overBudget(const Budget& budget, const Limit& limit, uint64_t total,
                 const std::string& destination) {
  // The ratio bound is named first; a total within it can only have passed the free space.
  if (total > limit.byRatio) {
    return Error(ErrorKind::TooLarge,
                 fmt::format("its files would take {} or more, over the restore limit of {} for a "
                             "{} archive ({} times the archive's size, no less than {})",
                             size(total), size(limit.byRatio), size(limit.compressed), budget.ratio,
                             size(budget.floor)));
  }
  return Error(ErrorKind::TooLarge, fmt::format("its files would take {} or more, more than the {} "
                                                "free in {}",
                                                size(total), size(limit.free), destination));
}

Status Meter::allow(const std::string& name, uint64_t end) const {
  // used_ holds finished entries only, so the current entry's bytes so far are added here.
  if (!limit_ || used_ + end <= *limit_) return {};
  return fail(ErrorKind::TooLarge,
              "archive entry {} holds more than its header says and would take the restore past "
              "its limit of {}",
              quote(name), size(*limit_));
}

}  // namespace kavel::archive
