// SPDX-License-Identifier: MIT
// What the kernel layer's shared part needs from the platform's part, and the
// conversions both platforms' file code uses.
#ifndef WPG_QMKRNU_PLATFORM_H
#define WPG_QMKRNU_PLATFORM_H

#include <cstddef>
#include <cstdint>

// True when address lies inside an image the process has loaded: an
// executable, a shared library or a DLL.
bool isInLoadedModule(const void* address);

// The descriptor calls under the read window (read_window.cpp), one system
// call each; whence is SEEK_SET, SEEK_CUR or SEEK_END. A read gives up to
// count bytes, 0 at the end of the file and -1 on an error, an interrupted one
// retried; a seek gives the new offset, -1 on an error.
int64_t readDescriptor(int fd, void* buffer, size_t count);
int64_t seekDescriptor(int fd, int64_t offset, int whence);

// A seek's 64-bit offset from the two 32-bit halves the caller passes.
inline int64_t seekOffset(int32_t offsetLow, int32_t offsetHigh) {
    return static_cast<int64_t>((static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) |
                                static_cast<uint32_t>(offsetLow));
}

#endif
