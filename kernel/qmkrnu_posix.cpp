// SPDX-License-Identifier: MIT
// Our kernel layer's files on POSIX. A KernelFile is the descriptor itself. A
// file opened here also gets a read window, found through a lock-free table
// indexed by the descriptor: requests on different threads share nothing but
// that table. Like a request, a file is used by one thread at a time; a lock
// per call would cost half again the time of a scan over many small records.
// Memory, palettes and statuses are in qmkrnu_common.cpp.
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <cstring>
#include <new>
#include <string>

#include "kernel_services.h"
#include "qmkrnu_platform.h"

namespace {

// UTF-16 to UTF-8. A lone surrogate U+DC80 to U+DCFF is a byte of a name
// that is not UTF-8, carried over by the host (0xDC00 + byte), and becomes
// that byte again; any other unpaired surrogate names no file: false.
bool toUtf8(const char16_t* text, std::string& out) {
    for (const char16_t* p = text; *p != 0; ++p) {
        uint32_t c = *p;
        if (c >= 0xD800 && c <= 0xDBFF) {
            uint32_t low = p[1];
            if (low < 0xDC00 || low > 0xDFFF) return false;
            c = 0x10000 + ((c - 0xD800) << 10) + (low - 0xDC00);
            ++p;
        } else if (c >= 0xDC80 && c <= 0xDCFF) {
            out += static_cast<char>(c - 0xDC00);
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

// The read window: a scan reads a record's type and length a byte or a word at
// a time and seeks past its data, so a file of many small records would cost
// a system call per field. Small reads are served from the bytes after the
// last refill, and a seek that lands inside them only moves the cursor. The
// descriptor's own offset stays at the window's end; a write, a seek outside
// the window, or a large read first puts it back at the logical position.
constexpr size_t WindowBytes = 16 * 1024;
constexpr off_t Unknown = -1;

struct ReadWindow {
    off_t start = 0;      // file offset of bytes[0]; Unknown after a write
    size_t length = 0;    // bytes held; the descriptor's offset is start + length
    size_t cursor = 0;    // logical position - start
    char bytes[WindowBytes];
};

// Windows by descriptor, in chunks allocated on first use and kept for the
// life of the process. Descriptors beyond the table get no window.
constexpr int ChunkBits = 10;
constexpr int ChunkSize = 1 << ChunkBits;
constexpr int ChunkCount = 1024;
struct WindowChunk {
    std::atomic<ReadWindow*> slots[ChunkSize];
};
std::atomic<WindowChunk*> windowChunks[ChunkCount];

std::atomic<ReadWindow*>* windowSlot(int fd, bool create) {
    if (fd < 0 || fd >= ChunkSize * ChunkCount) return nullptr;
    std::atomic<WindowChunk*>& chunkPointer = windowChunks[fd >> ChunkBits];
    WindowChunk* chunk = chunkPointer.load(std::memory_order_acquire);
    if (chunk == nullptr) {
        if (!create) return nullptr;
        WindowChunk* fresh = new (std::nothrow) WindowChunk{};
        if (fresh == nullptr) return nullptr;
        if (chunkPointer.compare_exchange_strong(chunk, fresh, std::memory_order_acq_rel)) {
            chunk = fresh;
        } else {
            delete fresh;
        }
    }
    return &chunk->slots[fd & (ChunkSize - 1)];
}

inline ReadWindow* windowOf(int fd) {
    if (fd < 0 || fd >= ChunkSize * ChunkCount) return nullptr;
    const WindowChunk* chunk = windowChunks[fd >> ChunkBits].load(std::memory_order_acquire);
    return chunk == nullptr ? nullptr : chunk->slots[fd & (ChunkSize - 1)].load(std::memory_order_acquire);
}

// A file without a window works as well, only with a system call per read.
void attachWindow(int fd) {
    std::atomic<ReadWindow*>* slot = windowSlot(fd, true);
    if (slot == nullptr) return;
    ReadWindow* window = new (std::nothrow) ReadWindow;
    delete slot->exchange(window, std::memory_order_acq_rel);
}

// Before the descriptor is closed, so that a descriptor number reused by
// another thread's open never meets this file's window. (A file opened here
// is closed here: a descriptor closed behind the kernel's back keeps its
// window until the number is opened here again.)
void detachWindow(int fd) {
    std::atomic<ReadWindow*>* slot = windowSlot(fd, false);
    if (slot != nullptr) delete slot->exchange(nullptr, std::memory_order_acq_rel);
}

// Puts the descriptor's offset back at the logical position and empties the
// window; false when that seek fails (the window is then kept).
bool dropWindow(int fd, ReadWindow* window) {
    if (window == nullptr || window->length == 0) return true;
    if (window->cursor != window->length &&
        ::lseek(fd, window->start + static_cast<off_t>(window->cursor), SEEK_SET) < 0) {
        return false;
    }
    window->start += static_cast<off_t>(window->cursor);
    window->length = 0;
    window->cursor = 0;
    return true;
}

ssize_t readOnce(int fd, void* buffer, size_t count) {
    ssize_t n;
    do {
        n = ::read(fd, buffer, count);
    } while (n < 0 && errno == EINTR);
    return n;
}

// Reads until count bytes, the end of the file, or an error, as the plain
// loop does; -1 only when nothing was read.
ssize_t readThroughWindow(int fd, ReadWindow& window, char* buffer, size_t wanted) {
    if (window.length - window.cursor >= wanted && window.length > 0) {
        std::memcpy(buffer, window.bytes + window.cursor, wanted);
        window.cursor += wanted;
        return static_cast<ssize_t>(wanted);
    }
    size_t done = 0;
    while (done < wanted) {
        const size_t held = window.length - window.cursor;
        if (held > 0) {
            const size_t n = std::min(held, wanted - done);
            std::memcpy(buffer + done, window.bytes + window.cursor, n);
            window.cursor += n;
            done += n;
            continue;
        }
        // The window is used up, so the descriptor is at the logical position.
        if (window.start == Unknown) {
            window.start = ::lseek(fd, 0, SEEK_CUR);
            if (window.start < 0) {
                window.start = Unknown;
                return done > 0 ? static_cast<ssize_t>(done) : -1;
            }
        }
        window.start += static_cast<off_t>(window.length);
        window.length = 0;
        window.cursor = 0;
        const size_t rest = wanted - done;
        if (rest >= WindowBytes / 2) {
            const ssize_t n = readOnce(fd, buffer + done, rest);
            if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
            if (n == 0) break;
            window.start += n;
            done += static_cast<size_t>(n);
            continue;
        }
        const ssize_t n = readOnce(fd, window.bytes, WindowBytes);
        if (n < 0) return done > 0 ? static_cast<ssize_t>(done) : -1;
        if (n == 0) break;
        window.length = static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(done);
}

// A seek that stays within the bytes held; false when the window cannot
// serve it. SEEK_END always goes to the system, since the file may have grown.
bool seekInWindow(ReadWindow& window, int64_t offset, int whence, off_t& position) {
    if (window.length == 0 || whence == SEEK_END) return false;
    const int64_t base = whence == SEEK_CUR ? window.start + static_cast<off_t>(window.cursor) : 0;
    const int64_t target = base + offset;
    if (target < window.start || target > window.start + static_cast<off_t>(window.length)) return false;
    window.cursor = static_cast<size_t>(target - window.start);
    position = static_cast<off_t>(target);
    return true;
}

uint32_t seekThroughWindow(int fd, ReadWindow& window, int64_t offset, int whence) {
    off_t position = 0;
    if (seekInWindow(window, offset, whence, position)) return static_cast<uint32_t>(position);
    if (!dropWindow(fd, &window)) return UINT32_MAX;
    position = ::lseek(fd, static_cast<off_t>(offset), whence);
    if (position >= 0) window.start = position;
    return static_cast<uint32_t>(position);
}

// False when the descriptor cannot be put back at the logical position.
bool leaveWindowForWrite(int fd) {
    ReadWindow* window = windowOf(fd);
    if (window == nullptr) return true;
    if (!dropWindow(fd, window)) return false;
    // An appending write lands at the end, wherever the offset was.
    window->start = Unknown;
    return true;
}

}  // namespace

bool isInLoadedModule(const void* address) {
    Dl_info info;
    return ::dladdr(address, &info) != 0 && info.dli_fbase != nullptr;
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

// Reads until count bytes, the end of the file, or an error. A count beyond
// what the result can tell is cut to INT32_MAX.
int32_t KernelReadFile(KernelFile file, void* buffer, uint32_t count) {
    size_t wanted = count > INT32_MAX ? INT32_MAX : count;
    if (ReadWindow* window = windowOf(file)) {
        return static_cast<int32_t>(readThroughWindow(file, *window, static_cast<char*>(buffer), wanted));
    }
    size_t done = 0;
    while (done < wanted) {
        const ssize_t n = readOnce(file, static_cast<char*>(buffer) + done, wanted - done);
        if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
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

uint32_t KernelSeekFile(KernelFile file, int32_t offsetLow, int32_t offsetHigh, int32_t origin) {
    int whence = origin == KernelSeekFromCurrent ? SEEK_CUR
                 : origin == KernelSeekFromEnd   ? SEEK_END
                                                 : SEEK_SET;
    const int64_t offset = seekOffset(offsetLow, offsetHigh);
    if (ReadWindow* window = windowOf(file)) return seekThroughWindow(file, *window, offset, whence);
    return static_cast<uint32_t>(::lseek(file, static_cast<off_t>(offset), whence));
}

}  // extern "C"
