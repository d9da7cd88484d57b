// SPDX-License-Identifier: MIT
// The records, callbacks, result codes and entry points that cross between the
// WPG filter module and its host.
//
// The host owns every record below. The filter reads and writes only the named
// fields; every byte called hostReserved... (and the host-owned tail of
// BitmapDescriptor) belongs to the host and is never touched by the filter.
//
// Layout. The offsets in the comments are those of the host's 32-bit build
// (4-byte pointers, little-endian integers) and are checked at compile time in
// that build. The 64-bit build is the natural widening of the same records:
// pointers, callbacks and opaque host values (HostValue, SaveCookie) become
// 8 bytes wide and are aligned to 8, which shifts the fields after them. The
// 64-bit offsets are checked too, so that a host of either width can rely on
// them:
//
//   record              field            32-bit   64-bit
//   FilterInfoRequest   file             0x08     0x08
//                       info             0x0C     0x10
//   FilterLoadRequest   path             0x00     0x00
//                       bitmap           0x04     0x08
//                       rowCallback      0x0C     0x18
//                       userValue        0x10     0x20
//                       readBufferSize   0x14     0x28
//                       callbackContext  0x38     0x50
//   FilterSaveRequest   path             0x000    0x000
//                       bitmap           0x004    0x008
//                       depth            0x008    0x010
//                       cookie           0x010    0x018
//                       hostArg1         0x014    0x020
//                       hostArg2         0x018    0x028
//                       prepare          0x35C    0x370
//                       release          0x360    0x378
//                       fetchRow         0x364    0x380
//
// FileInfoRecord, BitmapDescriptor and PaletteBlock hold no pointers and have
// the same layout in both builds.
//
// The header compiles as C11 and as C++11 and later: constants are macros,
// records are typedef'd structs, text is KernelChar16 (char16_t in C++, a
// uint16_t in C, the same 16-bit code units) and the layout checks run in both
// languages.
//
// Linking or loading. Everything that crosses the boundary has C linkage, and
// the module exports four symbols and nothing else: fltInfo, fltLoad, fltSave
// and the load hook VELT_Load. A host links libQmfwpgu.so.20 and
// libQmkrnu.so.20, or loads the module at run time (dlopen) and looks up the
// four names (dlsym). A host that calls kernel operations itself, as every
// host of fltInfo does, links the kernel as well.
//
// How a host uses the module
//
// Every entry takes one request record, zero-filled by the host and then
// given the fields below, and returns a result code: ResultOk (1) or a
// failure. Text is NUL-terminated UTF-16. The module keeps nothing between
// calls, so requests on different threads need no lock as long as they share
// no record, bitmap or file.
//
// VELT_Load registers the module with the kernel. The host may call it once
// after loading the module; the entries work without it, since the kernel
// layer needs nothing from the registration (the POSIX kernel only notes the
// address).
//
// fltInfo describes a file that the host has opened itself, through
// KernelOpenFile(path, KernelOpenReadOnly, 0): it rewinds the file, scans it
// and fills `info` (formatId, width, height, depth, imageBytes,
// compressionName, resolutions). The file stays open and its position is left
// after the scan; the host closes it with KernelCloseFile. Any file that is
// not WPG version 1 with a bitmap gives ResultBadFormat, and `info` is then
// untouched. fltInfo reports any depth the file states, also one that fltLoad
// refuses.
//
// fltLoad opens the file itself, by `path`, and decodes its first bitmap. The
// host sets before the call:
//   - bitmap->depth: 1, 4, 8, 16, 24 or 32, else ResultBadBitsPerPixel (a
//     depth left unset is the first surprise of most new hosts). It does not
//     change the rows: they arrive in the file's own packing.
//   - bitmap->width and bitmap->height: the row buffer is sized for the wider
//     of the bitmap and the file, and RowFlagLastRow marks row height - 1.
//     The values fltInfo reported are the natural choice.
//   - readBufferSize: the bytes read from the file at a time, above 0 (0
//     gives ResultNoMemory). 64 KiB is a good size; any size decodes alike.
//   - rowCallback, and callbackContext and userValue, which come back to it.
// The load writes bitmap->colorCount, rowOrder (RowOrderTopFirst), the word
// at 0x34 (0) and the resolutions, and hands the colour map to
// KernelSetBitmapPalette, which stores it in hostPalette as blue, green, red,
// 0. A file without a colour map gives colorCount 0 and no palette call: the
// host then shows the common defaults, WpgDefaultPalette(depth, &count) of
// wpg_default_palettes.h (black and white, 16 or 256 colours, red-green-blue),
// the table the wpg tool uses too. Entries below colorCount that no colour map
// of the file names are black.
// rowCallback then gets every row of the file, top row first, once each
// (rowIndex 0, 1, ...; rowCount always 1), with flags RowFlagsBase, plus
// RowFlagFirstRow on row 0 and RowFlagLastRow on row bitmap->height - 1. A
// row is packed as in the file: 8-bit rows one byte a pixel; 4-bit rows two
// pixels a byte, the left one in the high nibble; 1-bit rows eight pixels a
// byte, the left one in the most significant bit. A row has (width + 7) / 8,
// (width + 1) / 2 or width bytes; rows are not padded. rowData is the
// loader's buffer and holds the row only during the call: copy what you keep,
// and leave the bytes as they are, since a repeated row is delivered again
// from the same buffer. A callback result other than 1 ends the load and is
// returned unchanged (pick values of your own, above 1, to tell them from the
// module's codes). A file that ends before its last row delivers the rows it
// holds completely, then returns ResultBadFormat; it never replays stale bytes
// as rows.
//
// fltSave writes a new file at `path` from the host's rows. `depth` (1, 4 or
// 8) is the depth to write; `bitmap` is the source, of which only height (the
// rows fetched) and rowOrder (RowOrderBottomFirst fetches the last row first)
// are read. prepare is called once, before the file is created, and hands back
// a work bitmap (width, height = the source's, depth = `depth`, rowBytes at
// least the packed row length, colorCount, resolutions), a row buffer of
// rowSlots (2) rows of rowBytes each, and a PaletteBlock (colorCount entries,
// or 256 for depth 8; a 1-bit file always has 2). fetchRow then fills one
// slot per row, packed as fltLoad delivers rows. A prepare result below 1, or
// a fetchRow result other than 1, ends the save and is returned unchanged.
// release is called exactly once on every way out after prepare, even when
// prepare failed. A work bitmap the file cannot hold is refused with
// ResultBadFormat after prepare and before the file is created: a width or
// height outside 0 to 65,535, a depth other than `depth`, more colours than
// the depth holds (2 for 1 bit, 16 for 4 bits), a white-first 1-bit image
// whose colorCount is not 2, a rowBytes below the packed row length, or a
// negative source height. A write that takes fewer bytes than asked ends the
// save with the kernel's KernelWriteErrorStatus(ResultWriteFailed), returned
// unchanged. The module never removes a file it could not finish.
//
// A host that brings its own kernel provides the eleven operations of
// kernel_services.h, with the same names and C linkage, in a library with the
// kernel's soname, libQmkrnu.so.20, that the module's loader finds before
// ours. The filter's own tests link the module's code against a recording
// kernel in the same way.
//
// On 32-bit Windows. Qmfwpgu.dll's export table has ordinal base 1 and four
// names: 1 fltInfo, 2 fltLoad, 3 fltSave, 4 _VELT_Load@0. The calling
// conventions below hold for every compiler: the three entries, the four
// callbacks and the eleven kernel operations are cdecl (the caller pops the
// arguments, hence the undecorated export names), so a host's callbacks must
// be cdecl too; the load hook is stdcall, which its decorated name records
// (@0: no argument bytes). The module imports the kernel's operations from
// Qmkrnu.dll by ordinal only: 135 KernelAllocate, 137 KernelFree,
// 155 KernelCloseKind3, 183 KernelCloseFile, 184 KernelOpenFile,
// 185 KernelReadFile, 187 KernelSeekFile, 188 KernelWriteFile,
// 216 KernelSetBitmapPalette, 348 KernelWriteErrorStatus,
// 1402 KernelRegisterModule; our Qmkrnu.dll exports them under those ordinals
// and no names. Its files are the C run-time's wide low-level files (_wopen,
// _read, _write, _lseeki64, _close), always in binary mode, so paths are
// UTF-16 as given, read through the same read window as on POSIX. The
// module's DllMain returns TRUE for every notification and does nothing else.
// A host loads the module in four steps:
//   1. LoadLibraryExW(L"...\\Qmfwpgu.dll", NULL, LOAD_WITH_ALTERED_SEARCH_PATH),
//      so that Windows finds the Qmkrnu.dll that lies beside the module; a
//      process that has its own Qmkrnu.dll loaded already can use plain
//      LoadLibraryW, and the module binds to that one.
//   2. GetProcAddress by name ("fltInfo", "fltLoad", "fltSave",
//      "_VELT_Load@0") or by ordinal (MAKEINTRESOURCEA(1) to (4)): both give
//      the same addresses. A MinGW program may also link the three entries
//      through the import library the build makes; the load hook it finds by
//      name, since the export's own underscore is not the C name's decoration.
//   3. Optionally call _VELT_Load@0, which returns KernelRegisterModule's
//      result for the address of the module's entry (our kernel: 1 for an
//      address inside a loaded module, 0 for any other).
//   4. Call the entries with the records below, whose 32-bit offsets are
//      checked at compile time in that build.
//
// Exceptions. On Windows a C++ exception thrown by a host callback does not
// pass through the module: Debian's i686 MinGW unwinds with DWARF-2 tables,
// and a DLL that links libgcc statically has an unwinder of its own, so such
// a throw ends in std::terminate (it would pass only if host and module
// shared libgcc_s_dw2-1.dll and libstdc++-6.dll, which would tie the module
// to one compiler's run-time). A host stops a load or a save through its
// callback's result instead, which the module returns after closing its file
// and freeing its buffers. On Linux host and module share the system's
// libgcc_s and libstdc++, so an exception passes through, and the module's
// scope guards release its file and buffers on the way. The filter's tests
// check both, the throw with the filter linked into the test program, on
// Linux and under Wine.
#ifndef WPG_FILTER_RECORDS_H
#define WPG_FILTER_RECORDS_H

