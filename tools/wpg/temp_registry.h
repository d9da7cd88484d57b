// SPDX-License-Identifier: MIT
// Temporary files that a signal must not leave behind.
#ifndef WPG_TOOL_TEMP_REGISTRY_H
#define WPG_TOOL_TEMP_REGISTRY_H

#include <cstdint>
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
// The temporary of `slot` also stands for the names beside it made of its
// own, a '-' and a number below `count` (PATH-0, PATH-1, ...): the cleanup
// removes those that exist too. False when the slot holds no path.
bool rememberNumberedNames(int slot, uint32_t count);

// Held around a step that gives a temporary a name and registers it, on any
// thread: a cleanup signal that comes meanwhile waits until every such step
// has ended, so that the name it made is removed too. A step begun once the
// process is ending waits for its end instead of making a name.
class TemporaryNaming {
public:
    TemporaryNaming();
    ~TemporaryNaming();
    TemporaryNaming(const TemporaryNaming&) = delete;
    TemporaryNaming& operator=(const TemporaryNaming&) = delete;
};

}  // namespace wpgtool

#endif
