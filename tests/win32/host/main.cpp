// SPDX-License-Identifier: MIT
// A Windows host of the WPG filter module, as a host built by any compiler
// is one: it loads Qmfwpgu.dll at run time, finds its four entries by name and
// by ordinal, and takes WPG files through them.
//
//   wpg_win32_host MODULE_DIR OUT_DIR FILE.wpg...
//
// Each FILE is described (fltInfo), loaded (fltLoad), saved into OUT_DIR
// (fltSave) and loaded back, which must give every pixel its colour again.
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"  // the open values; the operations come by ordinal

namespace {

using Bytes = std::vector<uint8_t>;

// The entries and the two kernel operations the host calls itself, with the
// conventions the header gives them.
using InfoEntry = int32_t(QM_CDECL*)(FilterInfoRequest*);
using LoadEntry = int32_t(QM_CDECL*)(FilterLoadRequest*);
using SaveEntry = int32_t(QM_CDECL*)(FilterSaveRequest*);
using LoadHook = int32_t(QM_STDCALL*)(void);
using OpenOperation = KernelFile(QM_CDECL*)(const char16_t*, int32_t, int32_t);
using CloseOperation = int32_t(QM_CDECL*)(KernelFile);

// A result of this host's own, above 1: the load delivered more rows than
// the file was described with, so it is another file by now.
constexpr int32_t HostChanged = 2;

// The kernel exports its operations by ordinal only.
constexpr WORD KernelOpenFileOrdinal = 184;
constexpr WORD KernelCloseFileOrdinal = 183;

struct Module {
    InfoEntry info = nullptr;
    LoadEntry load = nullptr;
    SaveEntry save = nullptr;
    LoadHook hook = nullptr;
    OpenOperation openFile = nullptr;
    CloseOperation closeFile = nullptr;
};

template <typename Function>
Function entry(FARPROC address) {
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

FARPROC byOrdinal(HMODULE library, WORD ordinal) { return GetProcAddress(library, MAKEINTRESOURCEA(ordinal)); }

bool fail(const char* what) {
    std::fprintf(stderr, "wpg_win32_host: %s\n", what);
    return false;
}

// LOAD_WITH_ALTERED_SEARCH_PATH makes Windows look for the DLLs that the
// module imports in the module's own folder first: Qmkrnu.dll beside it. A
// host whose process has Qmkrnu.dll loaded already needs no such flag.
bool loadModule(const std::wstring& folder, Module& module) {
    const std::wstring path = folder + L"\\Qmfwpgu.dll";
    HMODULE library = LoadLibraryExW(path.c_str(), nullptr, LOAD_WITH_ALTERED_SEARCH_PATH);
    if (library == nullptr) return fail("cannot load Qmfwpgu.dll with its Qmkrnu.dll");
    const char* const names[4] = {"fltInfo", "fltLoad", "fltSave", "_VELT_Load@0"};
    FARPROC entries[4];
    for (WORD i = 0; i < 4; ++i) {
        entries[i] = GetProcAddress(library, names[i]);
        if (entries[i] == nullptr) return fail("an entry is missing by name");
        if (byOrdinal(library, WORD(i + 1)) != entries[i]) return fail("an entry's ordinal gives another address");
        std::printf("%s = ordinal %u\n", names[i], unsigned(i + 1));
    }
    module.info = entry<InfoEntry>(entries[0]);
    module.load = entry<LoadEntry>(entries[1]);
    module.save = entry<SaveEntry>(entries[2]);
    module.hook = entry<LoadHook>(entries[3]);

    HMODULE kernel = GetModuleHandleW(L"Qmkrnu.dll");
    if (kernel == nullptr) return fail("Qmkrnu.dll did not come with the module");
    if (GetProcAddress(kernel, "KernelOpenFile") != nullptr) return fail("the kernel exports a name");
    module.openFile = entry<OpenOperation>(byOrdinal(kernel, KernelOpenFileOrdinal));
    module.closeFile = entry<CloseOperation>(byOrdinal(kernel, KernelCloseFileOrdinal));
    if (module.openFile == nullptr || module.closeFile == nullptr) return fail("kernel ordinals missing");
    return true;
}

int32_t packedRowBytes(int32_t depth, int32_t width) {
    return depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
}

// A bitmap as this host keeps it: the descriptor the module fills, and the
// rows it delivers.
struct HostImage {
    BitmapDescriptor bitmap{};
    std::vector<Bytes> rows;
    int32_t rowBytes = 0;

    // Pixel x of row y as blue, green, red.
    uint32_t color(size_t y, int32_t x) const {
        const uint8_t byte = rows[y][size_t(x * bitmap.depth / 8)];
        const int index = bitmap.depth == 8   ? byte
                          : bitmap.depth == 4 ? (x % 2 ? byte & 0x0F : byte >> 4)
                                              : (byte >> (7 - x % 8)) & 1;
        uint32_t bgr = 0;
        std::memcpy(&bgr, &bitmap.hostPalette[index * PaletteEntryBytes], 3);
        return bgr;
    }
};

int32_t QM_CDECL keepRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t, int32_t rowIndex, int32_t,
                         HostValue) {
    HostImage& image = *reinterpret_cast<HostImage*>(context);
    if (rowIndex >= image.bitmap.height) return HostChanged;
    image.rows.emplace_back(rowData, rowData + image.rowBytes);
    return 1;
}

int32_t loadImage(const Module& module, const std::u16string& path, const FileInfoRecord& info,
                  HostImage& image) {
    image.bitmap.width = info.width;
    image.bitmap.height = info.height;
    image.bitmap.depth = info.depth;
    image.rowBytes = packedRowBytes(info.depth, info.width);
    FilterLoadRequest request{};
    request.path = path.c_str();
    request.bitmap = &image.bitmap;
    request.rowCallback = &keepRow;
    request.readBufferSize = 4096;
    request.callbackContext = reinterpret_cast<HostValue>(&image);
    return module.load(&request);
}

// The save's callbacks hand out the loaded image itself as the work bitmap.
struct SaveSession {
    HostImage* image;
    PaletteBlock palette;
    Bytes slots;
};

int32_t QM_CDECL prepareSave(BitmapDescriptor* source, BitmapDescriptor** work, int32_t, SaveCookie* cookie,
                             uint8_t** rowBuffer, int32_t rowSlots, HostValue, HostValue, PaletteBlock** palette) {
    SaveSession& session = *reinterpret_cast<SaveSession*>(*cookie);
    session.slots.assign(size_t(source->rowBytes) * size_t(rowSlots), 0);
    *work = source;
    *rowBuffer = session.slots.data();
    *palette = &session.palette;
    return 1;
}

int32_t QM_CDECL fetchRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowData, int32_t rowIndex, int32_t,
                          SaveCookie cookie, HostValue, HostValue, PaletteBlock*) {
    const SaveSession& session = *reinterpret_cast<SaveSession*>(cookie);
    const Bytes& row = session.image->rows[size_t(rowIndex)];
    std::memcpy(rowData, row.data(), row.size());
    return 1;
}