#include <stddef.h>
#include <stdint.h>

// Calling conventions, the same on every build: the entries, the callbacks and
// the kernel operations are cdecl, the load hook is stdcall (its Win32 export
// name _VELT_Load@0 says so). x86-64 has one convention, so they are empty there.
// On Win32 the module's .def file alone names its exports: a dllexport would
// add an undecorated VELT_Load@0 beside them.
#if defined(_WIN32)
#define QM_CDECL __cdecl
#define QM_STDCALL __stdcall
#define QM_FILTER_EXPORT
#elif defined(__i386__)
#define QM_CDECL __attribute__((cdecl))
#define QM_STDCALL __attribute__((stdcall))
#define QM_FILTER_EXPORT __attribute__((visibility("default")))
#else
#define QM_CDECL
#define QM_STDCALL
#define QM_FILTER_EXPORT __attribute__((visibility("default")))
#endif

// Layout checks that C11 and C++11 both run.
#if defined(__cplusplus)
#define QM_LAYOUT_CHECK(condition) static_assert(condition, #condition)
#else
#define QM_LAYOUT_CHECK(condition) _Static_assert(condition, #condition)
#endif

// One UTF-16 code unit of the text that crosses the boundary: char16_t in C++,
// and the 16-bit unsigned integer it is carried in for C.
#if defined(__cplusplus)
typedef char16_t KernelChar16;
#else
typedef uint16_t KernelChar16;
#endif
QM_LAYOUT_CHECK(sizeof(KernelChar16) == 2);

