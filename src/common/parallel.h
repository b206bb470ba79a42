#pragma once
// One parallel loop for the hot paths: splits [begin, end) into contiguous
// blocks over a fixed number of threads. Results must not depend on the
// thread count, so callers write to disjoint slots and reduce in index order.

#include <algorithm>
#include <cstddef>
#include <exception>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace fallowmere {

// Threads used by parallelFor: FALLOWMERE_THREADS when set to a positive
// number, else availableCpus().
unsigned workerThreads();
// The CPUs this process may use: those of its CPU affinity, no more than its
// cgroup CPU quota allows (rounded up), at least 1. Read once per process.
unsigned availableCpus();

// The CPU limit of a cgroup hierarchy mounted at root (v2 cpu.max, v1
// cpu.cfs_quota_us over cpu.cfs_period_us) for the process whose
// /proc/self/cgroup text is given; the tightest limit from its cgroup up to
// the hierarchy's root counts. Empty when there is no limit.
std::optional<unsigned> cgroupCpuLimit(const std::string& root, std::string_view selfCgroup);
// Overrides the thread count for this process (0 restores the default); for
// tests that compare 1 and many threads.
void setWorkerThreads(unsigned count);

// Calls body(blockBegin, blockEnd) on disjoint blocks covering [begin, end).
// The first exception thrown by a block (in block order) is rethrown after all
// blocks have finished.
void parallelFor(std::size_t begin, std::size_t end, const std::function<void(std::size_t, std::size_t)>& body,
                 std::size_t minBlock = 1);

}  // namespace fallowmere