int32_t QM_CDECL releaseSave(BitmapDescriptor*, BitmapDescriptor**, SaveCookie*, uint8_t**, PaletteBlock**) {
    return 1;
}

int32_t saveImage(const Module& module, const std::u16string& path, HostImage& image) {
    SaveSession session{&image, {}, {}};
    std::memcpy(session.palette.entries, image.bitmap.hostPalette, sizeof session.palette.entries);
    image.bitmap.rowBytes = image.rowBytes;
    image.bitmap.rowOrder = RowOrderTopFirst;
    FilterSaveRequest request{};
    request.path = path.c_str();
    request.bitmap = &image.bitmap;
    request.depth = image.bitmap.depth;
    request.cookie = reinterpret_cast<SaveCookie>(&session);
    request.prepare = &prepareSave;
    request.fetchRow = &fetchRow;
    request.release = &releaseSave;
    return module.save(&request);
}

bool samePixels(const HostImage& a, const HostImage& b) {
    if (a.rows.size() != b.rows.size() || a.bitmap.width != b.bitmap.width) return false;
    for (size_t y = 0; y < a.rows.size(); ++y) {
        for (int32_t x = 0; x < a.bitmap.width; ++x) {
            if (a.color(y, x) != b.color(y, x)) return false;
        }
    }
    return true;
}

std::u16string utf16(const std::wstring& text) { return std::u16string(text.begin(), text.end()); }

bool roundTrip(const Module& module, const std::wstring& input, const std::wstring& outputFolder) {
    const std::u16string path = utf16(input);
    FileInfoRecord info{};
    const KernelFile file = module.openFile(path.c_str(), KernelOpenReadOnly, KernelPermissionRead);
    if (file == NoKernelFile) return fail("cannot open an input file");
    FilterInfoRequest infoRequest{};
    infoRequest.file = file;
    infoRequest.info = &info;
    const int32_t described = module.info(&infoRequest);
    module.closeFile(file);
    if (described != ResultOk) return fail("fltInfo failed");

    HostImage loaded;
    const int32_t load = loadImage(module, path, info, loaded);
    if (load == HostChanged) return fail("the file changed while it was read");
    if (load != ResultOk) return fail("fltLoad failed");
    const std::wstring name = input.substr(input.find_last_of(L"\\/") + 1);
    const std::u16string output = utf16(outputFolder + L"\\" + name);
    if (saveImage(module, output, loaded) != ResultOk) return fail("fltSave failed");
    HostImage again;
    if (loadImage(module, output, info, again) != ResultOk) return fail("fltLoad of the saved file failed");
    if (!samePixels(loaded, again)) return fail("the saved file's pixels differ");
    std::printf("%ls: %d x %d, %d bits, %d colours: loaded, saved and loaded back\n", name.c_str(), info.width,
                info.height, info.depth, loaded.bitmap.colorCount);
    return true;
}

}  // namespace

int wmain(int argc, wchar_t** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: wpg_win32_host MODULE_DIR OUT_DIR FILE.wpg...\n");
        return 2;
    }
    Module module;
    if (!loadModule(argv[1], module)) return 1;
    if (module.hook() != 1) return fail("_VELT_Load@0 did not return the kernel's 1"), 1;
    CreateDirectoryW(argv[2], nullptr);
    for (int i = 3; i < argc; ++i) {
        if (!roundTrip(module, argv[i], argv[2])) return 1;
    }
    std::printf("%d files through Qmfwpgu.dll\n", argc - 3);
    return 0;
}
