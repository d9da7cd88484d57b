// SPDX-License-Identifier: MIT
#include "memory_kernel.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>

#include "kernel_services.h"

namespace {

// Serves the kernel's file, allocation and palette calls from one process-wide state. An open
// finds or creates the path's byte vector and points a slot of the handle table at it; reads,
// writes and seeks then work through that slot's pointer and position, and a close empties the
// slot. Handles on one path share the bytes but each has its own position. Live blocks are
// recorded by address, so the bookkeeping calls can count what was not given back.
struct OpenFile {
    std::vector<uint8_t>* bytes = nullptr;
    uint64_t position = 0;
};

// Handles index this table; a closed slot has no bytes. Few files are ever
// open at once, so a linear table beats any map here.
struct State {
    // Adding files never moves a map's values, so the pointers in handles stay good. Erasing a
    // path ends its vector, so its handles must be closed first.
    std::map<std::u16string, std::vector<uint8_t>> files;
    std::vector<OpenFile> handles;
    std::map<void*, uint32_t> allocations;
    // 64 MiB; a request of exactly this size still passes. reset() leaves the limit as it was last
    // set.
    uint32_t allocationLimit = 64u << 20;
    memorykernel::InstalledPalette palette;
};

State& state() {
    static State s;
    return s;
}

// Negative, out-of-range and closed handles all give null. The pointer holds only until openHandle
// next grows the table.
OpenFile* handle(KernelFile file) {
    State& s = state();
    if (file < 0 || static_cast<size_t>(file) >= s.handles.size()) return nullptr;
    OpenFile& f = s.handles[static_cast<size_t>(file)];
    return f.bytes != nullptr ? &f : nullptr;
}

KernelFile openHandle(std::vector<uint8_t>& bytes) {
    State& s = state();
    // The lowest closed slot is reused: with 0, 1 and 2 open, closing 1 makes the next open return
    // 1.
    for (size_t i = 0; i < s.handles.size(); ++i) {
        if (s.handles[i].bytes == nullptr) {
            s.handles[i] = {&bytes, 0};
            return static_cast<KernelFile>(i);
        }
    }
    s.handles.push_back({&bytes, 0});
    return static_cast<KernelFile>(s.handles.size() - 1);
}

}  // namespace

namespace memorykernel {

void reset() {
    State& s = state();
    for (auto& [block, size] : s.allocations) std::free(block);
    s.allocations.clear();
    s.handles.clear();
    s.files.clear();
    s.palette = InstalledPalette{};
}

std::vector<uint8_t>& file(const std::u16string& path) { return state().files[path]; }
bool exists(const std::u16string& path) { return state().files.count(path) != 0; }
void remove(const std::u16string& path) { state().files.erase(path); }

KernelFile hostOpen(const std::u16string& path) { return openHandle(file(path)); }
void hostClose(KernelFile file) {
    // An unknown or closed handle is ignored here, while KernelCloseFile aborts on one.
    if (OpenFile* f = handle(file)) *f = OpenFile{};
}

void setAllocationLimit(uint32_t bytes) { state().allocationLimit = bytes; }

int openFileCount() {
    int count = 0;
    for (const OpenFile& f : state().handles) count += f.bytes != nullptr;
    return count;
}

int liveAllocationCount() { return static_cast<int>(state().allocations.size()); }

void checkNothingHeld(const char* after) {
    int files = openFileCount();
    int blocks = liveAllocationCount();
    if (files == 0 && blocks == 0) return;
    std::fprintf(stderr, "after %s: %d file(s) still open, %d allocation(s) not freed\n", after,
                 files, blocks);
    std::abort();
}

const InstalledPalette& lastPalette() { return state().palette; }

}  // namespace memorykernel

