// SPDX-License-Identifier: MIT
// Whole writes to a descriptor, and copies from one to another, for the
// outputs and for the inputs spooled to a temporary.
#ifndef WPG_TOOL_FILE_COPY_H
#define WPG_TOOL_FILE_COPY_H

#include <cstddef>
#include <string>

#include "failure.h"

namespace wpgtool {

// "cannot write: " and the system's reason for `error`.
Failure writeFailure(const std::string& display, int error);

// Writes every byte: 0, or the errno of the write that failed (one that takes
// no byte counts as a full device).
int writeFully(int fd, const char* data, size_t count);

// The same; throws writeFailure naming `display`.
void writeAll(int fd, const char* data, size_t count, const std::string& display);

// Copies `from`, from where it stands to its end, into `to`; throws Failure
// naming the side that failed.
void copyDescriptor(int from, int to, const std::string& fromDisplay, const std::string& toDisplay);

}  // namespace wpgtool

#endif
