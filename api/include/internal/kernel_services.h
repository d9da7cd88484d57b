// SPDX-License-Identifier: MIT
// The kernel operations the filter imports. The kernel library supplies them;
// the filter holds no file, memory or palette code of its own.
#ifndef WPG_KERNEL_SERVICES_H
#define WPG_KERNEL_SERVICES_H

#include <stdint.h>

#include "filter_records.h"

// On Win32 the kernel's .def file exports the operations by ordinal only (a
// dllexport would add their names) and the module imports them by ordinal
// through the import library made from it. The operations are cdecl (QM_CDECL).
#if defined(_WIN32)
#define QMKRNU_API
#else
#define QMKRNU_API __attribute__((visibility("default")))
#endif

// Open flags and permissions, in the C run-time's low-level open values.
#define KernelOpenReadOnly 0x0000
#define KernelOpenWriteOnly 0x0001
#define KernelOpenReadWrite 0x0002
#define KernelOpenAppend 0x0008
#define KernelOpenCreate 0x0100
#define KernelOpenTruncate 0x0200
#define KernelOpenExclusive 0x0400
#define KernelPermissionRead 0x0100
#define KernelPermissionWrite 0x0080

#define KernelSeekFromStart 0
#define KernelSeekFromCurrent 1
#define KernelSeekFromEnd 2

// Paths are NUL-terminated UTF-16. A byte of a POSIX name that is not part of
// valid UTF-8 (a Latin-1 name from old media) travels as the lone surrogate
// KernelEscapedByteBase + byte, U+DC80 to U+DCFF, which the POSIX kernel
// turns back into the same byte: every name the system has crosses intact.
#define KernelEscapedByteBase 0xDC00
#define KernelEscapedByteFirst (KernelEscapedByteBase + 0x80)
#define KernelEscapedByteLast (KernelEscapedByteBase + 0xFF)

#if defined(__cplusplus)
extern "C" {
#endif
QMKRNU_API KernelFile QM_CDECL KernelOpenFile(const KernelChar16* path, int32_t flags, int32_t permission);
QMKRNU_API int32_t QM_CDECL KernelCloseFile(KernelFile file);
// Bytes read, -1 on error.
QMKRNU_API int32_t QM_CDECL KernelReadFile(KernelFile file, void* buffer, uint32_t count);
// Bytes written, -1 on error.
QMKRNU_API int32_t QM_CDECL KernelWriteFile(KernelFile file, const void* buffer, uint32_t count);
// The new position's low 32 bits.
QMKRNU_API uint32_t QM_CDECL KernelSeekFile(KernelFile file, int32_t offsetLow, int32_t offsetHigh,
                                            int32_t origin);
QMKRNU_API void* QM_CDECL KernelAllocate(uint32_t size, int32_t flags, int32_t line,
                                         const KernelChar16* sourcePath);
QMKRNU_API int32_t QM_CDECL KernelFree(void* block, int32_t line, const KernelChar16* sourcePath);
// entries: count entries of blue, green, red, 0.
QMKRNU_API int32_t QM_CDECL KernelSetBitmapPalette(BitmapDescriptor* bitmap, const uint8_t* entries,
                                                   int32_t count);
QMKRNU_API int32_t QM_CDECL KernelWriteErrorStatus(int32_t result);
QMKRNU_API int32_t QM_CDECL KernelRegisterModule(void* addressInModule);
QMKRNU_API int32_t QM_CDECL KernelCloseKind3(int32_t handle, int32_t reserved);
#if defined(__cplusplus)
}
#endif

#endif
