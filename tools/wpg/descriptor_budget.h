// SPDX-License-Identifier: MIT
// How many conversions the open-file limit allows at once, and whether
// their outputs may wait for their commit, so that a batch never runs out of descriptors half way.
#ifndef WPG_TOOL_DESCRIPTOR_BUDGET_H
#define WPG_TOOL_DESCRIPTOR_BUDGET_H

#include <cstddef>

namespace wpgtool {

// Conversions (or checks) at once: at least 1.
unsigned conversionsTheDescriptorsAllow();

// Whether a batch's finished outputs may wait for their commit: they hold no
// descriptor while they wait, but their batch holds a lock in their folder and
// opens the folder to sync it, two descriptors that `conversions` must leave
// over. Where they do not, each conversion commits its own output within its
// own descriptors.
bool outputsMayWait(unsigned conversions);

}  // namespace wpgtool

#endif
