// SPDX-License-Identifier: MIT
// Our kernel layer's memory, palettes and statuses, the same on every
// platform. Files are the platform's: qmkrnu_posix.cpp and qmkrnu_win32.cpp.
#include <atomic>
#include <cstdlib>
#include <cstring>

#include "kernel_services.h"
#include "qmkrnu_platform.h"

namespace {

std::atomic<void*> registeredModule{nullptr};

}  // namespace

extern "C" {

// The kernel has no files of a further kind: kind 3 closes as a plain file.
int32_t KernelCloseKind3(int32_t handle, int32_t /*reserved*/) { return KernelCloseFile(handle); }

void* KernelAllocate(uint32_t size, int32_t /*flags*/, int32_t /*line*/, const char16_t* /*sourcePath*/) {
    return std::calloc(size == 0 ? 1 : size, 1);
}

int32_t KernelFree(void* block, int32_t /*line*/, const char16_t* /*sourcePath*/) {
    std::free(block);
    return 1;
}

int32_t KernelSetBitmapPalette(BitmapDescriptor* bitmap, const uint8_t* entries, int32_t count) {
    if (bitmap == nullptr || entries == nullptr || count < 0) return 0;
    if (count > BitmapPaletteEntries) count = BitmapPaletteEntries;
    std::memcpy(bitmap->hostPalette, entries, static_cast<size_t>(count) * PaletteEntryBytes);
    bitmap->hostPaletteCount = count;
    return 1;
}

// A failed write never passes: the failure comes back as the status.
int32_t KernelWriteErrorStatus(int32_t result) { return result; }

// A module registers an address inside itself; any other address names no
// module and is refused with 0.
int32_t KernelRegisterModule(void* addressInModule) {
    if (addressInModule == nullptr || !isInLoadedModule(addressInModule)) return 0;
    registeredModule.store(addressInModule);
    return 1;
}

}  // extern "C"
