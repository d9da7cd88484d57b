// SPDX-License-Identifier: MIT
#include "spooled_input.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "failure.h"
#include "file_copy.h"
#include "text.h"

namespace wpgtool {

bool needsSpooling(const std::string& path) {
    struct stat st {};
    return path == "-" || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) &&
                           !S_ISDIR(st.st_mode));
}

SpooledInput::SpooledInput() : SpooledInput("-", "standard input") {}

namespace {

// Copies `from` to `to`, its first bytes shown to `checkHead` before any is
// written. A failed write names the copy, so that a full temporary directory
// is not taken for a fault of the input.
void spool(int from, int to, const std::string& display, const SpooledInput::HeadCheck& checkHead) {
    const std::string copy = display + " (its copy in " + visiblePath(temporaryDirectory()) + ")";
    if (checkHead) {
        std::string head(SpooledInput::HeadBytes, '\0');
        size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = ::read(from, &head[got], head.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Failure(display, "cannot read: " + systemReason(errno));
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        head.resize(got);
        checkHead(head);
        writeAll(to, head.data(), head.size(), copy);
    }
    copyDescriptor(from, to, display, copy);
}

}  // namespace

SpooledInput::SpooledInput(const std::string& path, const std::string& display, const HeadCheck& checkHead)
    : temporary_(temporaryDirectory(), display) {
    if (path == "-") {
        spool(STDIN_FILENO, temporary_.descriptor(), display, checkHead);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(display, "cannot open: " + systemReason(errno));
    try {
        spool(fd, temporary_.descriptor(), display, checkHead);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace wpgtool
