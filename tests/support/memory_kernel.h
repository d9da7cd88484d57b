// SPDX-License-Identifier: MIT
// A fast in-memory kernel for fuzzing and benchmarks: files live in memory,
// nothing is logged, and what is still open or allocated after a request can
// be asked for, so that a target can treat a leak as a crash.
#ifndef WPG_MEMORY_KERNEL_H
#define WPG_MEMORY_KERNEL_H

#include <cstdint>
#include <string>
#include <vector>

#include "filter_records.h"

namespace memorykernel {

// Forgets every file, handle and count. Allocations still live are freed.
void reset();

// The file at path, created empty when missing.
std::vector<uint8_t>& file(const std::u16string& path);
bool exists(const std::u16string& path);
void remove(const std::u16string& path);

// Opens a file as a host opens one for fltInfo; it counts as open until closed.
KernelFile hostOpen(const std::u16string& path);
void hostClose(KernelFile file);

// Allocations above this size fail, as a kernel short of memory would.
void setAllocationLimit(uint32_t bytes);

int openFileCount();
int liveAllocationCount();

// Aborts with a message naming what leaked when anything is still open or allocated.
void checkNothingHeld(const char* after);

// Bytes of the palette last installed in bitmap by KernelSetBitmapPalette.
struct InstalledPalette {
    int32_t count = -1;  // -1: none installed
    uint8_t entries[BitmapPaletteEntries][PaletteEntryBytes] = {};
};
const InstalledPalette& lastPalette();

}  // namespace memorykernel

#endif
