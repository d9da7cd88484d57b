// SPDX-License-Identifier: MIT
#include "cpu_budget.h"

#include <sched.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <sstream>
#include <thread>
#include <vector>

namespace wpgtool {
namespace {

// CPUs in the affinity mask, with a mask as large as the kernel's; 0 when it
// cannot be read.
unsigned affinityCpus() {
    for (int cpus = 1024; cpus <= (1 << 22); cpus *= 2) {
        cpu_set_t* set = CPU_ALLOC(cpus);
        if (set == nullptr) return 0;
        const size_t bytes = CPU_ALLOC_SIZE(cpus);
        const int status = ::sched_getaffinity(0, bytes, set);
        const int count = status == 0 ? CPU_COUNT_S(bytes, set) : 0;
        const int error = errno;
        CPU_FREE(set);
        if (status == 0) return static_cast<unsigned>(count);
        if (error != EINVAL) return 0;
    }
    return 0;
}

std::vector<std::string> split(const std::string& text, char separator) {
    std::vector<std::string> parts;
    std::istringstream in(text);
    for (std::string part; std::getline(in, part, separator);) parts.push_back(part);
    if (!text.empty() && text.back() == separator) parts.emplace_back();
    return parts;
}

bool listHas(const std::string& list, const std::string& item) {
    const std::vector<std::string> items = split(list, ',');
    return std::find(items.begin(), items.end(), item) != items.end();
}

// mountinfo writes a space, a tab, a new line and a backslash in a path as
// three octal digits after a backslash.
std::string unescapedPath(const std::string& field) {
    std::string path;
    for (size_t i = 0; i < field.size(); ++i) {
        if (field[i] == '\\' && i + 3 < field.size()) {
            const std::string digits = field.substr(i + 1, 3);
            if (digits.find_first_not_of("01234567") == std::string::npos) {
                path += static_cast<char>(std::stoi(digits, nullptr, 8));
                i += 3;
                continue;
            }
        }
        path += field[i];
    }
    return path;
}

// A cgroup file system as mounted: which of its cgroups is at the mount point.
struct CgroupMount {
    std::string root;         // the cgroup at the mount point
    std::string mountPoint;
};

// The version 2 hierarchy (`controller` empty), or the version 1 hierarchy
// of `controller`.
std::optional<CgroupMount> cgroupMount(const std::string& root, const std::string& controller) {
    std::ifstream mounts(root + "/proc/self/mountinfo");
    for (std::string line; std::getline(mounts, line);) {
        std::istringstream fields(line);
        std::vector<std::string> field;
        for (std::string f; fields >> f;) field.push_back(f);
        const auto dash = std::find(field.begin(), field.end(), "-");
        if (field.size() < 5 || dash == field.end() || field.end() - dash < 4) continue;
        const std::string& type = dash[1];
        const std::string& options = dash[3];
        const bool wanted = controller.empty() ? type == "cgroup2" : type == "cgroup" && listHas(options, controller);
        if (wanted) return CgroupMount{unescapedPath(field[3]), root + unescapedPath(field[4])};
    }
    return std::nullopt;
}

// This process's cgroup in the version 2 hierarchy (`controller` empty) or
// in the version 1 hierarchy of `controller`.
std::optional<std::string> cgroupPath(const std::string& root, const std::string& controller) {
    std::ifstream groups(root + "/proc/self/cgroup");
    for (std::string line; std::getline(groups, line);) {
        const size_t first = line.find(':');
        const size_t second = first == std::string::npos ? first : line.find(':', first + 1);
        if (second == std::string::npos) continue;
        const std::string controllers = line.substr(first + 1, second - first - 1);
        const bool wanted = controller.empty() ? line.compare(0, first, "0") == 0 && controllers.empty()
                                               : listHas(controllers, controller);
        if (wanted) return line.substr(second + 1);
    }
    return std::nullopt;
}

// The folders of this process's cgroup and of each cgroup above it, up to the
// mount point.
std::vector<std::string> cgroupFolders(const std::string& root, const std::string& controller) {
    const std::optional<CgroupMount> mount = cgroupMount(root, controller);
    const std::optional<std::string> path = cgroupPath(root, controller);
    if (!mount || !path) return {};
    // A mount of a cgroup below the root (a container's) shows only that part.
    std::string below = *path;
    if (mount->root != "/") {
        if (below.compare(0, mount->root.size(), mount->root) != 0) return {mount->mountPoint};
        below.erase(0, mount->root.size());
    }
    std::string folder = below.empty() ? "/" : below;
    while (folder.size() > 1 && folder.back() == '/') folder.pop_back();
    std::vector<std::string> folders;
    for (;;) {
        folders.push_back(mount->mountPoint + (folder == "/" ? "" : folder));
        const size_t slash = folder.rfind('/');
        if (slash == std::string::npos || folder == "/") break;
        folder.erase(slash == 0 ? 1 : slash);
    }
    return folders;
}

std::optional<unsigned> cpusOf(long long quota, long long period) {
    if (quota <= 0 || period <= 0) return std::nullopt;
    return static_cast<unsigned>(std::max<long long>(1, (quota + period - 1) / period));
}

// cpu.max: "max 100000" (no quota) or "200000 100000".
std::optional<unsigned> versionTwoQuota(const std::string& folder) {
    std::ifstream file(folder + "/cpu.max");
    std::string quota;
    long long period = 0;
    if (!(file >> quota >> period) || quota == "max") return std::nullopt;
    try {
        return cpusOf(std::stoll(quota), period);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

// cpu.cfs_quota_us is -1 when no quota is set.
std::optional<unsigned> versionOneQuota(const std::string& folder) {
    std::ifstream quotaFile(folder + "/cpu.cfs_quota_us");
    std::ifstream periodFile(folder + "/cpu.cfs_period_us");
    long long quota = 0;
    long long period = 0;
    if (!(quotaFile >> quota) || !(periodFile >> period)) return std::nullopt;
    return cpusOf(quota, period);
}

void keepSmaller(std::optional<unsigned>& least, std::optional<unsigned> candidate) {
    if (candidate && (!least || *candidate < *least)) least = candidate;
}

}  // namespace

std::optional<unsigned> cpusTheCgroupQuotasAllow(const std::string& root) {
    std::optional<unsigned> least;
    for (const std::string& folder : cgroupFolders(root, "")) keepSmaller(least, versionTwoQuota(folder));
    for (const std::string& folder : cgroupFolders(root, "cpu")) keepSmaller(least, versionOneQuota(folder));
    return least;
}

unsigned cpusThisProcessMayUse() {
    unsigned cpus = affinityCpus();
    if (cpus == 0) cpus = std::thread::hardware_concurrency();
    if (const std::optional<unsigned> quota = cpusTheCgroupQuotasAllow()) cpus = std::min(cpus, *quota);
    return std::max(1u, cpus);
}

}  // namespace wpgtool
