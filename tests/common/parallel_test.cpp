// Worker threads from what the process may use: its CPU affinity, its cgroup
// CPU quota, and FALLOWMERE_THREADS over both.

#include <gtest/gtest.h>

#include <sched.h>

#include <filesystem>
#include <fstream>
#include <iostream>
#include <optional>
#include <string>
#include <vector>

#include "common/parallel.h"
#include "support/temp_dir.h"

namespace fallowmere {

namespace {

// Creates the parent directories first, since ofstream does not. The temporary stream closes at
// the end of its statement, so the text is in the file before anything reads it.
void writeFile(const std::filesystem::path& path, const std::string& text) {
  std::filesystem::create_directories(path.parent_path());
  std::ofstream(path) << text;
}

// Resolved in this process: inside the command, /proc/self would be whichever program reads it.
std::string selfExe() {
  return std::filesystem::read_symlink("/proc/self/exe").string();
}

// The worker count a child process of this test binary reports.
std::string childWorkers(const std::string& prefix) {
  // The reporting test is disabled so that a normal run skips it; the child needs the flag as well
  // as the filter.
  auto r = test::runCommand(prefix + " '" + selfExe() +
                            "' --gtest_also_run_disabled_tests --gtest_filter=WorkerThreadsChild.DISABLED_Report");
  auto at = r.out.find("workers=");
  // A failure comes back as text that equals no number, so an equality check fails and prints the
  // child's output.
  if (r.status != 0 || at == std::string::npos) return "<failed: " + r.out + ">";
  // Skips the 8 characters of the marker and stops before the newline: marker at 40 and newline at
  // 49 leave one character, such as 3.
  return r.out.substr(at + 8, r.out.find('\n', at) - at - 8);
}

}  // namespace

TEST(CgroupCpuLimit, QuotasOfBothHierarchies) {
  struct Case {
    const char* name;
    std::vector<std::pair<std::string, std::string>> files;  // path under root, text
    // Text in the form of /proc/self/cgroup: hierarchy number, controllers, path. The v2 line
    // starts with 0::.
    const char* self;
    std::optional<unsigned> expected;
  };
  // The limit is quota over period, rounded up: 150000/100000 gives 2 and 20000/100000 gives 1.
  // Along a path the smallest counts: 1 on a and 8 on a/b give 1.
  const std::vector<Case> cases = {
      {"v2 without a limit", {{"cgroup.controllers", "cpu"}, {"a/cpu.max", "max 100000\n"}}, "0::/a\n", std::nullopt},
      {"v2 quota rounded up", {{"cgroup.controllers", "cpu"}, {"a/cpu.max", "150000 100000\n"}}, "0::/a\n", 2u},
      {"v2 a parent's tighter quota counts",
       {{"cgroup.controllers", "cpu"}, {"a/cpu.max", "100000 100000\n"}, {"a/b/cpu.max", "800000 100000\n"}},
       "0::/a/b\n",
       1u},
      {"v2 below one CPU is one", {{"cgroup.controllers", "cpu"}, {"a/cpu.max", "20000 100000\n"}}, "0::/a\n", 1u},
      {"v2 beside v1 (unified)",
       {{"unified/cgroup.controllers", "cpu"}, {"unified/a/cpu.max", "400000 100000\n"}},
       "1:cpu:/\n0::/a\n",
       4u},
      {"v1 quota", {{"cpu,cpuacct/s/cpu.cfs_quota_us", "300000\n"}, {"cpu,cpuacct/s/cpu.cfs_period_us", "100000\n"}},
       "4:cpu,cpuacct:/s\n3:memory:/s\n",
       3u},
      {"v1 without a limit", {{"cpu/cpu.cfs_quota_us", "-1\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/\n",
       std::nullopt},
      {"v1 container: own path absent, the mount's root limits",
       {{"cpu/cpu.cfs_quota_us", "200000\n"}, {"cpu/cpu.cfs_period_us", "100000\n"}},
       "1:cpu:/docker/abc\n",
       2u},
      {"malformed files are no limit", {{"cgroup.controllers", "cpu"}, {"cpu.max", "lots\n"}}, "0::/\n", std::nullopt},
      {"no cpu controller", {{"memory/m/cpu.cfs_quota_us", "100000\n"}}, "3:memory:/m\n", std::nullopt},
      {"nothing mounted", {}, "0::/x\n", std::nullopt},
  };
  for (const auto& c : cases) {
    test::TempDir dir;
    // The case with nothing mounted has no files, so writeFile would not create the root for it.
    std::filesystem::create_directories(dir.path());
    for (const auto& [path, text] : c.files) writeFile(dir.path() / path, text);
    EXPECT_EQ(cgroupCpuLimit(dir.path().string(), c.self), c.expected) << c.name;
  }
}

// Run only as a child of the test below, under the affinity it sets.
TEST(WorkerThreadsChild, DISABLED_Report) {
  std::cout << "workers=" << workerThreads() << "\n";
}

TEST(WorkerThreadsProcess, AffinityAndEnvironment) {
  cpu_set_t set;
  CPU_ZERO(&set);
  ASSERT_EQ(sched_getaffinity(0, sizeof(set), &set), 0);
  std::vector<int> cpus;
  for (int i = 0; i < CPU_SETSIZE; ++i)
    if (CPU_ISSET(i, &set)) cpus.push_back(i);
  ASSERT_FALSE(cpus.empty());
  // CPUs are picked from the allowed set, as CPU 0 may be outside it: with 4 and 5 allowed, one is
  // 4 and two is 4,5.
  const std::string one = std::to_string(cpus[0]);

  // env -u drops a FALLOWMERE_THREADS inherited from this process, which would override the
  // affinity under test.
  EXPECT_EQ(childWorkers("env -u FALLOWMERE_THREADS taskset -c " + one), "1");
  // The variable wins over the affinity, in both directions.
  EXPECT_EQ(childWorkers("env FALLOWMERE_THREADS=3 taskset -c " + one), "3");
  if (cpus.size() < 2) GTEST_SKIP() << "this process may run on one CPU only";
  const std::string two = one + "," + std::to_string(cpus[1]);
  EXPECT_EQ(childWorkers("env -u FALLOWMERE_THREADS taskset -c " + two), "2");
  EXPECT_EQ(childWorkers("env FALLOWMERE_THREADS=1 taskset -c " + two), "1");
  // Never more than the affinity allows, whatever the machine has.
  EXPECT_LE(std::stoul(childWorkers("env -u FALLOWMERE_THREADS")), cpus.size());
}

}  // namespace fallowmere
