/*
 * Decides how many threads to use and runs a loop body over that many contiguous blocks. The count
 * comes from the override, then the environment, then the CPUs found from the affinity mask and
 * cut down by the control group quotas; that last figure is cached, while the first two are looked
 * up on each call. The quota search walks from the process's own group up to the mount, since a
 * parent's quota binds its children too. The loop hands blocks to new threads, works on the
 * calling thread as well, joins, and only then reports an error.
 */
#include "common/parallel.h"

#include <sched.h>

#include <atomic>
#include <charconv>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

namespace fallowmere {

namespace {
// 0 means no override.
std::atomic<unsigned> overrideThreads{0};

std::optional<std::string> readSmallFile(const std::filesystem::path& path) {
  std::ifstream in(path);
  if (!in) return std::nullopt;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string_view trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t' || s.front() == '\n')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\n')) s.remove_suffix(1);
  return s;
}

// The whole trimmed text must be a number, so the "max" of an unlimited group gives nothing, and
// quotaCpus then reports no limit.
std::optional<long long> parseInteger(std::string_view s) {
  s = trim(s);
  long long v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// CPUs a quota of `quota` microseconds per `period` gives, rounded up: a
// quota of 1.5 CPUs keeps two threads busy at three quarters each.
std::optional<unsigned> quotaCpus(std::optional<long long> quota, std::optional<long long> period) {
  if (!quota || !period || *quota <= 0 || *period <= 0) return std::nullopt;
  // Adding period - 1 rounds the division up: 150000 over 100000 gives 249999 / 100000 = 2, and
  // 50000 over 100000 gives 1.
  return static_cast<unsigned>(std::max<long long>(1, (*quota + *period - 1) / *period));
}

// v2: "max 100000" (no limit) or "200000 100000".
std::optional<unsigned> cpuMaxLimit(const std::filesystem::path& dir) {
  auto text = readSmallFile(dir / "cpu.max");
  if (!text) return std::nullopt;
  std::string_view t = trim(*text);
  auto blank = t.find(' ');
  if (blank == std::string_view::npos) return std::nullopt;
  return quotaCpus(parseInteger(t.substr(0, blank)), parseInteger(t.substr(blank + 1)));
}

// v1: cpu.cfs_quota_us is -1 without a limit.
std::optional<unsigned> cfsLimit(const std::filesystem::path& dir) {
  auto quota = readSmallFile(dir / "cpu.cfs_quota_us");
  auto period = readSmallFile(dir / "cpu.cfs_period_us");
  if (!quota || !period) return std::nullopt;
  return quotaCpus(parseInteger(*quota), parseInteger(*period));
}

// The tightest of the limits from dir up to root (both included).
std::optional<unsigned> tightestUpwards(const std::filesystem::path& root, std::filesystem::path dir,
                                        std::optional<unsigned> (*limitOf)(const std::filesystem::path&)) {
  std::optional<unsigned> best;
  for (;;) {
    // A group may carry a looser quota than its parent, say 4 CPUs under 2, so the walk keeps the
    // smallest. A folder that cannot be read adds no limit and the walk goes on upwards.
    if (auto l = limitOf(dir)) best = best ? std::min(*best, *l) : *l;
    // The parent checks end the walk at the top of the file system should dir not lie under root.
    if (dir == root || !dir.has_parent_path() || dir.parent_path() == dir) break;
    dir = dir.parent_path();
  }
  return best;
}

std::optional<unsigned> tighter(std::optional<unsigned> a, std::optional<unsigned> b) {
  if (!a) return b;
  if (!b) return a;
  return std::min(*a, *b);
}

unsigned affinityCpus() {
  cpu_set_t set;
  CPU_ZERO(&set);
  if (sched_getaffinity(0, sizeof(set), &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<unsigned>(n);
  }
  // Reached when the mask cannot be read, for example when the system has more CPUs than cpu_set_t
  // holds. hardware_concurrency may return 0 for unknown, hence the floor of 1.
  return std::max(1u, std::thread::hardware_concurrency());
}

unsigned computeAvailableCpus() {
  unsigned cpus = affinityCpus();
  if (auto self = readSmallFile("/proc/self/cgroup"))
    if (auto limit = cgroupCpuLimit("/sys/fs/cgroup", *self)) cpus = std::min(cpus, *limit);
  return std::max(1u, cpus);
}
}  // namespace

std::optional<unsigned> cgroupCpuLimit(const std::string& rootText, std::string_view selfCgroup) {
  namespace fs = std::filesystem;
  const fs::path root(rootText);
  std::optional<unsigned> limit;
  // Lines "hierarchy-id:controllers:path"; "0::path" is the unified (v2) one.
  while (!selfCgroup.empty()) {
    auto eol = selfCgroup.find('\n');
    std::string_view line = selfCgroup.substr(0, eol);
    selfCgroup = eol == std::string_view::npos ? std::string_view() : selfCgroup.substr(eol + 1);
    auto c1 = line.find(':');
    auto c2 = c1 == std::string_view::npos ? c1 : line.find(':', c1 + 1);
    if (c2 == std::string_view::npos) continue;
    std::string_view controllers = line.substr(c1 + 1, c2 - c1 - 1);
    // The group's path starts with a slash, and joining an absolute path would replace the mount
    // instead of extending it; relative_path drops the slash.
    fs::path rel = fs::path(std::string(trim(line.substr(c2 + 1)))).relative_path();
    if (controllers.empty()) {
      // A v2 hierarchy at root itself, or beside v1 ones at root/unified.
      for (const fs::path& mount : {root, root / "unified"})
        if (fs::exists(mount / "cgroup.controllers")) limit = tighter(limit, tightestUpwards(mount, mount / rel, cpuMaxLimit));
      continue;
    }
    bool cpu = false;
    for (std::string_view rest = controllers; !rest.empty();) {
      auto comma = rest.find(',');
      // Compares whole names between commas, so "cpuset" and "cpuacct" do not pass for "cpu".
      if (rest.substr(0, comma) == "cpu") cpu = true;
      rest = comma == std::string_view::npos ? std::string_view() : rest.substr(comma + 1);
    }
    if (!cpu) continue;
    // The controller may be mounted under its own name or under the joint one, such as
    // "cpu,cpuacct". The first folder that exists is used and the other is not looked at.
    for (const fs::path& mount : {root / "cpu", root / std::string(controllers)}) {
      if (!fs::is_directory(mount)) continue;
      limit = tighter(limit, tightestUpwards(mount, mount / rel, cfsLimit));
      break;
    }
  }
  return limit;
}

unsigned availableCpus() {
  static const unsigned cpus = computeAvailableCpus();
  return cpus;
}

unsigned workerThreads() {
  if (unsigned n = overrideThreads.load()) return n;
  if (const char* env = std::getenv("FALLOWMERE_THREADS")) {
    // Text that does not start with a number reads as 0 and, like a negative value, falls through
    // to the CPU count. A positive value is not capped by the available CPUs.
    long v = std::strtol(env, nullptr, 10);
    if (v > 0) return static_cast<unsigned>(v);
  }
  return availableCpus();
}

void setWorkerThreads(unsigned count) { overrideThreads.store(count); }

void parallelFor(std::size_t begin, std::size_t end, const std::function<void(std::size_t, std::size_t)>& body,
                 std::size_t minBlock) {
  if (end <= begin) return;
  std::size_t n = end - begin;
  // No more threads than n / minBlock rounded up: 10 items with minBlock 4 give at most 3. The
  // divisor is kept at 1 or more, so a minBlock of 0 does not divide by zero.
  std::size_t threads = std::min<std::size_t>(workerThreads(), (n + minBlock - 1) / std::max<std::size_t>(minBlock, 1));
  if (threads <= 1) {
    body(begin, end);
    return;
  }
  std::vector<std::exception_ptr> errors(threads);
  std::vector<std::thread> pool;
  // Reserved before the first thread starts, so that adding one never has to grow the vector while
  // others run.
  pool.reserve(threads);
  auto block = [&](std::size_t t) {
    try {
      // A block ends at the same expression the next one starts from, so there are no gaps or
      // overlaps: 10 items on 4 threads split at 0, 2, 5, 7 and 10.
      body(begin + n * t / threads, begin + n * (t + 1) / threads);
    } catch (...) {
      // An exception leaving a thread's function would end the process, so it is kept here. Each
      // block has its own slot, which needs no mutex because the slots are read only after the
      // joins.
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
