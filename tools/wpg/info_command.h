#ifndef WPG_TOOL_INFO_COMMAND_H
#define WPG_TOOL_INFO_COMMAND_H

#include <string>
#include <vector>

namespace wpgtool {

// Prints what the filter reports about each file; the exit status.
int runInfo(const std::vector<std::string>& files, bool json);

}  // namespace wpgtool

#endif
