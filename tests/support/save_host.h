// SPDX-License-Identifier: MIT
// A host for saves in tests: owns the source and work bitmaps, the two-slot
// row buffer and the palette that prepare hands out, serves rows from memory,
// and notes its callbacks in the recording kernel's log ("prepare 1",
// "fetch 0 slot 8", "release"), so that a test sees one sequence of host and
// kernel calls.
#ifndef WPG_TEST_SAVE_HOST_H
#define WPG_TEST_SAVE_HOST_H

#include <cstdint>
#include <string>
#include <vector>

#include "filter_records.h"
#include "recording_kernel.h"

namespace savehost {

using Bytes = std::vector<uint8_t>;

class SaveHost {
public:
    explicit SaveHost(testkernel::RecordingKernel& kernel) : kernel_(kernel) {}
    SaveHost(const SaveHost&) = delete;
    SaveHost& operator=(const SaveHost&) = delete;

    // Sets up source and work bitmaps alike for an image of these rows (by row
    // index, each packed at depth), resolutions 300 and rowBytes = the packed
    // row plus slotPadding. Tests may change any field afterwards.
    void setImage(int32_t depth, int32_t width, std::vector<Bytes> rows, int32_t slotPadding = 0);
    // Palette entry i as red, green, blue (stored blue, green, red, 0x5A).
    void setColor(int i, uint8_t red, uint8_t green, uint8_t blue);

    // Runs fltSave on path with the request's depth (default: the work
    // bitmap's).
    int32_t save(const std::string& path = "image.wpg", int32_t depth = 0);

    BitmapDescriptor source{};
    BitmapDescriptor work{};
    PaletteBlock palette{};
    std::vector<Bytes> rows;

    // What prepare does.
    int32_t prepareResult = ResultOk;
    bool handNoWork = false;
    bool handNoRowBuffer = false;
    bool handNoPalette = false;
    // What fetchRow does at its n-th call (from 0).
    int failFetchAt = -1;
    int32_t failFetchValue = 0;
    int throwFetchAt = -1;

    // What the callbacks saw.
    int prepares = 0;
    int fetches = 0;
    int releases = 0;
    int32_t preparedDepth = 0;
    std::vector<int32_t> fetchedRows;
    std::vector<int32_t> fetchedSlots;  // offset of rowData in the row buffer
    int argumentFaults = 0;             // callbacks that got arguments other than expected
    bool bufferLiveAtRelease = false;   // a kernel allocation was still live when release ran
    bool fileOpenAtRelease = false;

private:
    static int32_t prepareCallback(BitmapDescriptor* sourceBitmap, BitmapDescriptor** workBitmap,
                                   int32_t depth, SaveCookie* cookie, uint8_t** rowBuffer,
                                   int32_t rowSlots, HostValue hostArg1, HostValue hostArg2,
                                   PaletteBlock** palette);
    static int32_t fetchCallback(BitmapDescriptor* sourceBitmap, BitmapDescriptor* workBitmap,
                                 uint8_t* rowData, int32_t rowIndex, int32_t rowCount,
                                 SaveCookie cookie, HostValue hostArg1, HostValue hostArg2,
                                 PaletteBlock* palette);
    static int32_t releaseCallback(BitmapDescriptor* sourceBitmap, BitmapDescriptor** workBitmap,
                                   SaveCookie* cookie, uint8_t** rowBuffer,
                                   PaletteBlock** palette);

    testkernel::RecordingKernel& kernel_;
    std::vector<uint8_t> rowBuffer_;
    SaveCookie cookieHandedBack_ = 0;
};

}  // namespace savehost

#endif
