// SPDX-License-Identifier: MIT
// Scope guards for kernel resources: whatever a guard holds is released when
// its scope ends, on a return and when an exception passes through alike.
#ifndef WPG_QMCLASSES_H
#define WPG_QMCLASSES_H

#include <cstdint>

#include "kernel_services.h"

// The source location the kernel's diagnostics are given for the guards'
// allocations and releases: this header's place in the filter's layout.
inline constexpr char16_t QmClassesSourcePath[] = u"api/include/internal/qmclasses_";
constexpr int32_t QmClassesAllocateLine = 57;
constexpr int32_t QmClassesFreeLine = 63;

// One kernel allocation. A size of 0 allocates nothing and leaves the guard empty.
class BufferGuard {
public:
    explicit BufferGuard(uint32_t size) {
        if (size != 0) {
            address_ = KernelAllocate(size, 1, QmClassesAllocateLine, QmClassesSourcePath);
        }
    }
    ~BufferGuard() { release(); }
    BufferGuard(const BufferGuard&) = delete;
    BufferGuard& operator=(const BufferGuard&) = delete;

    bool empty() const { return address_ == nullptr; }
    uint8_t* bytes() const { return static_cast<uint8_t*>(address_); }

    void release() {
        if (address_ != nullptr) {
            KernelFree(address_, QmClassesFreeLine, QmClassesSourcePath);
            address_ = nullptr;
        }
    }

private:
    void* address_ = nullptr;
};

// One open file of kind 0 to 3; kinds 0 to 2 are plain kernel files, kind 3
// has a close of its own.
class FileGuard {
public:
    FileGuard(int32_t kind, KernelFile file) : kind_(kind), file_(file) {}
    ~FileGuard() { release(); }
    FileGuard(const FileGuard&) = delete;
    FileGuard& operator=(const FileGuard&) = delete;

    KernelFile file() const { return file_; }

    void release() {
        if (file_ == NoKernelFile) return;
        if (kind_ >= 0 && kind_ <= 2) {
            KernelCloseFile(file_);
        } else if (kind_ == 3) {
            KernelCloseKind3(file_, 0);
        }
        file_ = NoKernelFile;
    }

private:
    int32_t kind_;
    KernelFile file_;
};

#endif
