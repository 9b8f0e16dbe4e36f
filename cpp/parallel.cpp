#include "parallel.hpp"

#include <algorithm>
#include <atomic>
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

thread_local int t_index = 0;       // slot of this thread in the running parallel_for
thread_local bool t_inside = false;  // this thread is running units of a parallel_for

struct Job {
    std::ptrdiff_t n = 0;
    const std::function<void(std::ptrdiff_t)>* fn = nullptr;
    std::atomic<std::ptrdiff_t> next{0};
    std::atomic<bool> stop{false};
    std::exception_ptr error;
    std::mutex error_mutex;

    // Takes units until none is left (or a unit failed).
    void work() {
        const bool outer = t_inside;
        t_inside = true;
        for (;;) {
            if (stop.load(std::memory_order_relaxed)) break;
            const std::ptrdiff_t i = next.fetch_add(1, std::memory_order_relaxed);
            if (i >= n) break;
            try {
                (*fn)(i);
            } catch (...) {
                std::lock_guard<std::mutex> lock(error_mutex);
                if (!error) error = std::current_exception();
                stop.store(true, std::memory_order_relaxed);
            }
        }
        t_inside = outer;
    }
};

class Pool {
public:
    explicit Pool(int workers) {
        threads_.reserve(static_cast<std::size_t>(workers));
        for (int w = 1; w <= workers; ++w) threads_.emplace_back([this, w] { loop(w); });
    }

    ~Pool() {
        {
            std::lock_guard<std::mutex> lock(m_);
            quit_ = true;
        }
        start_.notify_all();
        for (auto& t : threads_) t.join();
    }

    int size() const { return static_cast<int>(threads_.size()); }

    // Runs job on the calling thread and on workers 1..helpers.
    void run(Job& job, int helpers) {
        {
            std::lock_guard<std::mutex> lock(m_);
            job_ = &job;
            helpers_ = helpers;
            running_ = helpers;
            ++generation_;
        }
        start_.notify_all();
        job.work();
        std::unique_lock<std::mutex> lock(m_);
        done_.wait(lock, [this] { return running_ == 0; });
        job_ = nullptr;
    }

private:
    void loop(int index) {
        t_index = index;
        std::uint64_t seen = 0;
        std::unique_lock<std::mutex> lock(m_);
        for (;;) {
            start_.wait(lock, [&] { return quit_ || generation_ != seen; });
            if (quit_) return;
            seen = generation_;
            if (index > helpers_) continue;  // this job runs on fewer threads
            Job* job = job_;
            lock.unlock();
            job->work();
            lock.lock();
            if (--running_ == 0) done_.notify_one();
        }
    }

    std::vector<std::thread> threads_;
    std::mutex m_;
    std::condition_variable start_, done_;
    std::uint64_t generation_ = 0;
    Job* job_ = nullptr;
    int helpers_ = 0;
    int running_ = 0;
    bool quit_ = false;
};

std::atomic<int> g_threads{0};
std::mutex g_drive;                // held by the thread whose parallel_for runs on the pool
Pool* g_pool = nullptr;            // never destroyed at exit: idle workers just wait
long g_pool_pid = 0;

long current_pid() {
#if defined(_WIN32)
    return 0;
#else
    return static_cast<long>(::getpid());
#endif
}

// A pool with at least `workers` workers, owned by this process. After a fork the parent's
// workers do not exist in the child: the old pool object is abandoned, not joined.
Pool& pool_with(int workers) {
    const long pid = current_pid();
    if (g_pool && g_pool_pid != pid) g_pool = nullptr;
    if (g_pool && g_pool->size() < workers) {
        delete g_pool;
        g_pool = nullptr;
    }
    if (!g_pool) {
        g_pool = new Pool(workers);
        g_pool_pid = pid;
    }
    return *g_pool;
}

void run_inline(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn) {
    const bool outer = t_inside;
    t_inside = true;
    try {
        for (std::ptrdiff_t i = 0; i < n; ++i) fn(i);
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

int num_threads() {
    const int n = g_threads.load();
    return n > 0 ? n : usable_cpus();
}

int worker_index() { return t_index; }

void parallel_for(std::ptrdiff_t n, const std::function<void(std::ptrdiff_t)>& fn) {
    if (n <= 0) return;
    const int threads = static_cast<int>(std::min<std::ptrdiff_t>(num_threads(), n));
    if (threads <= 1 || t_inside) return run_inline(n, fn);
    std::unique_lock<std::mutex> drive(g_drive, std::try_to_lock);
    if (!drive.owns_lock()) return run_inline(n, fn);  // another thread drives the pool
    Pool& pool = pool_with(threads - 1);
    Job job;
    job.n = n;
    job.fn = &fn;
    pool.run(job, threads - 1);
    if (job.error) std::rethrow_exception(job.error);
}

}  // namespace kem
