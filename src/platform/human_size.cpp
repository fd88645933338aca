#include "platform/human_size.h"

#include <fmt/format.h>

namespace kavel {

std::string humanSize(int64_t n) {
  constexpr int64_t kUnit = 1024;
  if (n < kUnit) return fmt::format("{}B", n);
  static constexpr char kLetters[] = "KMGTPE";
  int64_t div = kUnit;
  int exp = 0;
  // Stops at E: the largest int64 is below 1024 EiB, so the quotient by E is always < 1024.
  for (int64_t q = n / kUnit; q >= kUnit; q /= kUnit) {
    div *= kUnit;
    ++exp;
  }
  return fmt::format("{:.1f}{}B", static_cast<double>(n) / static_cast<double>(div), kLetters[exp]);
}

}  // namespace kavel