extern "C" {

KernelFile KernelOpenFile(const char16_t* path, int32_t flags, int32_t /*permission*/) {
    if (path == nullptr || *path == 0) return NoKernelFile;
    std::u16string name(path);
    // Asked before file() below, which would create the entry and make every path seem to exist.
    const bool existed = memorykernel::exists(name);
    if (!existed && (flags & KernelOpenCreate) == 0) return NoKernelFile;
    if (existed && (flags & KernelOpenCreate) && (flags & KernelOpenExclusive)) return NoKernelFile;
    std::vector<uint8_t>& bytes = memorykernel::file(name);
    // Other handles on this file see it empty too, and keep their positions.
    if (flags & KernelOpenTruncate) bytes.clear();
    return openHandle(bytes);
}

int32_t KernelCloseFile(KernelFile file) {
    OpenFile* f = handle(file);
    if (f == nullptr) std::abort();  // a double close is a filter fault
    *f = OpenFile{};
    return 1;
}

int32_t KernelCloseKind3(int32_t handle, int32_t /*reserved*/) { return KernelCloseFile(handle); }

int32_t KernelReadFile(KernelFile file, void* buffer, uint32_t count) {
    OpenFile* f = handle(file);
    if (f == nullptr) return -1;
    const uint64_t size = f->bytes->size();
    // A seek may leave the position past the end, where the unsigned subtraction would wrap. With
    // 10 bytes, position 8 and count 16, this read takes 2 and the next takes 0.
    uint64_t n = f->position >= size ? 0 : size - f->position;
    if (n > count) n = count;
    if (n > INT32_MAX) n = INT32_MAX;
    if (n > 0) std::memcpy(buffer, f->bytes->data() + f->position, static_cast<size_t>(n));
    f->position += n;
    return static_cast<int32_t>(n);
}

int32_t KernelWriteFile(KernelFile file, const void* buffer, uint32_t count) {
    OpenFile* f = handle(file);
    if (f == nullptr) return -1;
    if (count > INT32_MAX) count = INT32_MAX;
    std::vector<uint8_t>& bytes = *f->bytes;
    const uint64_t end = f->position + count;
    // Refused before anything changes, so the file and position stay as they were.
    if (end > (1u << 30)) return -1;  // a full disk, long before memory runs out
    // Fills any gap left by a seek with zeros: 2 bytes written at 10 in a 4-byte file make it 12
    // long, with 4 to 9 zero.
    if (end > bytes.size()) bytes.resize(static_cast<size_t>(end));
    if (count > 0) std::memcpy(bytes.data() + f->position, buffer, count);
    f->position = end;
    return static_cast<int32_t>(count);
}

// As lseek: a position before the start fails and leaves the file where it was.
uint32_t KernelSeekFile(KernelFile file, int32_t offsetLow, int32_t offsetHigh, int32_t origin) {
    OpenFile* f = handle(file);
    if (f == nullptr) return 0xFFFFFFFFu;
    // The low half goes through uint32_t so that its sign does not spread into the high half: high
    // -1 with low -4 is -4, but high 0 with low -4 is 4294967292.
    const int64_t offset = static_cast<int64_t>(
        (static_cast<uint64_t>(static_cast<uint32_t>(offsetHigh)) << 32) | static_cast<uint32_t>(offsetLow));
    int64_t base = 0;
    // Any other origin counts from the start of the file.
    if (origin == KernelSeekFromCurrent) base = static_cast<int64_t>(f->position);
    if (origin == KernelSeekFromEnd) base = static_cast<int64_t>(f->bytes->size());
    const int64_t position = base + offset;
    if (position < 0) return 0xFFFFFFFFu;
    f->position = static_cast<uint64_t>(position);
    return static_cast<uint32_t>(f->position);
}

void* KernelAllocate(uint32_t size, int32_t /*flags*/, int32_t /*line*/, const char16_t* /*sourcePath*/) {
    State& s = state();
    if (size > s.allocationLimit) return nullptr;
    // An empty request still gets a block of its own, so null means only failure.
    void* block = std::calloc(size == 0 ? 1 : size, 1);
    if (block != nullptr) s.allocations[block] = size;
    return block;
}

int32_t KernelFree(void* block, int32_t /*line*/, const char16_t* /*sourcePath*/) {
    State& s = state();
    auto found = s.allocations.find(block);
    // Null is never recorded, so freeing it aborts as well.
    if (found == s.allocations.end()) std::abort();  // a foreign or double free
    s.allocations.erase(found);
    std::free(block);
    return 1;
}

int32_t KernelSetBitmapPalette(BitmapDescriptor* bitmap, const uint8_t* entries, int32_t count) {
    if (bitmap == nullptr || entries == nullptr || count < 0) return 0;
    if (count > BitmapPaletteEntries) count = BitmapPaletteEntries;
    memorykernel::InstalledPalette& p = state().palette;
    p.count = count;
    // Entries past count keep what an earlier call installed.
    std::memcpy(p.entries, entries, static_cast<size_t>(count) * PaletteEntryBytes);
    return 1;
}

int32_t KernelWriteErrorStatus(int32_t result) { return result; }

int32_t KernelRegisterModule(void* /*addressInModule*/) { return 1; }

}  // extern "C"
