// SPDX-License-Identifier: MIT
// What `wpg --version` prints.
#ifndef WPG_TOOL_VERSION_H
#define WPG_TOOL_VERSION_H

#include <string>

namespace wpgtool {

// The tool's version, then the module's: the version in the file name of the
// module library this process has loaded, and its path.
std::string versionText();

}  // namespace wpgtool

#endif
