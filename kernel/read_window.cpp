// SPDX-License-Identifier: MIT
// Our kernel layer's reads and seeks, through each file's read window, the
// same on every platform. The windows are found through a lock-free table
// indexed by the descriptor: requests on different threads share nothing but
// that table. Like a request, a file is used by one thread at a time; a lock
// per call would cost half again the time of a scan over many small records.
//
// Small reads are served from the bytes after the last refill, and a seek that
// lands inside them only moves the cursor. The descriptor's own offset stays
// at the window's end; a write, a seek outside the window, or a large read
// first puts it back at the logical position.
#include "read_window.h"

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <new>

#include "kernel_services.h"
#include "qmkrnu_platform.h"

namespace {

constexpr size_t WindowBytes = 16 * 1024;
constexpr int64_t Unknown = -1;

struct ReadWindow {
    int64_t start = 0;    // file offset of bytes[0]; Unknown after a write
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

// Puts the descriptor's offset back at the logical position and empties the
// window; false when that seek fails (the window is then kept).
bool dropWindow(int fd, ReadWindow* window) {
    if (window == nullptr || window->length == 0) return true;
    if (window->cursor != window->length &&
        seekDescriptor(fd, window->start + static_cast<int64_t>(window->cursor), SEEK_SET) < 0) {
        return false;
    }
    window->start += static_cast<int64_t>(window->cursor);
    window->length = 0;
    window->cursor = 0;
    return true;
}

// Reads until count bytes, the end of the file, or an error, as the plain
// loop does; -1 only when nothing was read.
int64_t readThroughWindow(int fd, ReadWindow& window, char* buffer, size_t wanted) {
    if (window.length - window.cursor >= wanted && window.length > 0) {
        std::memcpy(buffer, window.bytes + window.cursor, wanted);
        window.cursor += wanted;
        return static_cast<int64_t>(wanted);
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
            window.start = seekDescriptor(fd, 0, SEEK_CUR);
            if (window.start < 0) {
                window.start = Unknown;
                return done > 0 ? static_cast<int64_t>(done) : -1;
            }
        }
        window.start += static_cast<int64_t>(window.length);
        window.length = 0;
        window.cursor = 0;
        const size_t rest = wanted - done;
        if (rest >= WindowBytes / 2) {
            const int64_t n = readDescriptor(fd, buffer + done, rest);
            if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
            if (n == 0) break;
            window.start += n;
            done += static_cast<size_t>(n);
            continue;
        }
        const int64_t n = readDescriptor(fd, window.bytes, WindowBytes);
        if (n < 0) return done > 0 ? static_cast<int64_t>(done) : -1;
        if (n == 0) break;
        window.length = static_cast<size_t>(n);
    }
    return static_cast<int64_t>(done);
}

// A seek that stays within the bytes held; false when the window cannot
// serve it. SEEK_END always goes to the system, since the file may have grown.
bool seekInWindow(ReadWindow& window, int64_t offset, int whence, int64_t& position) {
    if (window.length == 0 || whence == SEEK_END) return false;
    const int64_t base = whence == SEEK_CUR ? window.start + static_cast<int64_t>(window.cursor) : 0;
    int64_t target = 0;
    // A target past what an offset holds is the system's to refuse.
    if (__builtin_add_overflow(base, offset, &target)) return false;
    if (target < window.start || target > window.start + static_cast<int64_t>(window.length)) return false;
    window.cursor = static_cast<size_t>(target - window.start);
    position = target;
    return true;
}

uint32_t seekThroughWindow(int fd, ReadWindow& window, int64_t offset, int whence) {
    int64_t position = 0;
    if (seekInWindow(window, offset, whence, position)) return static_cast<uint32_t>(position);
    if (!dropWindow(fd, &window)) return UINT32_MAX;
    position = seekDescriptor(fd, offset, whence);
    if (position >= 0) window.start = position;
    return static_cast<uint32_t>(position);
}

}  // namespace

void attachWindow(int fd) {
    std::atomic<ReadWindow*>* slot = windowSlot(fd, true);
    if (slot == nullptr) return;
    ReadWindow* window = new (std::nothrow) ReadWindow;
    delete slot->exchange(window, std::memory_order_acq_rel);
}

// (A file opened here is closed here: a descriptor closed behind the kernel's
// back keeps its window until the number is opened here again.)
void detachWindow(int fd) {
    std::atomic<ReadWindow*>* slot = windowSlot(fd, false);
    if (slot != nullptr) delete slot->exchange(nullptr, std::memory_order_acq_rel);
}

bool leaveWindowForWrite(int fd) {
    ReadWindow* window = windowOf(fd);
    if (window == nullptr) return true;
    if (!dropWindow(fd, window)) return false;
    // An appending write lands at the end, wherever the offset was.
    window->start = Unknown;
    return true;
}

extern "C" {

// Reads until count bytes, the end of the file, or an error. A count beyond
// what the result can tell is cut to INT32_MAX.
int32_t KernelReadFile(KernelFile file, void* buffer, uint32_t count) {
    const size_t wanted = count > INT32_MAX ? INT32_MAX : count;
    if (ReadWindow* window = windowOf(file)) {
        return static_cast<int32_t>(readThroughWindow(file, *window, static_cast<char*>(buffer), wanted));
    }
    size_t done = 0;
    while (done < wanted) {
        const int64_t n = readDescriptor(file, static_cast<char*>(buffer) + done, wanted - done);
        if (n < 0) return done > 0 ? static_cast<int32_t>(done) : -1;
        if (n == 0) break;
        done += static_cast<size_t>(n);
    }
    return static_cast<int32_t>(done);
}

uint32_t KernelSeekFile(KernelFile file, int32_t offsetLow, int32_t offsetHigh, int32_t origin) {
    const int whence = origin == KernelSeekFromCurrent ? SEEK_CUR
                       : origin == KernelSeekFromEnd   ? SEEK_END
                                                       : SEEK_SET;
    const int64_t offset = seekOffset(offsetLow, offsetHigh);
    if (ReadWindow* window = windowOf(file)) return seekThroughWindow(file, *window, offset, whence);
    return static_cast<uint32_t>(seekDescriptor(file, offset, whence));
}

}  // extern "C"
