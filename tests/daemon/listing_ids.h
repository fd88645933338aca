// The ids of a kept listing in its order, for the tests of the listing and of its file.
#pragma once

#include <string>
#include <vector>

#include "daemon/listing.h"

namespace kavel::testing {

inline std::vector<std::string> ids(const daemon::KeptListing& l) {
  std::vector<std::string> out;
  for (const auto& s : l.sessions()) out.push_back(s.ID);
  return out;
}

}  // namespace kavel::testing
