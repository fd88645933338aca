// The client side of bench/bundles: uploads a directory of units through the client library
// as skill sync does (ask which blobs the server lacks, upload those, publish the bundle),
// timing the blob uploads and the bundle publications apart.
//
// Usage: bench_bundles_client SERVER TOKEN DIR
// DIR holds one directory per unit with its files; each unit becomes a bundle
// user/bench/<unit>. Prints two lines: "blobs N SECONDS" and "bundles N SECONDS".
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "client/client.h"
#include "platform/digest.h"
#include "platform/fs.h"

using namespace kavel;

namespace {

struct Unit {
  std::string name;
  std::vector<std::string> paths;  // absolute
  api::Bundle bundle;
};

double seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

int die(const std::string& what, const Error& e) {
  std::fprintf(stderr, "%s: %s\n", what.c_str(), e.message().c_str());
  return 1;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: bench_bundles_client SERVER TOKEN DIR\n");
    return 2;
  }
  client::Client c(argv[1], argv[2]);
  const std::string dir = argv[3];

  std::vector<Unit> units;
  auto entries = fs::listDir(dir);
  if (!entries) return die("list", entries.error());
  for (const auto& e : *entries) {
    Unit u;
    u.name = e.name;
    auto files = fs::listDir(dir + "/" + e.name);
    if (!files) return die("list", files.error());
    for (const auto& f : *files) {
      std::string path = dir + "/" + e.name + "/" + f.name;
      auto digest = sha256File(path);
      if (!digest) return die("hash", digest.error());
      auto info = fs::stat(path);
      if (!info) return die("stat", info.error());
      u.paths.push_back(path);
      u.bundle.Files.push_back({f.name, *digest, int64_t(info->size), 0644});
    }
    units.push_back(std::move(u));
  }

  size_t blobs = 0;
  auto t0 = std::chrono::steady_clock::now();
  for (const auto& u : units) {
    std::vector<std::string> shas;
    for (const auto& f : u.bundle.Files) shas.push_back(f.SHA256);
    auto missing = c.BlobsCheck(shas);
    if (!missing) return die("check", missing.error());
    for (size_t i = 0; i < u.paths.size(); ++i) {
      if (std::find(missing->begin(), missing->end(), u.bundle.Files[i].SHA256) == missing->end()) {
        continue;
      }
      auto src = client::BodySource::fromFile(u.paths[i]);
      if (!src) return die("open", src.error());
      int64_t length = src->length;
      if (auto st = c.PutBlob(u.bundle.Files[i].SHA256, std::move(*src), length); !st) {
        return die("put blob", st.error());
      }
      ++blobs;
    }
  }
  auto t1 = std::chrono::steady_clock::now();
  for (const auto& u : units) {
    auto put = c.PutBundle({"user", "bench", "", u.name}, u.bundle, false);
    if (!put) return die("put bundle", put.error());
  }
  auto t2 = std::chrono::steady_clock::now();
  fmt::print("blobs {} {:.6f}\nbundles {} {:.6f}\n", blobs, seconds(t1 - t0), units.size(),
             seconds(t2 - t1));
  return 0;
}
