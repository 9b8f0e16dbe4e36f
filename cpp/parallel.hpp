// Deterministic work splitting. Threads split work, never results: each work unit
// (replicate, area, draw) writes its own output slot, and any reduction over units runs
// afterwards in a fixed order, so the bits never depend on the thread count.
#pragma once

#include <cstddef>
#include <functional>

namespace kem {

// Number of worker threads used by parallel_for; 0 means "all cores".
void set_num_threads(int n);
int num_threads();

// Calls fn(i) for i in [0, n) on up to num_threads() threads (units handed out one by one).
// The first exception thrown by any unit is rethrown on the calling thread after all
// workers have stopped.
void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn);

}  // namespace kem
