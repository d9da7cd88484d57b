// SPDX-License-Identifier: MIT
// Our kernel layer's files on POSIX. A KernelFile is the descriptor itself.
// Reads and seeks go through the file's read window (read_window.cpp); memory,
// palettes and statuses are in qmkrnu_common.cpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <string>

#include "kernel_services.h"
#include "qmkrnu_platform.h"
#include "read_window.h"

namespace {

// UTF-16 to UTF-8. An escaped byte (KernelEscapedByteFirst to
// KernelEscapedByteLast) is a byte of a name that is not UTF-8 and becomes
// that byte again; any other unpaired surrogate names no file: false.
bool toUtf8(const char16_t* text, std::string& out) {
    for (const char16_t* p = text; *p != 0; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= KernelEscapedByteFirst && c <= KernelEscapedByteLast) {
            out += static_cast<char>(c - KernelEscapedByteBase);
            continue;
        } else if (c >= 0xDC00 && c <= 0xDFFF) {
            return false;
        }
        if (c < 0x80) {
            out += static_cast<char>(c);
        } else if (c < 0x800) {
            out += static_cast<char>(0xC0 | (c >> 6));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else if (c < 0x10000) {
            out += static_cast<char>(0xE0 | (c >> 12));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        } else {
            out += static_cast<char>(0xF0 | (c >> 18));
            out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
            out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (c & 0x3F));
        }
    }
    return true;
}

// The C run-time's low-level open values in their POSIX meaning.
int posixOpenFlags(int32_t flags) {
    int access = O_RDONLY;
    if (flags & KernelOpenReadWrite) {
        access = O_RDWR;
    } else if (flags & KernelOpenWriteOnly) {
        access = O_WRONLY;
    }
    int result = access | O_CLOEXEC;
    if (flags & KernelOpenAppend) result |= O_APPEND;
    if (flags & KernelOpenCreate) result |= O_CREAT;
    if (flags & KernelOpenTruncate) result |= O_TRUNC;
    if (flags & KernelOpenExclusive) result |= O_EXCL;
    return result;
}

}  // namespace

bool isInLoadedModule(const void* address) {
    Dl_info info;
    return ::dladdr(address, &info) != 0 && info.dli_fbase != nullptr;
}

int64_t readDescriptor(int fd, void* buffer, size_t count) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

int64_t seekDescriptor(int fd, int64_t offset, int whence) {
    return ::lseek(fd, static_cast<off_t>(offset), whence);
}

extern "C" {

KernelFile KernelOpenFile(const char16_t* path, int32_t flags, int32_t /*permission*/) {
    if (path == nullptr) return NoKernelFile;
    std::string utf8;
    if (!toUtf8(path, utf8) || utf8.empty()) return NoKernelFile;
    int fd;
    do {
        // Created files get 0666 less the umask, as any POSIX program's would.
        fd = ::open(utf8.c_str(), posixOpenFlags(flags), 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return NoKernelFile;
    attachWindow(fd);
    return static_cast<KernelFile>(fd);
}

int32_t KernelCloseFile(KernelFile file) {
    detachWindow(file);
    return ::close(file) == 0 ? 1 : 0;
}

int32_t KernelWriteFile(KernelFile file, const void* buffer, uint32_t count) {
    if (!leaveWindowForWrite(file)) return -1;
    size_t wanted = count > INT32_MAX ? INT32_MAX : count;
    size_t done = 0;
    while (done < wanted) {
        ssize_t n = ::write(file, static_cast<const char*>(buffer) + done, wanted - done);
        if (n < 0) {
            if (errno == EINTR) continue;
            return done > 0 ? static_cast<int32_t>(done) : -1;
        }
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

}  // extern "C"
