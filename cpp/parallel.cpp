#include "parallel.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <fstream>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#if defined(__linux__)
#include <sched.h>
#endif
#if !defined(_WIN32)
#include <unistd.h>
#endif

namespace kem {

namespace {

// ---------------------------------------------------------------------------------------------
// CPUs this process may use.

#if defined(__linux__)
// ceil(quota / period) of a cgroup v2 "cpu.max" ("max 100000" or "150000 100000") or of the
// cgroup v1 pair cfs_quota_us / cfs_period_us; 0 when there is no limit or nothing to read.
int cgroup_v2_limit(const std::string& path) {
    std::ifstream f(path);
    std::string quota;
    double period = 0.0;
    if (!(f >> quota >> period) || quota == "max" || period <= 0.0) return 0;
    const double q = std::atof(quota.c_str());
    return q > 0.0 ? static_cast<int>(std::ceil(q / period)) : 0;
}

int cgroup_v1_limit() {
    std::ifstream fq("/sys/fs/cgroup/cpu/cpu.cfs_quota_us"), fp("/sys/fs/cgroup/cpu/cpu.cfs_period_us");
    double q = 0.0, p = 0.0;
    if (!(fq >> q) || !(fp >> p) || q <= 0.0 || p <= 0.0) return 0;
    return static_cast<int>(std::ceil(q / p));
}

// The unified-hierarchy path of this process ("0::/some/path" in /proc/self/cgroup).
std::string own_cgroup_v2() {
    std::ifstream f("/proc/self/cgroup");
    std::string line;
    while (std::getline(f, line))
        if (line.rfind("0::", 0) == 0) return line.substr(3);
    return {};
}
#endif

int detect_usable_cpus() {
    int n = static_cast<int>(std::thread::hardware_concurrency());
#if defined(__linux__)
    cpu_set_t set;
    CPU_ZERO(&set);
    if (sched_getaffinity(0, sizeof(set), &set) == 0) n = CPU_COUNT(&set);
    int quota = 0;
    const std::string own = own_cgroup_v2();
    if (!own.empty() && own != "/") quota = cgroup_v2_limit("/sys/fs/cgroup" + own + "/cpu.max");
    if (quota == 0) quota = cgroup_v2_limit("/sys/fs/cgroup/cpu.max");
    if (quota == 0) quota = cgroup_v1_limit();
    if (quota > 0) n = std::min(n, quota);
#endif
    return std::max(n, 1);
}

// ---------------------------------------------------------------------------------------------
// The pool.

thread_local bool t_inside = false;  // this thread is running units of a parallel region

using Unit = std::function<void(std::ptrdiff_t, int)>;  // fn(unit, slot)

inline void cpu_relax() {
#if defined(__x86_64__) || defined(__i386__)
    __builtin_ia32_pause();
#elif defined(__aarch64__)
    asm volatile("yield");
#endif
}

// The pool runs one job at a time. A job's units are claimed from one 64-bit word: the job's
// epoch in the top 24 bits, the next unit in the low 40. A thread claims unit i of epoch e by
// a compare-and-swap from (e, i) to (e, i + 1), so a thread that woke for an older job can never
// claim a unit of a newer one, and a unit is run by exactly one thread.
//
// The driver (the thread that called for_each) runs units itself from the start and waits
// at the end only for the helpers that actually claimed work (`active`), never for helpers that
// are still waking up: a batch of a few short units costs what the units cost, not a round of
// thread wake-ups. A helper enters `active` before it claims and leaves after its last unit; a
// driver that has seen every unit claimed and `active` at zero knows all units have run. The
// fields of a job (fn, n, helpers) are written while the word holds no claimable unit and read
// by a helper only around a claim that the word validates.
constexpr int kIndexBits = 40;
constexpr std::uint64_t kIndexMask = (std::uint64_t{1} << kIndexBits) - 1;
constexpr std::uint64_t kNoUnit = kIndexMask;  // the word of a job being set up

// How long an idle helper polls for the next job before it sleeps.
constexpr auto kPoll = std::chrono::microseconds(50);

inline std::uint64_t epoch_of(std::uint64_t w) { return w >> kIndexBits; }
inline std::uint64_t unit_of(std::uint64_t w) { return w & kIndexMask; }

class Pool {
public:
    // Starts up to `workers` threads. Starting one can fail part-way, when a limit on processes
    // or threads or on address space (their stacks) is reached: the pool then keeps half of the
    // threads that did start, numbered 1 .. size(), and leaves the rest of the limit to the
    // program (its own threads, its memory). Nothing here throws, so a pool is never unwound
    // while its threads wait.
    explicit Pool(int workers) : asked_(workers) {
        started_ = start(workers);
        if (started_ < workers) {
            stop();
            start(started_ / 2);
        }
    }

