// SPDX-License-Identifier: MIT
// Our kernel layer's files on Windows, through the C run-time's wide
// low-level calls. A KernelFile is the run-time's descriptor itself. Reads and
// seeks go through the file's read window (read_window.cpp); memory, palettes
// and statuses are in qmkrnu_common.cpp.
#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <climits>

#include "kernel_services.h"
#include "qmkrnu_platform.h"
#include "read_window.h"

namespace {

static_assert(sizeof(wchar_t) == sizeof(char16_t), "paths pass to the run-time unchanged");

// The kernel's open values are the run-time's own.
static_assert(KernelOpenReadOnly == _O_RDONLY && KernelOpenWriteOnly == _O_WRONLY &&
              KernelOpenReadWrite == _O_RDWR && KernelOpenAppend == _O_APPEND &&
              KernelOpenCreate == _O_CREAT && KernelOpenTruncate == _O_TRUNC &&
              KernelOpenExclusive == _O_EXCL);
static_assert(KernelPermissionRead == _S_IREAD && KernelPermissionWrite == _S_IWRITE);

constexpr int32_t KnownOpenFlags = KernelOpenWriteOnly | KernelOpenReadWrite | KernelOpenAppend |
                                   KernelOpenCreate | KernelOpenTruncate | KernelOpenExclusive;

// Binary mode is the kernel's to add: a WPG file's bytes 0x0A, 0x0D and 0x1A
// are data, never line ends or an end of file. Descriptors are not inherited
// by child processes.
int windowsOpenFlags(int32_t flags) { return (flags & KnownOpenFlags) | _O_BINARY | _O_NOINHERIT; }

}  // namespace

bool isInLoadedModule(const void* address) {
    HMODULE module = nullptr;
    return GetModuleHandleExW(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS |
                                  GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                              static_cast<LPCWSTR>(address), &module) != 0;
}

// The run-time's reads are never interrupted.
int64_t readDescriptor(int fd, void* buffer, size_t count) {
    return ::_read(fd, buffer, static_cast<unsigned int>(count));
}

int64_t seekDescriptor(int fd, int64_t offset, int whence) { return ::_lseeki64(fd, offset, whence); }

extern "C" {

KernelFile KernelOpenFile(const char16_t* path, int32_t flags, int32_t permission) {
    if (path == nullptr || *path == 0) return NoKernelFile;
    const int fd = ::_wopen(reinterpret_cast<const wchar_t*>(path), windowsOpenFlags(flags),
                            permission & (_S_IREAD | _S_IWRITE));
    if (fd < 0) return NoKernelFile;
    attachWindow(fd);
    return static_cast<KernelFile>(fd);
}

int32_t KernelCloseFile(KernelFile file) {
    detachWindow(file);
    return ::_close(file) == 0 ? 1 : 0;
}

int32_t KernelWriteFile(KernelFile file, const void* buffer, uint32_t count) {
    if (!leaveWindowForWrite(file)) return -1;
    const uint32_t wanted = count > INT32_MAX ? INT32_MAX : count;
    uint32_t done = 0;
    while (done < wanted) {
        const int n = ::_write(file, static_cast<const char*>(buffer) + done, wanted - done);
        if (n <= 0) return done > 0 ? static_cast<int32_t>(done) : -1;
        done += static_cast<uint32_t>(n);
    }
    return static_cast<int32_t>(done);
}

}  // extern "C"
