#include "common/parallel.h"

#include <atomic>
#include <cstdlib>
#include <system_error>

namespace fallowmere {

namespace {
std::atomic<unsigned> overrideThreads{0};
}

unsigned workerThreads() {
  if (unsigned n = overrideThreads.load()) return n;
  if (const char* env = std::getenv("FALLOWMERE_THREADS")) {
    long v = std::strtol(env, nullptr, 10);
    if (v > 0) return static_cast<unsigned>(v);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

void setWorkerThreads(unsigned count) { overrideThreads.store(count); }

void parallelFor(std::size_t begin, std::size_t end, const std::function<void(std::size_t, std::size_t)>& body,
                 std::size_t minBlock) {
  if (end <= begin) return;
  std::size_t n = end - begin;
  std::size_t threads = std::min<std::size_t>(workerThreads(), (n + minBlock - 1) / std::max<std::size_t>(minBlock, 1));
  if (threads <= 1) {
    body(begin, end);
    return;
  }
  std::vector<std::exception_ptr> errors(threads);
  std::vector<std::thread> pool;
  pool.reserve(threads);
  auto block = [&](std::size_t t) {
    try {
      body(begin + n * t / threads, begin + n * (t + 1) / threads);
    } catch (...) {
      errors[t] = std::current_exception();
    }
  };
  // Block 0 runs on the calling thread. A thread the system refuses (process
  // or memory limits) leaves its block to the calling thread too: the loop
  // runs slower, never fails for want of threads.
  std::size_t started = 1;
  for (; started < threads; ++started) {
    try {
      pool.emplace_back(block, started);
    } catch (const std::system_error&) {
      break;
    }
  }
  block(0);
  for (std::size_t t = started; t < threads; ++t) block(t);
  for (auto& th : pool) th.join();
  for (auto& err : errors)
    if (err) std::rethrow_exception(err);
}

}  // namespace fallowmere
