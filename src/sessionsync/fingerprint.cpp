#include "sessionsync/fingerprint.h"

#include <fmt/format.h>

#include <cstdint>
#include <iterator>

#include "agents/agents.h"
#include "platform/fs.h"

namespace kavel::sessionsync {

void fingerprintInto(const agents::LocalSession& s, std::string& out) {
  out.clear();
  auto to = std::back_inserter(out);
  if (!s.Database.empty()) {
    // Rows have no file sizes: the row counts tell a grown session from an unchanged one.
    fmt::format_to(to, "{}", s.ModTime.time_since_epoch().count());
    for (int64_t n : s.RowCounts) fmt::format_to(to, "-{}", n);
    return;
  }
  int64_t total = 0;
  if (s.Bytes) {
    total = *s.Bytes;  // taken by detection with ModTime
  } else {
    for (const auto& f : s.Files) {
      if (auto info = fs::stat(f)) total += static_cast<int64_t>(info->size);
    }
  }
  fmt::format_to(to, "{}-{}-{}", s.ModTime.time_since_epoch().count(), s.Files.size(), total);
}

std::string fingerprint(const agents::LocalSession& s) {
  std::string out;
  fingerprintInto(s, out);
  return out;
}

}  // namespace kavel::sessionsync
