// Shared pieces under hostile conditions: too few threads, absurd limits,
// bytes that are not text.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "common/json.h"
#include "common/memory.h"
#include "common/parallel.h"

namespace fallowmere {
namespace {

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kAddressSanitizer = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kAddressSanitizer = true;
#else
constexpr bool kAddressSanitizer = false;
#endif
#else
constexpr bool kAddressSanitizer = false;
#endif

std::uint64_t virtualBytes() {
  std::ifstream statm("/proc/self/statm");
  std::uint64_t pages = 0;
  statm >> pages;
  return pages * static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
}

// With an address-space limit no thread stack fits under, every block still
// runs once (on the calling thread) instead of std::terminate.
TEST(ParallelDeathTest, RunsOnTheCallingThreadWhenNoThreadCanStart) {
  if (kAddressSanitizer) GTEST_SKIP() << "the sanitizer's shadow memory needs the address space this test limits";
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        setWorkerThreads(8);
        std::vector<std::atomic<int>> seen(64);
        rlimit limit{};
        limit.rlim_cur = limit.rlim_max = virtualBytes() + (2u << 20);
        ::setrlimit(RLIMIT_AS, &limit);
        parallelFor(0, seen.size(), [&](std::size_t b, std::size_t e) {
          for (std::size_t i = b; i < e; ++i) seen[i]++;
        });
        for (auto& s : seen)
          if (s != 1) std::_Exit(2);
        std::_Exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(Memory, LimitFromTheEnvironmentSaturatesInsteadOfWrapping) {
  struct Row {
    const char* text;
    std::uint64_t bytes;
  } rows[] = {
      {"1024", 1024},
      {"2M", 2u << 20},
      {"99999999999999999999999", UINT64_MAX},  // past 2^64: no wrap to a small limit
      {"18446744073709551615G", UINT64_MAX},    // the suffix would wrap
      {"17179869184G", UINT64_MAX},             // 2^34 GiB = 2^64 bytes
  };
  const char* old = std::getenv("FALLOWMERE_MEMORY_LIMIT");
  const std::string saved = old ? old : "";
  for (const Row& r : rows) {
    ::setenv("FALLOWMERE_MEMORY_LIMIT", r.text, 1);
    EXPECT_EQ(availableMemory(), r.bytes) << r.text;
  }
  if (old)
    ::setenv("FALLOWMERE_MEMORY_LIMIT", saved.c_str(), 1);
  else
    ::unsetenv("FALLOWMERE_MEMORY_LIMIT");
}

TEST(Json, StringsAreValidJsonWhateverTheBytes) {
  struct Row {
    std::string text, json;
  } rows[] = {
      {"plain", "\"plain\""},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\""},                   // UTF-8 kept
      {"caf\xe9.tif", "\"caf\\u00e9.tif\""},                 // Latin-1 byte
      {"\xc3", "\"\\u00c3\""},                               // truncated sequence
      {"\xc0\xaf", "\"\\u00c0\\u00af\""},                    // overlong '/'
      {"\xed\xa0\x80", "\"\\u00ed\\u00a0\\u0080\""},         // surrogate
      {"\xf0\x9f\x92\xa7", "\"\xf0\x9f\x92\xa7\""},          // four bytes
      {"\xf4\x90\x80\x80", "\"\\u00f4\\u0090\\u0080\\u0080\""},  // past U+10FFFF
      {std::string("a\0b\x1f\"\\", 6), "\"a\\u0000b\\u001f\\\"\\\\\""},
  };
  for (const Row& r : rows) EXPECT_EQ(json::string(r.text), r.json) << r.json;
}

}  // namespace
}  // namespace fallowmere
