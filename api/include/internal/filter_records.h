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
#ifndef WPG_FILTER_RECORDS_H
#define WPG_FILTER_RECORDS_H

#include <cstddef>
#include <cstdint>

#if defined(_WIN32)
#define QM_FILTER_EXPORT __declspec(dllexport)
#define QM_STDCALL __stdcall
#else
#define QM_FILTER_EXPORT __attribute__((visibility("default")))
#define QM_STDCALL
#endif

// The kernel's file handle; -1 means no file.
typedef int32_t KernelFile;
constexpr KernelFile NoKernelFile = -1;

// A value the host hands the filter only to have it handed back to a callback.
typedef uintptr_t HostValue;
typedef uintptr_t SaveCookie;

// Result codes. 1 is success; 0 and every negative value are failures. The
// entries also pass on host callback values and kernel statuses unchanged.
constexpr int32_t ResultOk = 1;
constexpr int32_t ResultRowOverrun = 0;
constexpr int32_t ResultNoMemory = -1;
constexpr int32_t ResultWriteFailed = -5;
constexpr int32_t ResultReadFailed = -7;  // never leaves the filter
constexpr int32_t ResultBadFormat = -9;
constexpr int32_t ResultOpenFailed = -10;
constexpr int32_t ResultCreateFailed = -14;
constexpr int32_t ResultBadBitsPerPixel = -27;

constexpr int32_t FormatIdWpg = 54;

// Flags handed to LoadRowCallback: bits 0 and 1 are always set.
constexpr int32_t RowFlagsBase = 3;
constexpr int32_t RowFlagFirstRow = 4;
constexpr int32_t RowFlagLastRow = 8;

// rowOrder values of a BitmapDescriptor.
constexpr int32_t RowOrderTopFirst = 1;
constexpr int32_t RowOrderBottomFirst = 4;

// The host's file-information record, filled by fltInfo.
struct FileInfoRecord {
    uint8_t hostReserved000[0x004];
    int32_t formatId;                 // 0x004
    uint8_t hostReserved008[0x408 - 0x008];
    int32_t width;                    // 0x408
    int32_t height;                   // 0x40C
    int32_t depth;                    // 0x410
    uint8_t hostReserved414[0x41C - 0x414];
    uint32_t imageBytesLow;           // 0x41C: bytes in memory, rows padded to 4 bytes
    uint32_t imageBytesHigh;          // 0x420
    char16_t compressionName[20];     // 0x424
    uint8_t hostReserved44C[0x45C - 0x44C];
    int32_t xResolution;              // 0x45C
    int32_t yResolution;              // 0x460
};

constexpr int BitmapPaletteEntries = 256;
constexpr int PaletteEntryBytes = 4;  // blue, green, red, unused

// The host's bitmap record. A load fills the fields before the host-owned
// tail; a save reads them from the source and the work bitmap.
struct BitmapDescriptor {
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
};

// The palette handed back by a save's prepare callback: entry i at 8 + 4i.
struct PaletteBlock {
    uint8_t hostReserved[8];
    uint8_t entries[BitmapPaletteEntries][PaletteEntryBytes];  // blue, green, red, unused
};

#if defined(_WIN32)
#define QM_CALLBACK __cdecl
#else
#define QM_CALLBACK
#endif

extern "C" {

typedef int32_t(QM_CALLBACK* LoadRowCallback)(HostValue callbackContext, BitmapDescriptor* bitmap,
                                              uint8_t* rowData, int32_t flags, int32_t rowIndex,
                                              int32_t rowCount, HostValue userValue);

typedef int32_t(QM_CALLBACK* SavePrepareCallback)(BitmapDescriptor* sourceBitmap,
                                                  BitmapDescriptor** workBitmap, int32_t depth,
                                                  SaveCookie* cookie, uint8_t** rowBuffer,
                                                  int32_t rowSlots, HostValue hostArg1,
                                                  HostValue hostArg2, PaletteBlock** palette);

typedef int32_t(QM_CALLBACK* SaveRowCallback)(BitmapDescriptor* sourceBitmap,
                                              BitmapDescriptor* workBitmap, uint8_t* rowData,
                                              int32_t rowIndex, int32_t rowCount, SaveCookie cookie,
                                              HostValue hostArg1, HostValue hostArg2,
                                              PaletteBlock* palette);

typedef int32_t(QM_CALLBACK* SaveReleaseCallback)(BitmapDescriptor* sourceBitmap,
                                                  BitmapDescriptor** workBitmap, SaveCookie* cookie,
                                                  uint8_t** rowBuffer, PaletteBlock** palette);

}  // extern "C"

struct FilterInfoRequest {
    uint8_t hostReserved00[0x08];
    KernelFile file;                  // 0x08: opened by the host; rewound and scanned
    FileInfoRecord* info;             // 0x0C
};

struct FilterLoadRequest {
    const char16_t* path;             // 0x00
    BitmapDescriptor* bitmap;         // 0x04
    uint32_t hostReserved08;
    LoadRowCallback rowCallback;      // 0x0C
    HostValue userValue;              // 0x10
    uint32_t readBufferSize;          // 0x14
    uint8_t hostReserved18[0x38 - 0x18];
    HostValue callbackContext;        // 0x38
};

