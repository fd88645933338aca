// Helpers for the decoder tests: session archives packed from files in memory, as a pushing
// machine packs them, and decoding them into a list of messages.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

#include "archive/archive.h"
#include "platform/fs.h"
#include "platform/paths.h"
#include "transcript/transcript.h"

namespace kavel::transcript::testing {

using Files = std::vector<std::pair<std::string, std::string>>;

// A message as the tests compare it: role name, tool and text.
struct Seen {
  std::string role;
  std::string tool;
  std::string text;
  bool operator==(const Seen&) const = default;
};

inline void PrintTo(const Seen& s, std::ostream* os) {
  *os << "{" << s.role << ", " << s.tool << ", \"" << s.text << "\"}";
}

// Packs the files (relative path -> content) into an archive in `dir` and returns its path.
inline std::string packArchive(const fs::TempDir& dir, const Files& files) {
  std::string src = paths::join(dir.path(), "src");
  std::vector<std::string> list;
  for (const auto& [rel, content] : files) {
    const std::string p = paths::join(src, rel);
    EXPECT_TRUE(fs::makeDirs(paths::dir(p), 0755).has_value());
    EXPECT_TRUE(fs::writeFile(p, content, 0644).has_value());
    list.push_back(p);
  }
  std::string out = paths::join(dir.path(), "session.tar.gz");
  std::string bytes;
  auto n = archive::Pack(archive::Sink::callback([&bytes](std::string_view chunk) -> Status {
                           bytes.append(chunk);
                           return {};
                         }),
                         src, list);
  EXPECT_TRUE(n.has_value());
  EXPECT_TRUE(fs::writeFile(out, bytes, 0644).has_value());
  return out;
}

// Decodes an archive of the files and returns every message, checking that the indexes
// count up from 0.
inline std::vector<Message> decodeFiles(std::string_view agent, const Files& files) {
  fs::TempDir dir;
  std::string path = packArchive(dir, files);
  std::vector<Message> out;
  auto st = DecodeArchive(path, agent, [&](Message&& m) {
    EXPECT_EQ(m.Index, static_cast<int64_t>(out.size()));
    out.push_back(std::move(m));
    return true;
  });
  EXPECT_TRUE(st.has_value()) << st.error().message();
  return out;
}

inline std::vector<Seen> seen(const std::vector<Message>& msgs) {
  std::vector<Seen> out;
  for (const auto& m : msgs) out.push_back({std::string(RoleName(m.role)), m.Tool, m.Text});
  return out;
}

inline std::vector<Seen> decodeSeen(std::string_view agent, const Files& files) {
  return seen(decodeFiles(agent, files));
}

}  // namespace kavel::transcript::testing
