// Shared helpers of the store tests: a store over a temporary data directory, pushing a
// session from bytes in memory, and writing metadata files by hand to set up a directory
// as an earlier server (or a crash) would have left it.
#pragma once

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <memory>
#include <string>
#include <vector>

#include "api/json_codec.h"
#include "platform/digest.h"
#include "platform/fs.h"
#include "platform/text.h"
#include "server/store/disk_store.h"

namespace kavel::server::testing {

inline api::Session meta(const std::string& key, const std::string& title = "a title") {
  api::Session s;
  s.Key = key;
  s.Agent = "claude";
  s.SessionID = "sid-" + key;
  s.Host = "host1";
  s.Project = "/home/u/proj";
  s.Title = title;
  s.Base = "home";
  s.Files = 2;
  return s;
}

// A chunk source handing out `bytes` a few bytes at a time, so that streaming is exercised.
inline ChunkSource sourceOf(std::string bytes, size_t step = 7) {
  auto data = std::make_shared<std::string>(std::move(bytes));
  auto pos = std::make_shared<size_t>(0);
  return [data, pos, step](char* buf, size_t n) -> Result<size_t> {
    size_t k = std::min({n, step, data->size() - *pos});
    std::copy_n(data->data() + *pos, k, buf);
    *pos += k;
    return k;
  };
}

class StoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  void reopen() {
    store_.reset();
    auto s = OpenStore(dir_.path());
    ASSERT_TRUE(s) << s.error().message();
    store_ = std::move(*s);
  }

  api::PushResult push(const api::Session& m, const std::string& bytes,
                       const std::string& tenant = "") {
    auto r = store_->Put(tenant, m, sourceOf(bytes));
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : api::PushResult{};
  }

  std::string sessions() const { return dir_.path() + "/sessions"; }

  // Writes a metadata record straight into the sessions directory.
  void writeRecord(const api::Session& s, const std::string& fileId = "") {
    const std::string name = fileId.empty() ? s.ID : fileId;
    ASSERT_TRUE(fs::writeFile(sessions() + "/" + name + ".json",
                              api::encodeIndented(api::toJson(s)), 0600));
  }

  // Names in the sessions directory (files only).
  std::vector<std::string> files() const {
    std::vector<std::string> out;
    auto entries = fs::listDir(sessions());
    if (entries) {
      for (const auto& e : *entries) {
        if (e.type != fs::FileType::Directory) out.push_back(e.name);
      }
    }
    return out;
  }

  fs::TempDir dir_;
  std::unique_ptr<DiskStore> store_;
};

}  // namespace kavel::server::testing