struct FilterSaveRequest {
    const char16_t* path;             // 0x000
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
};

static_assert(offsetof(FileInfoRecord, formatId) == 0x004);
static_assert(offsetof(FileInfoRecord, width) == 0x408);
static_assert(offsetof(FileInfoRecord, height) == 0x40C);
static_assert(offsetof(FileInfoRecord, depth) == 0x410);
static_assert(offsetof(FileInfoRecord, imageBytesLow) == 0x41C);
static_assert(offsetof(FileInfoRecord, imageBytesHigh) == 0x420);
static_assert(offsetof(FileInfoRecord, compressionName) == 0x424);
static_assert(offsetof(FileInfoRecord, xResolution) == 0x45C);
static_assert(offsetof(FileInfoRecord, yResolution) == 0x460);

static_assert(offsetof(BitmapDescriptor, width) == 0x0C);
static_assert(offsetof(BitmapDescriptor, height) == 0x10);
static_assert(offsetof(BitmapDescriptor, depth) == 0x14);
static_assert(offsetof(BitmapDescriptor, rowBytes) == 0x18);
static_assert(offsetof(BitmapDescriptor, colorCount) == 0x28);
static_assert(offsetof(BitmapDescriptor, rowOrder) == 0x30);
static_assert(offsetof(BitmapDescriptor, word34) == 0x34);
static_assert(offsetof(BitmapDescriptor, xResolution) == 0x48);
static_assert(offsetof(BitmapDescriptor, yResolution) == 0x4C);

static_assert(offsetof(PaletteBlock, entries) == 8);
static_assert(sizeof(PaletteBlock) == 8 + 4 * 256);

#if UINTPTR_MAX == 0xFFFFFFFFu
static_assert(offsetof(FilterInfoRequest, file) == 0x08);
static_assert(offsetof(FilterInfoRequest, info) == 0x0C);
static_assert(offsetof(FilterLoadRequest, path) == 0x00);
static_assert(offsetof(FilterLoadRequest, bitmap) == 0x04);
static_assert(offsetof(FilterLoadRequest, rowCallback) == 0x0C);
static_assert(offsetof(FilterLoadRequest, userValue) == 0x10);
static_assert(offsetof(FilterLoadRequest, readBufferSize) == 0x14);
static_assert(offsetof(FilterLoadRequest, callbackContext) == 0x38);
static_assert(offsetof(FilterSaveRequest, path) == 0x000);
static_assert(offsetof(FilterSaveRequest, bitmap) == 0x004);
static_assert(offsetof(FilterSaveRequest, depth) == 0x008);
static_assert(offsetof(FilterSaveRequest, cookie) == 0x010);
static_assert(offsetof(FilterSaveRequest, hostArg1) == 0x014);
static_assert(offsetof(FilterSaveRequest, hostArg2) == 0x018);
static_assert(offsetof(FilterSaveRequest, prepare) == 0x35C);
static_assert(offsetof(FilterSaveRequest, release) == 0x360);
static_assert(offsetof(FilterSaveRequest, fetchRow) == 0x364);
#else
static_assert(offsetof(FilterInfoRequest, file) == 0x08);
static_assert(offsetof(FilterInfoRequest, info) == 0x10);
static_assert(offsetof(FilterLoadRequest, path) == 0x00);
static_assert(offsetof(FilterLoadRequest, bitmap) == 0x08);
static_assert(offsetof(FilterLoadRequest, rowCallback) == 0x18);
static_assert(offsetof(FilterLoadRequest, userValue) == 0x20);
static_assert(offsetof(FilterLoadRequest, readBufferSize) == 0x28);
static_assert(offsetof(FilterLoadRequest, callbackContext) == 0x50);
static_assert(offsetof(FilterSaveRequest, path) == 0x000);
static_assert(offsetof(FilterSaveRequest, bitmap) == 0x008);
static_assert(offsetof(FilterSaveRequest, depth) == 0x010);
static_assert(offsetof(FilterSaveRequest, cookie) == 0x018);
static_assert(offsetof(FilterSaveRequest, hostArg1) == 0x020);
static_assert(offsetof(FilterSaveRequest, hostArg2) == 0x028);
static_assert(offsetof(FilterSaveRequest, prepare) == 0x370);
static_assert(offsetof(FilterSaveRequest, release) == 0x378);
static_assert(offsetof(FilterSaveRequest, fetchRow) == 0x380);
#endif

// The module's four exports.
extern "C" {
QM_FILTER_EXPORT int32_t fltInfo(FilterInfoRequest* request);
QM_FILTER_EXPORT int32_t fltLoad(FilterLoadRequest* request);
QM_FILTER_EXPORT int32_t fltSave(FilterSaveRequest* request);
// Exported as _VELT_Load@0 on Win32 (stdcall decoration); ELF carries the plain name.
QM_FILTER_EXPORT int32_t QM_STDCALL VELT_Load(void);
}

#endif
