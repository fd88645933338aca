// Helpers for the bundle tests: files in a temporary directory and an in-memory blob source.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <optional>
#include <string>

#include "bundle/apply.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/paths.h"

namespace kavel::bundle::testing {

inline void put(const std::string& path, std::string_view data, mode_t mode = 0644) {
  ASSERT_TRUE(fs::makeDirs(paths::dir(path), 0755).has_value()) << path;
  ASSERT_TRUE(fs::writeFile(path, data, mode).has_value()) << path;
  ASSERT_EQ(::chmod(path.c_str(), mode), 0);
}

// The content of a regular file, or nullopt when nothing regular is there.
inline std::optional<std::string> contentOf(const std::string& path) {
  auto info = fs::lstat(path);
  if (!info || info->type != fs::FileType::Regular) return std::nullopt;
  auto data = fs::readFile(path);
  return data ? std::optional<std::string>(*data) : std::nullopt;
}

// Blobs by digest, counting how often one is fetched.
class Blobs {
 public:
  std::string add(const std::string& content) {
    std::string sha = sha256Hex(content);
    blobs_[sha] = content;
    return sha;
  }
  // Serves `content` under `sha` whatever it hashes to.
  void forge(const std::string& sha, const std::string& content) { blobs_[sha] = content; }
  int fetches() const { return fetches_; }

  Fetch fetch() {
    return [this](const std::string& sha) -> Result<BlobReader> {
      ++fetches_;
      auto it = blobs_.find(sha);
      if (it == blobs_.end()) return fail(ErrorKind::NotFound, "server: blob not found");
      auto data = std::make_shared<std::string>(it->second);
      auto pos = std::make_shared<size_t>(0);
      return BlobReader([data, pos](char* buf, size_t cap) -> Result<size_t> {
        size_t n = std::min(cap, data->size() - *pos);
        std::copy_n(data->data() + *pos, n, buf);
        *pos += n;
        return n;
      });
    };
  }

 private:
  std::map<std::string, std::string> blobs_;
  int fetches_ = 0;
};

inline api::BundleFile file(const std::string& path, const std::string& content,
                            uint32_t mode = 0644) {
  return api::BundleFile{path, sha256Hex(content), static_cast<int64_t>(content.size()), mode};
}

// Names of the entries of a directory, for spotting leftovers of a failed install.
inline std::vector<std::string> entriesOf(const std::string& dir) {
  std::vector<std::string> out;
  if (auto l = fs::listDir(dir)) {
    for (const auto& e : *l) out.push_back(e.name);
  }
  return out;
}

}  // namespace kavel::bundle::testing
