// SPDX-License-Identifier: MIT
#include "file_copy.h"

#include <unistd.h>

#include <cerrno>
#include <vector>

#include "text.h"

namespace wpgtool {

Failure writeFailure(const std::string& display, int error) {
    return Failure(display, "cannot write: " + systemReason(error));
}

// A write may take only part of the data: if 4 of 10 bytes go, the next round offers the remaining
// 6.
int writeFully(int fd, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        // The signal came before any byte was taken, so the same range is offered again.
        if (n < 0 && errno == EINTR) continue;
        // Retrying a write that takes nothing could loop for ever, so 0 ends it as ENOSPC.
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

void writeAll(int fd, const char* data, size_t count, const std::string& display) {
    if (const int error = writeFully(fd, data, count)) throw writeFailure(display, error);
}

void copyDescriptor(int from, int to, const std::string& fromDisplay, const std::string& toDisplay) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        // Nothing was read, so the file position is unchanged.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(fromDisplay, "cannot read: " + systemReason(errno));
        if (n == 0) return;
        writeAll(to, buffer.data(), static_cast<size_t>(n), toDisplay);
    }
}

}  // namespace wpgtool
