// SPDX-License-Identifier: MIT
#ifndef WPG_TOOL_INFO_COMMAND_H
#define WPG_TOOL_INFO_COMMAND_H

#include <string>
#include <vector>

namespace wpgtool {

class StandardOutput;

// Prints to `out` what the filter reports about each file, or with
// `records` every record of each file, and stops once `out` fails; the exit
// status.
int runInfo(const std::vector<std::string>& files, bool json, bool records, StandardOutput& out);

}  // namespace wpgtool

#endif