    ~Pool() { stop(); }

    int asked() const { return asked_; }      // workers asked for
    int started() const { return started_; }  // workers that could be started at first
    int size() const { return static_cast<int>(threads_.size()); }  // workers running

    // Runs fn(0 .. n - 1, slot) on the calling thread (slot 0) and on workers 1..helpers (slot:
    // the worker's number); returns the first exception a unit threw (null if none).
    std::exception_ptr run(std::ptrdiff_t n, const Unit& fn, int helpers) {
        epoch_ = (epoch_ + 1) & ((std::uint64_t{1} << (64 - kIndexBits)) - 1);
        word_.store((epoch_ << kIndexBits) | kNoUnit);
        n_.store(static_cast<std::uint64_t>(n));
        fn_.store(&fn);
        helpers_.store(helpers);
        stop_.store(false);
        error_ = nullptr;
        word_.store(epoch_ << kIndexBits);  // units 0.. are claimable from here on
        if (sleepers_.load() > 0) {
            std::lock_guard<std::mutex> lock(m_);
            wake_.notify_all();
        }
        work(epoch_, 0);
        // Every unit is claimed; wait for the helpers still running theirs.
        for (int i = 0; active_.load() != 0; ++i) {
            if (i < 4096) {
                cpu_relax();
                continue;
            }
            std::unique_lock<std::mutex> lock(done_m_);
            driver_sleeping_.store(true);
            while (active_.load() != 0) done_.wait(lock);
            driver_sleeping_.store(false);
        }
        return error_;
    }

private:
    // Starts workers 1 .. n, as many as can be; returns how many did.
    int start(int n) noexcept {
        try {
            threads_.reserve(static_cast<std::size_t>(n));
        } catch (const std::exception&) {
            // emplace_back grows the vector as far as memory allows
        }
        for (int w = 1; w <= n; ++w) {
            try {
                threads_.emplace_back([this, w] { loop(w); });
            } catch (const std::exception&) {  // std::system_error (EAGAIN), std::bad_alloc
                break;
            }
        }
        return size();
    }

    // Stops and joins every worker (none runs a unit: the pool is idle between jobs).
    void stop() noexcept {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_.store(true);
        }
        wake_.notify_all();
        for (auto& t : threads_) t.join();
        threads_.clear();
        quit_.store(false);
    }

    // Claims and runs units of `epoch` until none is left, the job has moved on or a unit failed.
    // A worker numbered above the job's helpers claims nothing, so slots stay below helpers + 1.
    void work(std::uint64_t epoch, int index) {
        const bool outer = t_inside;
        t_inside = true;
        for (;;) {
            std::uint64_t w = word_.load();
            if (epoch_of(w) != epoch || unit_of(w) >= n_.load() || index > helpers_.load() || stop_.load()) break;
            if (!word_.compare_exchange_weak(w, w + 1)) continue;
            // The claim succeeded: the job is current and its driver waits for this thread.
            try {
                (*fn_.load())(static_cast<std::ptrdiff_t>(unit_of(w)), index);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_m_);
                if (!error_) error_ = std::current_exception();
                stop_.store(true);
            }
        }
        t_inside = outer;
    }

    void loop(int index) {
        std::uint64_t seen = 0;
        for (;;) {
            // Poll for a while before sleeping: loops of small kernel calls issue a job every
            // few tens of microseconds, and a polling helper joins the next one at once.
            const auto until = std::chrono::steady_clock::now() + kPoll;
            for (int i = 1; epoch_of(word_.load(std::memory_order_relaxed)) == seen && !quit_.load(std::memory_order_relaxed); ++i) {
                cpu_relax();
                if (i % 64 == 0 && std::chrono::steady_clock::now() >= until) break;
            }
            {
                std::unique_lock<std::mutex> lock(m_);
                sleepers_.fetch_add(1);
                while (!quit_.load() && epoch_of(word_.load()) == seen) wake_.wait(lock);
                sleepers_.fetch_sub(1);
                if (quit_.load()) return;
            }
            active_.fetch_add(1);
            const std::uint64_t w = word_.load();
            // A job still being set up is not seen yet: the next look finds it claimable.
            if (unit_of(w) != kNoUnit) seen = epoch_of(w);
            work(epoch_of(w), index);
            if (active_.fetch_sub(1) == 1 && driver_sleeping_.load()) {
                std::lock_guard<std::mutex> lock(done_m_);
                done_.notify_one();
            }
        }
    }

