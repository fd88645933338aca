// RFC 3339 times and durations ("1h30m", "1.5s") from arbitrary text. Whatever parses must
// format to a text that parses back to the same value.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "platform/duration.h"
#include "platform/timefmt.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  if (auto t = kavel::parseRFC3339(text)) {
    auto again = kavel::parseRFC3339(kavel::formatRFC3339(*t));
    if (!again || *again != *t) __builtin_trap();
    (void)kavel::formatRFC3339Local(*t);
    (void)kavel::humanTime(*t, kavel::Time{});
  }
  if (auto d = kavel::parseDuration(text)) {
    auto again = kavel::parseDuration(kavel::formatDuration(*d));
    if (!again || *again != *d) __builtin_trap();
  }
  return 0;
}
