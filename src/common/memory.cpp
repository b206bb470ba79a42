/*
 * Works out how many bytes a job may take and refuses one whose estimate is larger. A limit from
 * the environment replaces the measurements; without one, /proc/meminfo and the control group
 * files are read afresh on each call and the smaller figure counts. A source that cannot be read
 * gives an empty optional, which means unknown rather than zero, and when both are unknown nothing
 * is refused. Sizes that do not fit 64 bits stay at the largest value, so they still compare as
 * huge.
 */
#include "common/memory.h"

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <limits>

#include "common/error.h"
#include "common/numbers.h"

namespace fallowmere {

namespace {

// Reads digits with an optional one-letter suffix in powers of 1024: "512M" gives 512 * 1048576 =
// 536870912. Blanks may stand before the digits and at the end; other text, such as "512MB" or a
// minus sign, gives nothing.
std::optional<std::uint64_t> parseSize(const std::string& text) {
  std::size_t i = 0;
  while (i < text.size() && std::isspace(static_cast<unsigned char>(text[i]))) ++i;
  std::size_t digits = i;
  while (digits < text.size() && std::isdigit(static_cast<unsigned char>(text[digits]))) ++digits;
  if (digits == i) return std::nullopt;
  // Saturates: a limit past 2^64 bytes is no limit, never a wrapped small one.
  constexpr std::uint64_t kMax = std::numeric_limits<std::uint64_t>::max();
  std::uint64_t value = 0;
  for (std::size_t k = i; k < digits; ++k) {
    const auto d = static_cast<std::uint64_t>(text[k] - '0');
    // The test comes before the multiplication, so nothing wraps: after 1844674407370955161 a
    // digit 5 still fits, as exactly 2^64 - 1, while a 6 saturates. Once at kMax, further digits
    // leave it there.
    value = value > (kMax - d) / 10 ? kMax : value * 10 + d;
  }
  std::string rest = text.substr(digits);
  while (!rest.empty() && std::isspace(static_cast<unsigned char>(rest.back()))) rest.pop_back();
  std::uint64_t scale = 1;
  if (rest == "K" || rest == "k")
    scale = std::uint64_t{1} << 10;
  else if (rest == "M" || rest == "m")
    scale = std::uint64_t{1} << 20;
  else if (rest == "G" || rest == "g")
    scale = std::uint64_t{1} << 30;
  else if (!rest.empty())
    return std::nullopt;
  return value > kMax / scale ? kMax : value * scale;
}

// MemAvailable of /proc/meminfo, in bytes.
std::optional<std::uint64_t> systemAvailable() {
  std::ifstream in("/proc/meminfo");
  std::string key;
  std::uint64_t kb = 0;
  std::string unit;
  while (in >> key >> kb) {
    // Takes the rest of the line separately, because some lines carry no unit and reading one as a
    // word would swallow the next line's key.
    std::getline(in, unit);
    if (key == "MemAvailable:") return kb * 1024;
  }
  return std::nullopt;
}

std::optional<std::uint64_t> readNumberFile(const std::string& path) {
  std::ifstream in(path);
  std::string text;
  if (!(in >> text)) return std::nullopt;
  return parseSize(text);  // "max" reads as nothing
}

// What the process's control group still allows it (cgroup v2, or the
// memory controller of v1).
std::optional<std::uint64_t> groupAvailable() {
  std::string unified, memory;
  bool hasUnified = false, hasMemory = false;
  std::ifstream self("/proc/self/cgroup");
  for (std::string line; std::getline(self, line);) {
    if (line.rfind("0::", 0) == 0) unified = line.substr(3), hasUnified = true;
    auto at = line.find(":memory:");
    if (at != std::string::npos) memory = line.substr(at + 8), hasMemory = true;
  }
  auto under = [](const std::string& root, const std::string& path) {
    return root + (path == "/" ? std::string() : path);
  };
  std::optional<std::uint64_t> max, current;
  // Inside a container the group's own folder may be mounted as the root.
  for (const std::string& dir : {under("/sys/fs/cgroup/memory", memory), std::string("/sys/fs/cgroup/memory")}) {
    // The v1 folders come first. Once a limit has been read no later folder is tried, so limit and
    // usage come from the same folder.
    if (!hasMemory || max) break;
    max = readNumberFile(dir + "/memory.limit_in_bytes");
    current = readNumberFile(dir + "/memory.usage_in_bytes");
  }
  for (const std::string& dir : {under("/sys/fs/cgroup", unified), std::string("/sys/fs/cgroup")}) {
    if (!hasUnified || max) break;
    max = readNumberFile(dir + "/memory.max");
    current = readNumberFile(dir + "/memory.current");
  }
  if (!max) return std::nullopt;
  const std::uint64_t used = current.value_or(0);
  // Usage can stand above a limit, and the unsigned difference would then wrap to a huge
  // allowance; hence 0. Usage that cannot be read counts as 0 and leaves the whole limit.
  return *max > used ? *max - used : 0;
}

}  // namespace

std::optional<std::uint64_t> availableMemory() {
  // An empty variable counts as unset. Text that is no size throws instead of falling back to the
  // measured figures, so a typing error cannot silently lift the limit.
  if (const char* limit = std::getenv("FALLOWMERE_MEMORY_LIMIT"); limit != nullptr && *limit != '\0') {
    if (auto v = parseSize(limit)) return v;
    throw InputError(std::string("FALLOWMERE_MEMORY_LIMIT must be a number of bytes (with K, M or G), not '") + limit +
                     "'");
  }
  auto system = systemAvailable();
  auto group = groupAvailable();
  if (system && group) return std::min(*system, *group);
  return system ? system : group;
}

std::uint64_t saturatingProduct(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_mul_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

std::uint64_t saturatingSum(std::uint64_t a, std::uint64_t b) {
  std::uint64_t out = 0;
  return __builtin_add_overflow(a, b, &out) ? std::numeric_limits<std::uint64_t>::max() : out;
}

// Units here are powers of 1000, unlike the suffixes parseSize reads: a limit given as "1G" is
// 1073741824 bytes and shows as "1.1 GB".
std::string formatBytes(std::uint64_t bytes) {
  const double b = static_cast<double>(bytes);
  if (b >= 1e9) return formatFixed(b / 1e9, 1) + " GB";
  if (b >= 1e6) return formatFixed(b / 1e6, 0) + " MB";
  return formatFixed(b / 1e3, 0) + " KB";
}

void requireMemory(std::uint64_t bytes, const std::string& job) {
  auto available = availableMemory();
  if (!available || bytes <= *available) return;
  throw ResourceError("The " + job + " needs about " + formatBytes(bytes) + " of memory, but only " +
                      formatBytes(*available) +
                      " are available: use a larger cell size or a smaller extent, or free memory first");
}

std::uint64_t memoryBudget() {
  return availableMemory().value_or(std::numeric_limits<std::uint64_t>::max());
}

}  // namespace fallowmere
