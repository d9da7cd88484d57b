// SPDX-License-Identifier: MIT
// How many conversions and waiting outputs the open-file limit allows at
// once, so that a batch never runs out of descriptors half way.
#ifndef WPG_TOOL_DESCRIPTOR_BUDGET_H
#define WPG_TOOL_DESCRIPTOR_BUDGET_H

#include <cstddef>

namespace wpgtool {

// Conversions (or checks) at once: at least 1.
unsigned conversionsTheDescriptorsAllow();

// A finished output waits for its commit holding its temporary's descriptor
// (the commits' directory sync takes one more): as many wait as `conversions`
// leave over, up to 64. With none left over (0), each conversion commits its
// own output within its own descriptors.
size_t outputsTheDescriptorsAllow(unsigned conversions);

}  // namespace wpgtool

#endif
