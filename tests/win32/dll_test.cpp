// SPDX-License-Identifier: MIT
// Qmfwpgu.dll and Qmkrnu.dll as a Windows host meets them: the entries by
// name and by ordinal, the load hook under its decorated name, the module's
// entry, and every file closed when a host stops a request.
//
// What cannot hold here: a C++ exception thrown by a host callback does not
// pass through the module. Debian's i686 MinGW unwinds with DWARF-2 tables,
// and a DLL that links libgcc in has unwinding of its own, so the throw ends
// in std::terminate. A host stops a request with its callback's result, which
// the module returns after closing and freeing everything; that is tested.
#include <gtest/gtest.h>
#include <windows.h>

#include <filesystem>
#include <string>
#include <thread>

#include "filter_records.h"
#include "kernel_services.h"
#include "scratch_dir.h"
#include "test_files.h"

namespace fs = std::filesystem;

namespace {

HMODULE module() { return GetModuleHandleW(L"Qmfwpgu.dll"); }

FARPROC byOrdinal(HMODULE library, WORD ordinal) { return GetProcAddress(library, MAKEINTRESOURCEA(ordinal)); }

template <typename Function>
Function entry(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

// A 4 x 3 8-bit file of three run-coded rows.
void writeSmallFile(const fs::path& path) {
    testfiles::writeFile(path.string(), testfiles::WpgBuilder()
                                            .start(4, 3)
                                            .bitmap(4, 3, 8, testfiles::hex("84 01 84 02 84 03"))
                                            .end()
                                            .bytes());
}

// Windows refuses to delete a file that is open, so a file that a request
// left open shows here.
bool closed(const fs::path& path) { return DeleteFileW(path.c_str()) != 0; }

}  // namespace

TEST(Dll, TheFourEntriesAreFoundByNameAndByOrdinalAtOneAddress) {
    ASSERT_NE(module(), nullptr);
    const char* const names[] = {"fltInfo", "fltLoad", "fltSave", "_VELT_Load@0"};
    for (WORD ordinal = 1; ordinal <= 4; ++ordinal) {
        const FARPROC byName = GetProcAddress(module(), names[ordinal - 1]);
        EXPECT_NE(byName, nullptr) << names[ordinal - 1];
        EXPECT_EQ(byOrdinal(module(), ordinal), byName) << names[ordinal - 1];
    }
    EXPECT_EQ(byOrdinal(module(), 5), nullptr);
    for (const char* other : {"VELT_Load@0", "VELT_Load", "DllMain", "KernelOpenFile"}) {
        EXPECT_EQ(GetProcAddress(module(), other), nullptr) << other;
    }
}

TEST(Dll, TheLoadHookReturnsTheKernelsResultForAnAddressInsideTheModule) {
    const auto hook = entry<int32_t(QM_STDCALL*)(void)>(GetProcAddress(module(), "_VELT_Load@0"));
    ASSERT_NE(hook, nullptr);
    EXPECT_EQ(hook(), 1);
    int onTheStack = 0;
    EXPECT_EQ(KernelRegisterModule(&onTheStack), 0) << "the kernel takes only an address inside a module";
}

TEST(Dll, TheModulesEntryAcceptsEveryNotification) {
    // A second reference runs no process attach; a thread runs thread attach
    // and detach through the loader.
    HMODULE again = LoadLibraryW(L"Qmfwpgu.dll");
    ASSERT_EQ(again, module());
    std::thread([] {}).join();
    const auto* dos = reinterpret_cast<const IMAGE_DOS_HEADER*>(again);
    const auto* nt = reinterpret_cast<const IMAGE_NT_HEADERS*>(reinterpret_cast<const uint8_t*>(again) + dos->e_lfanew);
    const auto start = reinterpret_cast<BOOL(WINAPI*)(HINSTANCE, DWORD, LPVOID)>(
        reinterpret_cast<const uint8_t*>(again) + nt->OptionalHeader.AddressOfEntryPoint);
    EXPECT_EQ(start(again, DLL_THREAD_ATTACH, nullptr), TRUE);
    EXPECT_EQ(start(again, DLL_THREAD_DETACH, nullptr), TRUE);
    EXPECT_NE(FreeLibrary(again), 0);
    EXPECT_EQ(GetModuleHandleW(L"Qmfwpgu.dll"), module()) << "the test's own reference stays";
}

namespace {

int32_t QM_CDECL stopAtRow1(HostValue, BitmapDescriptor*, uint8_t*, int32_t, int32_t rowIndex, int32_t, HostValue) {
    return rowIndex == 1 ? 0 : 1;
}

uint8_t saveSlots[2][8];
PaletteBlock savePalette;
BitmapDescriptor saveBitmap;

int32_t QM_CDECL prepare(BitmapDescriptor* source, BitmapDescriptor** work, int32_t, SaveCookie*, uint8_t** rowBuffer,
                         int32_t, HostValue, HostValue, PaletteBlock** palette) {
    *work = source;
    *rowBuffer = &saveSlots[0][0];
    *palette = &savePalette;
    return 1;
}

int32_t QM_CDECL refuseRow2(BitmapDescriptor*, BitmapDescriptor*, uint8_t*, int32_t rowIndex, int32_t, SaveCookie,
                            HostValue, HostValue, PaletteBlock*) {
    return rowIndex == 2 ? 7 : 1;
}

int32_t QM_CDECL release(BitmapDescriptor*, BitmapDescriptor**, SaveCookie*, uint8_t**, PaletteBlock**) { return 1; }

}  // namespace

TEST(Dll, ARequestStoppedByTheHostLeavesNoFileOpen) {
    ScratchDir dir;
    const fs::path loaded(dir.file(u"small.wpg"));
    writeSmallFile(loaded);
    BitmapDescriptor bitmap{};
    bitmap.width = 4;
    bitmap.height = 3;
    bitmap.depth = 8;
    const std::u16string loadPath = loaded.u16string();
    FilterLoadRequest load{};
    load.path = loadPath.c_str();
    load.bitmap = &bitmap;
    load.rowCallback = &stopAtRow1;
    load.readBufferSize = 7;
    EXPECT_EQ(fltLoad(&load), 0);
    EXPECT_TRUE(closed(loaded));

    saveBitmap = BitmapDescriptor{};
    saveBitmap.width = 8;
    saveBitmap.height = 4;
    saveBitmap.depth = 8;
    saveBitmap.rowBytes = 8;
    const fs::path saved(dir.file(u"stopped.wpg"));
    const std::u16string savePath = saved.u16string();
    FilterSaveRequest save{};
    save.path = savePath.c_str();
    save.bitmap = &saveBitmap;
    save.depth = 8;
    save.prepare = &prepare;
    save.fetchRow = &refuseRow2;
    save.release = &release;
    EXPECT_EQ(fltSave(&save), 7);
    EXPECT_TRUE(fs::exists(saved)) << "a stopped save leaves its file as far as written";
    EXPECT_TRUE(closed(saved));
}
