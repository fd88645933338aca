// Shared helpers of the blob and bundle store tests: both stores over a temporary data
// directory, blobs uploaded from bytes in memory, and bundles made from (path, content) pairs.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "platform/digest.h"
#include "platform/fs.h"
#include "server/store/blob_store.h"
#include "server/store/bundle_store.h"
#include "store_fixture.h"

namespace kavel::server::testing {

class BundleStoreTest : public ::testing::Test {
 protected:
  void SetUp() override { reopen(); }

  // A fresh pair of stores over the same directory, as a restarted server has.
  void reopen() {
    bundles_.reset();
    blobs_ = std::make_unique<BlobStore>(dir_.path());
    bundles_ = std::make_unique<BundleStore>(dir_.path(), *blobs_);
    auto st = bundles_->loadBundles();
    ASSERT_TRUE(st) << st.error().message();
  }

  // Uploads content as a blob and gives its digest.
  std::string blob(const std::string& content, const std::string& tenant = "") {
    std::string d = sha256Hex(content);
    auto st = blobs_->PutBlob(tenant, d, sourceOf(content), int64_t(content.size()));
    EXPECT_TRUE(st) << st.error().message();
    return d;
  }

  // A bundle of the given files, each uploaded as a blob first.
  api::Bundle bundleOf(const std::vector<std::pair<std::string, std::string>>& files,
                       int64_t parent = 0, const std::string& tenant = "") {
    api::Bundle b;
    b.Parent = parent;
    b.Host = "host1";
    b.Author = "alice";
    for (const auto& [path, content] : files) {
      b.Files.push_back({path, blob(content, tenant), int64_t(content.size()), 0644});
    }
    return b;
  }

  api::Bundle push(const BundleKey& key, api::Bundle b, bool force = false) {
    auto r = bundles_->PutBundle("", key, std::move(b), force);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : api::Bundle{};
  }

  // Every file below the data directory, relative to it, in walk order.
  std::vector<std::string> filesUnder(const std::string& sub) const {
    std::vector<std::string> out;
    fs::walk(dir_.path() + "/" + sub,
             [&](const std::string&, const std::string& rel, fs::FileType t) {
               if (t != fs::FileType::Directory) out.push_back(rel);
               return fs::WalkAction::Continue;
             });
    return out;
  }

  fs::TempDir dir_;
  std::unique_ptr<BlobStore> blobs_;
  std::unique_ptr<BundleStore> bundles_;
};

}  // namespace kavel::server::testing
