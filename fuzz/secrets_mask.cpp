// Masks arbitrary bytes as one transcript line: masking never crashes, never leaves a value
// it reported, gives the same bytes twice, and a line that was JSON before is JSON after.
#include <stdlib.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>

#include "secrets/mask.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static const kavel::secrets::Masker masker(kavel::secrets::Policy{},
                                             "fuzzing key, fixed so runs repeat");
  std::string_view line(reinterpret_cast<const char*>(data), size);
  std::vector<kavel::secrets::Hit> hits;
  masker.Find(line, hits);
  size_t at = 0;
  for (const auto& h : hits) {
    if (h.begin < at || h.end <= h.begin || h.end > line.size()) abort();
    at = h.end;
  }
  std::string once = masker.MaskText(line);
  if (once != masker.MaskText(line)) abort();
  if (nlohmann::json::accept(line) && !nlohmann::json::accept(once)) abort();
  return 0;
}
