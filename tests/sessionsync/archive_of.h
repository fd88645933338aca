// Session archives for the daemon's tests, packed the way a pushing machine packs them.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::testing {

// Packs files (relative path -> content) written under a scratch directory into archive
// bytes, as a pushing machine would.
inline std::string archiveOf(const std::vector<std::pair<std::string, std::string>>& files) {
  fs::TempDir src;
  std::vector<std::string> list;
  for (const auto& [rel, content] : files) {
    const std::string p = paths::join(src.path(), rel);
    EXPECT_TRUE(fs::makeDirs(paths::dir(p), 0755).has_value());
    EXPECT_TRUE(fs::writeFile(p, content, 0644).has_value());
    list.push_back(p);
  }
  std::string out;
  auto n = archive::Pack(archive::Sink::callback([&out](std::string_view chunk) -> Status {
                           out.append(chunk);
                           return {};
                         }),
                         src.path(), list);
  EXPECT_TRUE(n.has_value());
  return out;
}

}  // namespace kavel::testing
