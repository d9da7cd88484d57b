// SPDX-License-Identifier: MIT
// Temporary files that a signal must not leave behind.
#ifndef WPG_TOOL_TEMP_REGISTRY_H
#define WPG_TOOL_TEMP_REGISTRY_H

#include <string>

namespace wpgtool {

// SIGINT, SIGTERM and SIGHUP (unless inherited as ignored) remove every
// registered temporary and then end the process as the signal would have.
// SIGPIPE and SIGXFSZ are ignored, so that they fail the write concerned.
void installTemporaryCleanup();

// A slot number for forgetTemporary, or -1 when the path cannot be held (it
// is then only removed by its owner).
int rememberTemporary(const std::string& path);
void forgetTemporary(int slot);

}  // namespace wpgtool

#endif
