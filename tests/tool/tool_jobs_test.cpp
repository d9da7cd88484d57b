// SPDX-License-Identifier: MIT
// The default number of jobs: one for each CPU the process may use, by its
// affinity and by the CPU quotas of its cgroups.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "cpu_budget.h"
#include "tool_support.h"

namespace {

using tooltest::ScratchDir;

// A file under `dir`, with its folders.
void put(const ScratchDir& dir, const std::string& name, const std::string& text) {
    for (size_t slash = name.find('/'); slash != std::string::npos; slash = name.find('/', slash + 1)) {
        ::mkdir(dir.file(name.substr(0, slash)).c_str(), 0777);
    }
    tooltest::writeBytes(dir.file(name), std::vector<uint8_t>(text.begin(), text.end()));
}

const char* const VersionTwoMount = "30 1 0:26 / /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n";
const char* const VersionOneMounts =
    "36 27 0:32 / /sys/fs/cgroup rw - tmpfs tmpfs rw\n"
    "37 36 0:33 / /sys/fs/cgroup/cpu,cpuacct rw - cgroup cgroup rw,cpu,cpuacct\n"
    "38 36 0:34 / /sys/fs/cgroup/memory rw - cgroup cgroup rw,memory\n";

// The smallest quota on the way up counts, rounded up to whole CPUs; "max"
// and -1 set none; a container's mount shows its own cgroup at the mount
// point; a file system of its own name with a space is found by its escape.
TEST(CpuBudget, TheSmallestCgroupQuotaOnThePathCounts) {
    struct Case {
        const char* what;
        std::string mountinfo;
        const char* cgroups;
        std::vector<std::pair<std::string, std::string>> files;
        std::optional<unsigned> cpus;
    };
    const std::vector<Case> cases = {
        {"v2 none", VersionTwoMount, "0::/user/job\n",
         {{"sys/fs/cgroup/user/job/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/user/cpu.max", "max 100000\n"}},
         std::nullopt},
        {"v2 own", VersionTwoMount, "0::/user/job\n", {{"sys/fs/cgroup/user/job/cpu.max", "250000 100000\n"}}, 3u},
        {"v2 parent", VersionTwoMount, "0::/user/job\n",
         {{"sys/fs/cgroup/user/job/cpu.max", "400000 100000\n"}, {"sys/fs/cgroup/user/cpu.max", "150000 100000\n"}},
         2u},
        {"v2 below a cpu", VersionTwoMount, "0::/job\n", {{"sys/fs/cgroup/job/cpu.max", "20000 100000\n"}}, 1u},
        {"v2 container", "30 1 0:26 /docker/abc /sys/fs/cgroup rw - cgroup2 cgroup2 rw\n", "0::/docker/abc/inner\n",
         {{"sys/fs/cgroup/inner/cpu.max", "max 100000\n"}, {"sys/fs/cgroup/cpu.max", "200000 100000\n"}}, 2u},
        {"v2 escaped", "30 1 0:26 / /sys/fs/my\\040cgroups rw - cgroup2 cgroup2 rw\n", "0::/\n",
         {{"sys/fs/my cgroups/cpu.max", "300000 100000\n"}}, 3u},
        {"v1 none", VersionOneMounts, "4:memory:/a\n3:cpu,cpuacct:/a/b\n",
         {{"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"}},
         std::nullopt},
        {"v1 parent", VersionOneMounts, "4:memory:/a\n3:cpu,cpuacct:/a/b\n",
         {{"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_quota_us", "-1\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/b/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_quota_us", "350000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/a/cpu.cfs_period_us", "100000\n"}},
         4u},
        {"hybrid", std::string(VersionOneMounts) + "46 36 0:42 / /sys/fs/cgroup/unified rw - cgroup2 cgroup2 rw\n",
         "3:cpu,cpuacct:/\n0::/s\n",
         {{"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_quota_us", "600000\n"},
          {"sys/fs/cgroup/cpu,cpuacct/cpu.cfs_period_us", "100000\n"},
          {"sys/fs/cgroup/unified/s/cpu.max", "500000 100000\n"}},
         5u},
        {"no cgroups", "", "", {}, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ScratchDir dir;
        put(dir, "proc/self/mountinfo", c.mountinfo);
        put(dir, "proc/self/cgroup", c.cgroups);
        for (const auto& [name, text] : c.files) put(dir, name, text);
        EXPECT_EQ(wpgtool::cpusTheCgroupQuotasAllow(dir.path()), c.cpus);
    }
}

// Threads a batch starts, seen through strace: its conversions beyond the
// first, and the thread that commits their outputs.
long threadsStarted(const ScratchDir& dir, const std::string& command) {
    const tooltest::ToolRun run = tooltest::runScriptIn(
        dir.path(), "rm -rf out && ASAN_OPTIONS=detect_leaks=0 " + command + " 2>&1 >/dev/null | grep -cE '^[0-9]+ +clone'");
    return std::stol(run.out.empty() ? "-1" : run.out);
}

// Under an affinity of one CPU the default is one conversion at a time, as
// -j 1 asks.
TEST(CpuBudget, TheDefaultJobsFollowTheAffinity) {
    ScratchDir dir;
    if (tooltest::runScriptIn(dir.path(), "strace -o /dev/null true && taskset -c 0 true").status != 0) {
        GTEST_SKIP() << "no working strace or taskset here";
    }
    std::string inputs;
    for (int i = 0; i < 8; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wpg";
        tooltest::saveWpgFile(dir.file(name), tooltest::noiseImage(20, 10));
        inputs += " " + name;
    }
    const std::string batch = " $WPG convert" + inputs + " -o out --to pgm";
    const std::string traced = "strace -f -qq -e trace=clone,clone3 -o /dev/stderr";
    const long one = threadsStarted(dir, traced + batch + " -j 1");
    const long three = threadsStarted(dir, traced + batch + " -j 3");
    EXPECT_GE(one, 0);
    EXPECT_EQ(three, one + 2);
    EXPECT_EQ(threadsStarted(dir, "taskset -c 0 " + traced + batch), one);
}

}  // namespace