// The kernel's file handle; -1 means no file.
typedef int32_t KernelFile;
#define NoKernelFile (-1)

// A value the host hands the filter only to have it handed back to a callback.
typedef uintptr_t HostValue;
typedef uintptr_t SaveCookie;

// Result codes. 1 is success; 0 and every negative value are failures. The
// entries also pass on host callback values and kernel statuses unchanged.
#define ResultOk 1
// A row's codes run past its length (any row but the last).
#define ResultRowOverrun 0
// An allocation failed, or a row buffer would not fit 32 bits.
#define ResultNoMemory (-1)
// A write took fewer bytes than asked (passed through the kernel's
// write-error status).
#define ResultWriteFailed (-5)
#define ResultReadFailed (-7)  // never leaves the filter
// Not a WPG version 1 file, no bitmap, a depth other than 1, 4 or 8, a file
// that ends too soon, or a work bitmap the file cannot hold.
#define ResultBadFormat (-9)
// The file to load could not be opened.
#define ResultOpenFailed (-10)
// The file to save could not be created.
#define ResultCreateFailed (-14)
// A host bitmap depth or a requested save depth the filter does not handle.
#define ResultBadBitsPerPixel (-27)

#define FormatIdWpg 54

// Flags handed to LoadRowCallback: bits 0 and 1 are always set.
#define RowFlagsBase 3
#define RowFlagFirstRow 4
#define RowFlagLastRow 8

