#pragma once
// FALLOWMERE_MEMORY_LIMIT for the life of the object, for tests that run a
// stage in strips.

#include <cstdint>
#include <cstdlib>
#include <string>

namespace fallowmere::test {

class MemoryLimit {
 public:
  explicit MemoryLimit(std::uint64_t bytes) { ::setenv("FALLOWMERE_MEMORY_LIMIT", std::to_string(bytes).c_str(), 1); }
  ~MemoryLimit() { ::unsetenv("FALLOWMERE_MEMORY_LIMIT"); }
  MemoryLimit(const MemoryLimit&) = delete;
  MemoryLimit& operator=(const MemoryLimit&) = delete;
};

}  // namespace fallowmere::test
