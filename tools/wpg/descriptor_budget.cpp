// SPDX-License-Identifier: MIT
#include "descriptor_budget.h"

#include <sys/resource.h>

#include <algorithm>

namespace wpgtool {
namespace {

// A conversion holds at most this many descriptors at once: the input (the
// tool's and the filter's), the temporary and the filter's own open of it, and
// a directory being read or synced.
constexpr unsigned DescriptorsPerConversion = 6;
constexpr unsigned DescriptorsReserved = 16;

// Descriptors the open-file limit leaves beyond the reserve; RLIM_INFINITY
// when it sets none.
rlim_t descriptorsBeyondTheReserve() {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return RLIM_INFINITY;
    return limit.rlim_cur > DescriptorsReserved ? limit.rlim_cur - DescriptorsReserved : 0;
}

// The lock of the folder's waiting names and the folder, being synced.
constexpr unsigned DescriptorsOfWaitingOutputs = 2;

}  // namespace

unsigned conversionsTheDescriptorsAllow() {
    const rlim_t available = descriptorsBeyondTheReserve();
    if (available == RLIM_INFINITY) return ~0u;
    return static_cast<unsigned>(std::max<rlim_t>(1, std::min<rlim_t>(available / DescriptorsPerConversion, ~0u)));
}

bool outputsMayWait(unsigned conversions) {
    const rlim_t available = descriptorsBeyondTheReserve();
    return available == RLIM_INFINITY ||
           available >= rlim_t{conversions} * DescriptorsPerConversion + DescriptorsOfWaitingOutputs;
}

}  // namespace wpgtool