// rowOrder values of a BitmapDescriptor.
#define RowOrderTopFirst 1
#define RowOrderBottomFirst 4

// The host's file-information record, filled by fltInfo.
typedef struct FileInfoRecord {
    uint8_t hostReserved000[0x004];
    int32_t formatId;                 // 0x004
    uint8_t hostReserved008[0x408 - 0x008];
    int32_t width;                    // 0x408
    int32_t height;                   // 0x40C
    int32_t depth;                    // 0x410
    uint8_t hostReserved414[0x41C - 0x414];
    uint32_t imageBytesLow;           // 0x41C: bytes in memory, rows padded to 4 bytes
    uint32_t imageBytesHigh;          // 0x420
    KernelChar16 compressionName[20];     // 0x424
    uint8_t hostReserved44C[0x45C - 0x44C];
    int32_t xResolution;              // 0x45C
    int32_t yResolution;              // 0x460
} FileInfoRecord;

#define BitmapPaletteEntries 256
#define PaletteEntryBytes 4  // blue, green, red, unused

// The host's bitmap record. A load fills the fields before the host-owned
// tail; a save reads them from the source and the work bitmap.
typedef struct BitmapDescriptor {
    uint8_t hostReserved00[0x0C];
    int32_t width;                    // 0x0C
    int32_t height;                   // 0x10
    int32_t depth;                    // 0x14
    int32_t rowBytes;                 // 0x18
    uint8_t hostReserved1C[0x28 - 0x1C];
    int32_t colorCount;               // 0x28
    uint8_t hostReserved2C[0x30 - 0x2C];
    int32_t rowOrder;                 // 0x30
    int32_t word34;                   // 0x34: the host's; a load writes 0
    uint8_t hostReserved38[0x48 - 0x38];
    int32_t xResolution;              // 0x48
    int32_t yResolution;              // 0x4C
    // Host-owned from here on: where KernelSetBitmapPalette keeps the colours.
    int32_t hostPaletteCount;                                          // 0x50
    uint8_t hostPalette[BitmapPaletteEntries * PaletteEntryBytes];     // 0x54, B,G,R,0
} BitmapDescriptor;

// The palette handed back by a save's prepare callback: entry i at 8 + 4i.
typedef struct PaletteBlock {
    uint8_t hostReserved[8];
    uint8_t entries[BitmapPaletteEntries][PaletteEntryBytes];  // blue, green, red, unused
} PaletteBlock;

#if defined(__cplusplus)
extern "C" {
#endif

typedef int32_t(QM_CDECL* LoadRowCallback)(HostValue callbackContext, BitmapDescriptor* bitmap,
                                           uint8_t* rowData, int32_t flags, int32_t rowIndex,
                                           int32_t rowCount, HostValue userValue);

typedef int32_t(QM_CDECL* SavePrepareCallback)(BitmapDescriptor* sourceBitmap,
                                               BitmapDescriptor** workBitmap, int32_t depth,
                                               SaveCookie* cookie, uint8_t** rowBuffer,
                                               int32_t rowSlots, HostValue hostArg1,
                                               HostValue hostArg2, PaletteBlock** palette);

typedef int32_t(QM_CDECL* SaveRowCallback)(BitmapDescriptor* sourceBitmap,
                                           BitmapDescriptor* workBitmap, uint8_t* rowData,
                                           int32_t rowIndex, int32_t rowCount, SaveCookie cookie,
                                           HostValue hostArg1, HostValue hostArg2,
                                           PaletteBlock* palette);

typedef int32_t(QM_CDECL* SaveReleaseCallback)(BitmapDescriptor* sourceBitmap,
                                               BitmapDescriptor** workBitmap, SaveCookie* cookie,
                                               uint8_t** rowBuffer, PaletteBlock** palette);

#if defined(__cplusplus)
}  // extern "C"
#endif

typedef struct FilterInfoRequest {
    uint8_t hostReserved00[0x08];
    KernelFile file;                  // 0x08: opened by the host; rewound and scanned
    FileInfoRecord* info;             // 0x0C
} FilterInfoRequest;

