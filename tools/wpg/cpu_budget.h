// SPDX-License-Identifier: MIT
// How many CPUs this process may keep busy at once, for the default number of
// conversions: those its affinity mask allows (taskset, a container's cpuset),
// fewer when a cgroup's CPU quota gives it less time than that.
#ifndef WPG_TOOL_CPU_BUDGET_H
#define WPG_TOOL_CPU_BUDGET_H

#include <optional>
#include <string>

namespace wpgtool {

// At least 1.
unsigned cpusThisProcessMayUse();

// The CPUs that the cgroup CPU quotas of this process allow: the smallest
// quota over period along its cgroup's path (version 2's cpu.max, version 1's
// cpu.cfs_quota_us and cpu.cfs_period_us), rounded up; unset when none is
// set. Read under `root`: "" for the running system, whose /proc/self tells
// the cgroups and their mounts.
std::optional<unsigned> cpusTheCgroupQuotasAllow(const std::string& root = "");

}  // namespace wpgtool

#endif
