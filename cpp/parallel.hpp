// Deterministic work splitting on a persistent worker pool.
//
// Threads split work, never results: each work unit (replicate, area, draw block) writes its
// own output slot, and any reduction over units runs afterwards in a fixed order, so the bits
// never depend on the thread count or on which thread ran which unit.
//
// The workers live for the process (started on the first parallel call, restarted after a
// fork or a change of the thread count), so a kernel called many times pays no thread
// start-up. A parallel_for issued from inside a work unit runs inline on the calling worker:
// nesting never oversubscribes the machine. When another thread already drives the pool
// (two Python threads calling kernels at once), the second call runs inline on its own
// thread; results are the same either way.
#pragma once

#include <cstddef>
#include <functional>

namespace kem {

// Number of threads used by parallel_for, the calling thread included; 0 restores the default,
// the number of CPUs this process may run on (its affinity mask and, on Linux, its cgroup CPU
// quota), not the host's core count.
void set_num_threads(int n);
int num_threads();

// The CPUs this process may use (affinity and quota), at least 1.
int usable_cpus();

// Slot of the calling thread within the current parallel_for, in [0, num_threads()): 0 for the
// thread that called parallel_for (and outside any parallel_for), 1.. for pool workers. Use it
// to index per-thread scratch allocated once per call; units must not depend on it otherwise.
int worker_index();

// Calls fn(i) for every i in [0, n), units handed out one at a time in increasing order to
// up to num_threads() threads. The first exception thrown by a unit is rethrown on the calling
// thread after every thread has left the loop; units not yet started are skipped.
void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn);

}  // namespace kem
