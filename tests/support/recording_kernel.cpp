// SPDX-License-Identifier: MIT
#include "recording_kernel.h"

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <stdexcept>

#include "kernel_services.h"

namespace testkernel {

namespace {
// Carries out the kernel's file, memory, palette and module calls on the state of a
// RecordingKernel, where a file is a byte vector and an open handle is a path with a position.
// Each kernel function finds its instance through active(), works or fails as the test asked, and
// notes a line unless it throws. The pointer is per thread, so an instance serves just the thread
// that built it. Instances nest through previous_ and must be destroyed in reverse order of
// construction.
thread_local RecordingKernel* current = nullptr;

// Not zero, so an overrun that writes zeros into the guard shows.
constexpr uint8_t GuardPattern = 0xFD;

}  // namespace
}  // namespace testkernel

static std::string hex(int32_t value) {
    char text[16];
    // The cast prints negative values as 32-bit patterns: -1 gives 0xffffffff, ten characters and
    // a terminator, which fits.
    std::snprintf(text, sizeof text, "0x%x", static_cast<unsigned>(value));
    return text;
}

namespace testkernel {

std::string utf8(const std::u16string& text) {
    std::string out;
    // Works per code unit, so a surrogate pair becomes two question marks.
    for (char16_t c : text) out += c < 0x80 ? static_cast<char>(c) : '?';
    return out;
}

std::u16string utf16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

RecordingKernel::RecordingKernel() : previous_(current) { current = this; }
RecordingKernel::~RecordingKernel() {
    // Frees what the tested code never gave back. KernelFree takes its blocks out of the map, so
    // none is freed twice.
    for (auto& [block, size] : liveAllocations) std::free(block);
    current = previous_;
}

RecordingKernel& RecordingKernel::active() {
    // Reached when a kernel call comes on a thread that has no live instance.
    if (current == nullptr) std::abort();
    return *current;
}

// Leaves opens alone, so failOpenAt counts just the opens made through KernelOpenFile. Whether the
// path exists isn't checked.
KernelFile RecordingKernel::hostOpen(const std::string& path) {
    KernelFile handle = nextHandle++;
    openFiles[handle] = {utf16(path), 0};
    return handle;
}

// Throws std::out_of_range for a handle that isn't open.
uint64_t RecordingKernel::position(KernelFile file) const { return openFiles.at(file).second; }

std::vector<std::string> RecordingKernel::calls(const std::string& prefix) const {
    std::vector<std::string> out;
    for (const auto& line : log) {
        // Plain text match: "close" also picks the "close3" lines, while "close " with its space
        // does not.
        if (line.compare(0, prefix.size(), prefix) == 0) out.push_back(line);
    }
    return out;
}

}  // namespace testkernel

using testkernel::RecordingKernel;

// Reads from the bytes placed far beyond a file's stored bytes: from pos on,
// as long as consecutive bytes are held.
static uint32_t readFar(const std::map<uint64_t, std::vector<uint8_t>>& extents, uint64_t pos,
                        void* buffer, uint32_t count) {
    uint32_t n = 0;
    while (n < count) {
        uint64_t at = pos + n;
        // Finds the first extent starting after the position, so the one before it is the only
        // candidate. With 10 bytes placed at 100, position 105 reads offset 5, and 110 stops
        // unless another extent starts there.
        auto extent = extents.upper_bound(at);
        if (extent == extents.begin()) break;
        --extent;
        uint64_t offset = at - extent->first;
        if (offset >= extent->second.size()) break;
        static_cast<uint8_t*>(buffer)[n++] = extent->second[offset];
    }
    return n;
}

