// Running independent pieces of work on a few threads: fn(i) for every index of a range, in
// no particular order, each index exactly once. Results go into slots the caller prepared
// per index, so the caller keeps its own order whatever order the work ran in.
#pragma once

#include <cstddef>
#include <functional>

namespace kavel {

// The threads worth using for work that mostly waits on memory and the page cache: one per
// core, at most 8.
size_t defaultParallelism();

// Calls fn(i) for every i in [0, n) on up to `threads` threads, the calling one among them,
// and returns when every call has returned. With fewer than minPerThread indices per extra
// thread, fewer threads are started (a small range runs on the caller alone). When a call
// throws, the indices not yet started are skipped and the first exception is rethrown here.
void parallelFor(size_t n, size_t threads, const std::function<void(size_t)>& fn,
                 size_t minPerThread = 32);

}  // namespace kavel