typedef struct FilterLoadRequest {
    const KernelChar16* path;         // 0x00
    BitmapDescriptor* bitmap;         // 0x04
    uint32_t hostReserved08;
    LoadRowCallback rowCallback;      // 0x0C
    HostValue userValue;              // 0x10
    uint32_t readBufferSize;          // 0x14
    uint8_t hostReserved18[0x38 - 0x18];
    HostValue callbackContext;        // 0x38
} FilterLoadRequest;

typedef struct FilterSaveRequest {
    const KernelChar16* path;         // 0x000
    BitmapDescriptor* bitmap;         // 0x004: the source bitmap
    int32_t depth;                    // 0x008: 1, 4 or 8
    uint32_t hostReserved00C;
    HostValue cookie;                 // 0x010: first value of the save's SaveCookie
    HostValue hostArg1;               // 0x014
    HostValue hostArg2;               // 0x018
    uint8_t hostReserved01C[0x35C - 0x01C];
    SavePrepareCallback prepare;      // 0x35C
    SaveReleaseCallback release;      // 0x360
    SaveRowCallback fetchRow;         // 0x364
} FilterSaveRequest;

QM_LAYOUT_CHECK(offsetof(FileInfoRecord, formatId) == 0x004);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, width) == 0x408);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, height) == 0x40C);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, depth) == 0x410);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, imageBytesLow) == 0x41C);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, imageBytesHigh) == 0x420);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, compressionName) == 0x424);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, xResolution) == 0x45C);
QM_LAYOUT_CHECK(offsetof(FileInfoRecord, yResolution) == 0x460);

QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, width) == 0x0C);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, height) == 0x10);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, depth) == 0x14);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, rowBytes) == 0x18);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, colorCount) == 0x28);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, rowOrder) == 0x30);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, word34) == 0x34);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, xResolution) == 0x48);
QM_LAYOUT_CHECK(offsetof(BitmapDescriptor, yResolution) == 0x4C);

QM_LAYOUT_CHECK(offsetof(PaletteBlock, entries) == 8);
QM_LAYOUT_CHECK(sizeof(PaletteBlock) == 8 + 4 * 256);

#if UINTPTR_MAX == 0xFFFFFFFFu
QM_LAYOUT_CHECK(offsetof(FilterInfoRequest, file) == 0x08);
QM_LAYOUT_CHECK(offsetof(FilterInfoRequest, info) == 0x0C);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, path) == 0x00);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, bitmap) == 0x04);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, rowCallback) == 0x0C);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, userValue) == 0x10);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, readBufferSize) == 0x14);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, callbackContext) == 0x38);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, path) == 0x000);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, bitmap) == 0x004);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, depth) == 0x008);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, cookie) == 0x010);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, hostArg1) == 0x014);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, hostArg2) == 0x018);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, prepare) == 0x35C);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, release) == 0x360);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, fetchRow) == 0x364);
#else
QM_LAYOUT_CHECK(offsetof(FilterInfoRequest, file) == 0x08);
QM_LAYOUT_CHECK(offsetof(FilterInfoRequest, info) == 0x10);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, path) == 0x00);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, bitmap) == 0x08);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, rowCallback) == 0x18);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, userValue) == 0x20);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, readBufferSize) == 0x28);
QM_LAYOUT_CHECK(offsetof(FilterLoadRequest, callbackContext) == 0x50);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, path) == 0x000);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, bitmap) == 0x008);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, depth) == 0x010);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, cookie) == 0x018);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, hostArg1) == 0x020);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, hostArg2) == 0x028);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, prepare) == 0x370);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, release) == 0x378);
QM_LAYOUT_CHECK(offsetof(FilterSaveRequest, fetchRow) == 0x380);
#endif

// The module's four exports.
#if defined(__cplusplus)
extern "C" {
#endif
QM_FILTER_EXPORT int32_t QM_CDECL fltInfo(FilterInfoRequest* request);
QM_FILTER_EXPORT int32_t QM_CDECL fltLoad(FilterLoadRequest* request);
QM_FILTER_EXPORT int32_t QM_CDECL fltSave(FilterSaveRequest* request);
// Exported as _VELT_Load@0 on Win32 (stdcall decoration); ELF carries the plain name.
QM_FILTER_EXPORT int32_t QM_STDCALL VELT_Load(void);
#if defined(__cplusplus)
}
#endif

#endif
