// SPDX-License-Identifier: MIT
// A kernel for tests: files live in memory, every call is logged as one line
// of text, and failures can be injected. Link it with the filter's objects in
// place of the real kernel library.
#ifndef WPG_TEST_RECORDING_KERNEL_H
#define WPG_TEST_RECORDING_KERNEL_H

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <vector>

#include "filter_records.h"

namespace testkernel {

std::string utf8(const std::u16string& text);
std::u16string utf16(const std::string& text);

// The active kernel is the most recently constructed live instance on this
// thread; the kernel operations act on it.
class RecordingKernel {
public:
    RecordingKernel();
    ~RecordingKernel();
    RecordingKernel(const RecordingKernel&) = delete;
    RecordingKernel& operator=(const RecordingKernel&) = delete;

    // In-memory files by path.
    std::map<std::u16string, std::vector<uint8_t>> files;
    void addFile(const std::string& path, std::vector<uint8_t> bytes) { files[utf16(path)] = std::move(bytes); }
    std::vector<uint8_t>& file(const std::string& path) { return files[utf16(path)]; }

    // Bytes that a file holds far beyond its stored bytes, by position, so that
    // a test can place records past 2 GiB without holding the bytes between:
    // a read there takes the placed bytes and stops at the first byte not held.
    std::map<std::u16string, std::map<uint64_t, std::vector<uint8_t>>> farBytes;
    void placeAt(const std::string& path, uint64_t position, std::vector<uint8_t> bytes) {
        farBytes[utf16(path)][position] = std::move(bytes);
    }

    // Opens a file as the host would for fltInfo, without logging.
    KernelFile hostOpen(const std::string& path);
    uint64_t position(KernelFile file) const;

    // One line per call, for example "read 3 16 -> 16" or
    // "alloc 32768 1 364 api/filters/wpg/common/wpg". Tests may add lines of
    // their own (callbacks) with note().
    std::vector<std::string> log;
    bool logging = true;
    void note(const std::string& line) { if (logging) log.push_back(line); }
    // The lines that begin with prefix.
    std::vector<std::string> calls(const std::string& prefix) const;

    // Injections.
    bool failOpen = false;
    int failOpenAt = -1;          // the n-th open (from 0) fails
    int failSeekAt = -1;          // the n-th seek (from 0) fails and moves nothing
    int shortReadAt = -1;         // the n-th read (from 0) takes half of what it could
    int failAllocateAt = -1;      // the n-th allocation (from 0) returns null
    int throwOnReadAt = -1;       // the n-th read (from 0) throws std::runtime_error
    int failReadAt = -1;          // the n-th read (from 0) returns -1 and moves nothing
    // Bytes a write takes of count (default all); index counts writes from 0.
    std::function<int32_t(int index, uint32_t count)> writeResult;
    int32_t writeErrorStatusResult = ResultWriteFailed;
    int32_t registerResult = 1;
    // Bytes of a known pattern after every allocation (default none); KernelFree
    // counts a block whose pattern was overwritten in guardViolations.
    uint32_t allocationGuardBytes = 0;
    int guardViolations = 0;
    // The byte that every new allocation holds (default 0), so that a test can
    // see bytes that a caller leaves as it got them.
    uint8_t allocationFill = 0;

    // Bookkeeping.
    std::map<void*, uint32_t> liveAllocations;
    std::map<KernelFile, std::pair<std::u16string, uint64_t>> openFiles;  // path, position
    std::vector<std::vector<uint8_t>> palettesSet;  // entries handed to KernelSetBitmapPalette
    void* registeredAddress = nullptr;
    int opens = 0;
    int reads = 0;
    int writes = 0;
    int seeks = 0;
    int allocations = 0;
    KernelFile nextHandle = 3;

    static RecordingKernel& active();

private:
    RecordingKernel* previous_;
};

}  // namespace testkernel

#endif