extern "C" {

KernelFile KernelOpenFile(const char16_t* path, int32_t flags, int32_t permission) {
    RecordingKernel& k = RecordingKernel::active();
    std::u16string name(path);
    KernelFile result = NoKernelFile;
    bool exists = k.files.count(name) != 0;
    // Failed opens count too, so the index is that of the call, not of the success.
    int index = k.opens++;
    if (!k.failOpen && index != k.failOpenAt && (exists || (flags & KernelOpenCreate))) {
        // Only a missing file is created; an existing one keeps its bytes whatever the flags.
        if (!exists) k.files[name];
        result = k.nextHandle++;
        k.openFiles[result] = {name, 0};
    }
    k.note("open " + testkernel::utf8(name) + " " + hex(flags) + " " + hex(permission) + " -> " +
           std::to_string(result));
    return result;
}

int32_t KernelCloseFile(KernelFile file) {
    RecordingKernel& k = RecordingKernel::active();
    k.note("close " + std::to_string(file));
    k.openFiles.erase(file);
    return 1;
}

int32_t KernelCloseKind3(int32_t handle, int32_t reserved) {
    RecordingKernel& k = RecordingKernel::active();
    k.note("close3 " + std::to_string(handle) + " " + std::to_string(reserved));
    k.openFiles.erase(handle);
    return 1;
}

int32_t KernelReadFile(KernelFile file, void* buffer, uint32_t count) {
    RecordingKernel& k = RecordingKernel::active();
    int index = k.reads++;
    // Thrown before the note, so this read is counted but leaves no line in the log.
    if (index == k.throwOnReadAt) throw std::runtime_error("injected read failure");
    auto it = k.openFiles.find(file);
    int32_t result = -1;
    if (it != k.openFiles.end() && index != k.failReadAt) {
        const std::vector<uint8_t>& bytes = k.files[it->second.first];
        uint64_t pos = it->second.second;
        // The test keeps the unsigned subtraction from wrapping when a seek went past the end.
        uint64_t available = pos < bytes.size() ? bytes.size() - pos : 0;
        uint32_t n = static_cast<uint32_t>(std::min<uint64_t>(available, count));
        if (index == k.shortReadAt) n /= 2;
        if (n > 0) std::memcpy(buffer, bytes.data() + pos, n);
        auto far = k.farBytes.find(it->second.first);
        // Far bytes are tried only when the stored ones gave none, so one read never joins the
        // two.
        if (n == 0 && far != k.farBytes.end()) n = readFar(far->second, pos, buffer, count);
        it->second.second += n;
        result = static_cast<int32_t>(n);
    }
    k.note("read " + std::to_string(file) + " " + std::to_string(count) + " -> " + std::to_string(result));
    return result;
}

int32_t KernelWriteFile(KernelFile file, const void* buffer, uint32_t count) {
    RecordingKernel& k = RecordingKernel::active();
    int index = k.writes++;
    auto it = k.openFiles.find(file);
    int32_t result = -1;
    if (it != k.openFiles.end()) {
        int32_t taken = k.writeResult ? k.writeResult(index, count) : static_cast<int32_t>(count);
        // The caller gets writeResult's answer unchanged, but the bytes stored stay within 0 and
        // count: for a count of 16, an answer of 20 stores 16 and -1 stores none.
        uint32_t n = taken > 0 ? std::min<uint32_t>(static_cast<uint32_t>(taken), count) : 0;
        std::vector<uint8_t>& bytes = k.files[it->second.first];
        uint64_t pos = it->second.second;
        // Only grows: a write in the middle keeps the bytes after it, and one past the end leaves
        // zeros between.
        if (bytes.size() < pos + n) bytes.resize(pos + n);
        if (n > 0) std::memcpy(bytes.data() + pos, buffer, n);
        it->second.second += n;
        result = taken;
    }
    k.note("write " + std::to_string(file) + " " + std::to_string(count) + " -> " + std::to_string(result));
    return result;
}

uint32_t KernelSeekFile(KernelFile file, int32_t offsetLow, int32_t offsetHigh, int32_t origin) {
    RecordingKernel& k = RecordingKernel::active();
    int index = k.seeks++;
    auto it = k.openFiles.find(file);
    uint64_t result = UINT32_MAX;
    if (it != k.openFiles.end() && index != k.failSeekAt) {
        // The low half goes through uint32_t so its sign can't spread into the high half: low -1
        // with high -1 is -1, but with high 0 it is 4294967295.
        int64_t offset = static_cast<int64_t>((uint64_t(uint32_t(offsetHigh)) << 32) | uint32_t(offsetLow));
        int64_t base = origin == KernelSeekFromCurrent ? int64_t(it->second.second)
                       : origin == KernelSeekFromEnd   ? int64_t(k.files[it->second.first].size())
                                                       : 0;
        // A target before the file's start moves nothing, and the old position is returned.
        if (base + offset >= 0) it->second.second = uint64_t(base + offset);
        result = it->second.second;
    }
    k.note("seek " + std::to_string(file) + " " + std::to_string(offsetLow) + " " +
           std::to_string(offsetHigh) + " " + std::to_string(origin) + " -> " +
           std::to_string(uint32_t(result)));
    // Just the low 32 bits go back: position 0x100000010 returns 0x10. Use position() for the
    // whole value.
    return static_cast<uint32_t>(result);
}

void* KernelAllocate(uint32_t size, int32_t flags, int32_t line, const char16_t* sourcePath) {
    RecordingKernel& k = RecordingKernel::active();
    int index = k.allocations++;
    void* block = nullptr;
    if (index != k.failAllocateAt) {
        // Summed in 64 bits, so a size near the 32-bit limit can't wrap to a small block.
        uint64_t total = uint64_t{size} + k.allocationGuardBytes;
        // A request for nothing still gets one byte, so null always means failure.
        block = total > SIZE_MAX ? nullptr : std::calloc(total == 0 ? 1 : size_t(total), 1);
        if (block != nullptr) {
            if (k.allocationFill != 0) std::memset(block, k.allocationFill, size);
            // The guard starts right after the size asked for, where KernelFree looks for it.
            std::memset(static_cast<uint8_t*>(block) + size, testkernel::GuardPattern, k.allocationGuardBytes);
            k.liveAllocations[block] = size;
        }
    }
    k.note("alloc " + std::to_string(size) + " " + std::to_string(flags) + " " + std::to_string(line) +
           " " + testkernel::utf8(sourcePath) + (block ? "" : " -> null"));
    return block;
}

int32_t KernelFree(void* block, int32_t line, const char16_t* sourcePath) {
    RecordingKernel& k = RecordingKernel::active();
    auto it = k.liveAllocations.find(block);
    // A block that isn't in the map, null included, is logged with "?" as its size.
    std::string size = it == k.liveAllocations.end() ? "?" : std::to_string(it->second);
    if (it != k.liveAllocations.end()) {
        const uint8_t* guard = static_cast<const uint8_t*>(block) + it->second;
        for (uint32_t i = 0; i < k.allocationGuardBytes; ++i) {
            if (guard[i] != testkernel::GuardPattern) {
                ++k.guardViolations;
                // Stops at the first changed byte, so a block counts once however far it was
                // overrun.
                break;
            }
        }
    }
    k.note("free " + size + " " + std::to_string(line) + " " + testkernel::utf8(sourcePath));
    if (it != k.liveAllocations.end()) k.liveAllocations.erase(it);
    std::free(block);
    return 1;
}

int32_t KernelSetBitmapPalette(BitmapDescriptor* bitmap, const uint8_t* entries, int32_t count) {
    RecordingKernel& k = RecordingKernel::active();
    k.note("palette " + std::to_string(count));
    // Recorded before the range check, so a test also sees a palette too large for the bitmap.
    k.palettesSet.emplace_back(entries, entries + 4 * count);
    // Outside 1 to BitmapPaletteEntries the bitmap keeps its old palette, yet the call still
    // returns 1.
    if (count > 0 && count <= BitmapPaletteEntries) {
        std::memcpy(bitmap->hostPalette, entries, size_t(count) * 4);
        bitmap->hostPaletteCount = count;
    }
    return 1;
}

int32_t KernelWriteErrorStatus(int32_t result) {
    RecordingKernel& k = RecordingKernel::active();
    k.note("status " + std::to_string(result) + " -> " + std::to_string(k.writeErrorStatusResult));
    // The answer is the test's setting, whatever result came in; the log shows both.
    return k.writeErrorStatusResult;
}

int32_t KernelRegisterModule(void* addressInModule) {
    RecordingKernel& k = RecordingKernel::active();
    k.note("register");
    // Kept even when registerResult reports a failure, so a test can check the address either way.
    k.registeredAddress = addressInModule;
    return k.registerResult;
}

}  // extern "C"