    std::vector<std::thread> threads_;
    std::uint64_t epoch_ = 0;  // the driver's; helpers read epochs from word_
    std::atomic<std::uint64_t> word_{0};
    std::atomic<std::uint64_t> n_{0};
    std::atomic<const Unit*> fn_{nullptr};
    std::atomic<int> helpers_{0};
    std::atomic<bool> stop_{false};
    std::exception_ptr error_;
    std::mutex error_m_;
    std::atomic<int> active_{0};
    std::atomic<int> sleepers_{0};
    std::atomic<bool> quit_{false};
    std::mutex m_;
    std::condition_variable wake_;
    std::atomic<bool> driver_sleeping_{false};
    std::mutex done_m_;
    std::condition_variable done_;
    int asked_;
    int started_ = 0;
};

std::atomic<int> g_threads{0};
std::mutex g_drive;                // held by the thread whose region runs on the pool
Pool* g_pool = nullptr;            // never destroyed at exit: idle workers just wait
long g_pool_pid = 0;
std::atomic<ShortPoolNotice> g_short_notice{nullptr};
struct Shortfall {
    int asked = 0, started = 0, kept = 0;  // threads, the calling one included; asked 0: none
};
Shortfall g_shortfall;  // of the pool just made, reported once g_drive is released (under g_drive)

long current_pid() {
#if defined(_WIN32)
    return 0;
#else
    return static_cast<long>(::getpid());
#endif
}

// A pool asked for at least `workers` workers, owned by this process; it may run fewer
// (Pool::size()). After a fork the parent's workers do not exist in the child: the old
// pool object is abandoned, not joined. A pool is replaced only for more workers than it was
// asked for, so one that could not start them all is not started again for every region; the
// old pool's threads are joined first, and the new one may use what they held. If even the
// new pool object cannot be made, nothing is left behind (std::bad_alloc, g_pool null).
Pool& pool_with(int workers) {
    const long pid = current_pid();
    if (g_pool && g_pool_pid != pid) g_pool = nullptr;
    if (g_pool && g_pool->asked() < workers) {
        delete g_pool;
        g_pool = nullptr;
    }
    if (!g_pool) {
        g_pool = new Pool(workers);
        g_pool_pid = pid;
        if (g_pool->started() < workers) g_shortfall = {workers + 1, g_pool->started() + 1, g_pool->size() + 1};
    }
    return *g_pool;
}

// Every unit on the calling thread, in slot 0.
void run_inline(std::ptrdiff_t n, const Unit& fn) {
    const bool outer = t_inside;
    t_inside = true;
    try {
        for (std::ptrdiff_t i = 0; i < n; ++i) fn(i, 0);
    } catch (...) {
        t_inside = outer;
        throw;
    }
    t_inside = outer;
}

}  // namespace

int usable_cpus() {
    static const int n = detect_usable_cpus();
    return n;
}

void set_num_threads(int n) { g_threads.store(n < 0 ? 0 : n); }

void set_short_pool_notice(ShortPoolNotice notice) { g_short_notice.store(notice); }

int num_threads() {
    const int n = g_threads.load();
    return n > 0 ? n : usable_cpus();
}

// The count is read here and only here: the slots of a region's scratch and the threads of its
// runs come from the one value (a second read could see another thread's set_num_threads, and
// a worker would index past the scratch). Inside a unit the region runs inline: one slot.
ParallelRegion::ParallelRegion() : slots_(t_inside ? 1 : std::max(1, num_threads())) {}

void ParallelRegion::for_each(std::ptrdiff_t n, const Unit& fn) const {
    if (n <= 0) return;
    const int threads = static_cast<int>(std::min<std::ptrdiff_t>(slots_, n));
    if (threads <= 1 || t_inside) return run_inline(n, fn);
    std::unique_lock<std::mutex> drive(g_drive, std::try_to_lock);
    if (!drive.owns_lock()) return run_inline(n, fn);  // another thread drives the pool
    // The pool may have started fewer workers than asked: the units then run on those that
    // exist (slots stay below threads, results are the same), on this thread alone if none.
    // A pool that came up short is reported after g_drive is released: the notice (Python
    // logging) never runs while this thread holds the pool.
    Pool& pool = pool_with(threads - 1);
    const Shortfall shortfall = std::exchange(g_shortfall, Shortfall{});
    const int helpers = std::min(threads - 1, pool.size());
    std::exception_ptr error;
    if (helpers > 0) error = pool.run(n, fn, helpers);
    drive.unlock();
    const ShortPoolNotice notice = g_short_notice.load();
    if (shortfall.asked > 0 && notice) notice(shortfall.asked, shortfall.started, shortfall.kept);
    if (helpers == 0) return run_inline(n, fn);
    if (error) std::rethrow_exception(error);
}

void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn) {
    ParallelRegion().for_each(n, [&](std::ptrdiff_t i, int) { fn(i); });
}

}  // namespace kem
