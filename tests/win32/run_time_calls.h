// SPDX-License-Identifier: MIT
// Counts the kernel DLL's reads and seeks of files, the calls it makes into
// the C run-time's _read and _lseeki64, by pointing its import table's entries
// for them at counting stand-ins that pass each call on. What is counted is
// what the DLL asks of the system, whatever its code does above that.
#ifndef WPG_TEST_RUN_TIME_CALLS_H
#define WPG_TEST_RUN_TIME_CALLS_H

#include <windows.h>

#include <atomic>
#include <cstring>

namespace runtimecalls {

struct Counts {
    long reads;
    long seeks;
};

using ReadCall = int(__cdecl*)(int, void*, unsigned int);
using SeekCall = __int64(__cdecl*)(int, __int64, int);

inline std::atomic<long> reads{0};
inline std::atomic<long> seeks{0};
inline ReadCall passRead = nullptr;
inline SeekCall passSeek = nullptr;

inline int __cdecl countedRead(int fd, void* buffer, unsigned int count) {
    ++reads;
    return passRead(fd, buffer, count);
}

inline __int64 __cdecl countedSeek(int fd, __int64 offset, int whence) {
    ++seeks;
    return passSeek(fd, offset, whence);
}

// Points module's import of `name` from `dll` at `replacement`; the address
// it held, or null when the module imports no such function by name.
inline void* redirectImport(HMODULE module, const char* dll, const char* name, void* replacement) {
    auto* base = reinterpret_cast<BYTE*>(module);
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(base);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(base + dos->e_lfanew);
    const IMAGE_DATA_DIRECTORY& directory = nt->OptionalHeader.DataDirectory[IMAGE_DIRECTORY_ENTRY_IMPORT];
    for (auto* entry = reinterpret_cast<const IMAGE_IMPORT_DESCRIPTOR*>(base + directory.VirtualAddress);
         entry->Name != 0; ++entry) {
        if (_stricmp(reinterpret_cast<const char*>(base + entry->Name), dll) != 0) continue;
        const auto* names = reinterpret_cast<const IMAGE_THUNK_DATA*>(base + entry->OriginalFirstThunk);
        auto* slots = reinterpret_cast<IMAGE_THUNK_DATA*>(base + entry->FirstThunk);
        for (; names->u1.AddressOfData != 0; ++names, ++slots) {
            if (IMAGE_SNAP_BY_ORDINAL(names->u1.Ordinal)) continue;
            const auto* byName = reinterpret_cast<const IMAGE_IMPORT_BY_NAME*>(base + names->u1.AddressOfData);
            if (std::strcmp(reinterpret_cast<const char*>(byName->Name), name) != 0) continue;
            DWORD protection = 0;
            if (!VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, PAGE_READWRITE, &protection)) {
                return nullptr;
            }
            void* previous = reinterpret_cast<void*>(slots->u1.Function);
            slots->u1.Function = reinterpret_cast<decltype(slots->u1.Function)>(replacement);
            VirtualProtect(&slots->u1.Function, sizeof slots->u1.Function, protection, &protection);
            return previous;
        }
    }
    return nullptr;
}

// Once per process: the DLL's imports of both calls point at the stand-ins.
inline bool redirected() {
    static const bool done = [] {
        HMODULE kernel = GetModuleHandleW(L"Qmkrnu.dll");
        if (kernel == nullptr) return false;
        passRead = reinterpret_cast<ReadCall>(
            redirectImport(kernel, "msvcrt.dll", "_read", reinterpret_cast<void*>(&countedRead)));
        passSeek = reinterpret_cast<SeekCall>(
            redirectImport(kernel, "msvcrt.dll", "_lseeki64", reinterpret_cast<void*>(&countedSeek)));
        return passRead != nullptr && passSeek != nullptr;
    }();
    return done;
}

// The calls so far; false when the DLL's imports could not be redirected.
inline bool count(Counts& counts) {
    if (!redirected()) return false;
    counts = {reads.load(), seeks.load()};
    return true;
}

}  // namespace runtimecalls

#endif
