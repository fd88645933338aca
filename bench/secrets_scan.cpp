// The timed side of bench/secrets: reads one file into memory and times finding the values
// to mask in it (the scanner and the JSON-escape pass, as a push runs them, over chunks of
// the push's size), printing the median throughput of RUNS runs in MB per second of this
// thread's CPU time: on a shared machine the wall clock mostly measures the other processes.
//   bench_secrets_scan FILE [RUNS]
#include <time.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "platform/fs.h"
#include "secrets/mask.h"

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: bench_secrets_scan FILE [RUNS]\n");
    return 2;
  }
  int runs = argc > 2 ? std::atoi(argv[2]) : 5;
  auto data = kavel::fs::readFile(argv[1]);
  if (!data) {
    std::fprintf(stderr, "%s\n", data.error().message().c_str());
    return 1;
  }
  kavel::secrets::Masker masker(kavel::secrets::Policy{}, "bench key 0123456789abcdef0123456789");
  constexpr size_t kChunk = 4 << 20;
  std::vector<double> rates;
  size_t hits = 0;
  std::vector<kavel::secrets::Hit> found;
  for (int r = 0; r < runs; ++r) {
    hits = 0;
    auto cpu = [] {
      timespec ts;
      clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
      return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
    };
    double start = cpu();
    std::string_view all = *data;
    while (!all.empty()) {
      size_t n = std::min(kChunk, all.size());
      size_t nl = all.substr(0, n).rfind('\n');
      if (n < all.size() && nl != std::string_view::npos) n = nl + 1;
      found.clear();
      masker.Find(all.substr(0, n), found);
      hits += found.size();
      all.remove_prefix(n);
    }
    rates.push_back(static_cast<double>(data->size()) / 1e6 / (cpu() - start));
  }
  std::sort(rates.begin(), rates.end());
  std::printf("%.1f %zu\n", rates[rates.size() / 2], hits);
  return 0;
}
