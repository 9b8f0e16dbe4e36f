// Deterministic work splitting on a persistent worker pool.
//
// Threads split work, never results: each work unit (replicate, area, draw block) writes its
// own output slot, and any reduction over units runs afterwards in a fixed order, so the bits
// never depend on the thread count or on which thread ran which unit.
//
// The workers live for the process (started on the first parallel call, restarted after a
// fork or a change of the thread count), so a kernel called many times pays no thread
// start-up. A region issued from inside a work unit runs inline on the calling worker:
// nesting never oversubscribes the machine. When another thread already drives the pool
// (two Python threads calling kernels at once), the second call runs inline on its own
// thread; results are the same either way.
#pragma once

#include <cstddef>
#include <functional>

namespace kem {

// Number of threads of a parallel region, the calling thread included; 0 restores the default,
// the number of CPUs this process may run on (its affinity mask and, on Linux, its cgroup CPU
// quota), not the host's core count. A region reads it once, when it is made: a change takes
// effect from the next region on, never in the middle of one.
void set_num_threads(int n);
int num_threads();

// The CPUs this process may use (affinity and quota), at least 1.
int usable_cpus();

// When the worker threads cannot all be started (a limit on processes or threads, or no
// address space left for their stacks), the pool keeps half of those that did start, leaving
// the rest of the limit to the program, and regions run on them with the same results. Such a
// pool is started again only for more threads than it was asked for. Each time one comes up
// short, `notice` (if set) is called with the threads asked for, started and kept, the calling
// thread counted in each, on the thread that made the region, once it has let the pool go; it
// must not throw. The bindings set one that logs a warning.
using ShortPoolNotice = void (*)(int asked, int started, int kept);
void set_short_pool_notice(ShortPoolNotice notice);

// One parallel region. The thread count is read once, when the region is made, and fixes both
// the number of scratch slots, slots(), and the slots handed to the units: every unit receives
// the slot of the thread running it, in [0, slots()), and two units running at the same time
// never share one. So per-thread scratch sized by slots() is always large enough, whatever
// another thread does to the thread count meanwhile:
//
//   ParallelRegion region;
//   std::vector<Scratch> scratch(region.slots());
//   region.for_each(n, [&](std::ptrdiff_t i, int slot) { work(i, scratch[slot]); });
//
// A region made inside a unit of another region runs inline on the calling thread (nesting
// never oversubscribes the machine) and has one slot: its units receive slot 0, their own,
// not the slot of the enclosing unit. A region is used by the thread that made it.
class ParallelRegion {
public:
    ParallelRegion();

    int slots() const { return slots_; }

    // Calls fn(i, slot) for every i in [0, n), units handed out one at a time in increasing
    // order to up to slots() threads. The first exception thrown by a unit is rethrown on the
    // calling thread after every thread has left the loop; units not yet started are skipped.
    void for_each(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t, int)>& fn) const;

private:
    int slots_;
};

// fn(i) for every i in [0, n) in a region of its own: for units that keep no per-thread scratch.
void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn);

}  // namespace kem
