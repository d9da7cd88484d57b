// SPDX-License-Identifier: MIT
// fltInfo and fltLoad on arbitrary bytes, with any readBufferSize and any host
// bitmap. Whatever the bytes, the result is a code, the rows come in order and
// within the file's height, the row buffer holds what the host may read, and
// nothing stays open or allocated, also when the row callback throws.
//
// Input: an input that begins like a WPG file is the file itself, loaded the
// way a host does after fltInfo. Any other input begins with the parameters:
//   byte 0, 1  readBufferSize: below 0x40 byte 0 itself, else a size up to 48 KiB
//   byte 2, 3  host bitmap width (signed 16 bits)
//   byte 4, 5  host bitmap height (signed 16 bits)
//   byte 6     host bitmap depth: 0 to 5 pick 1, 4, 8, 16, 24, 32; else the byte, signed
//   byte 7     row at which the callback stops (0: never); bit 7 makes it throw
// and the file follows.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <stdexcept>

#include "filter_records.h"
#include "fuzz_input.h"
#include "memory_kernel.h"
#include "wpg_format.h"

namespace {

constexpr char16_t InputPath[] = u"input.wpg";

struct LoadParams {
    uint32_t readBufferSize;
    int32_t width, height, depth;
    int32_t stopAtRow;  // 0: never
    bool throwAtStop;
};

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "load target: %s\n", what);
    std::abort();
}

bool looksLikeWpg(const uint8_t* data, size_t size) {
    return size >= 4 && std::memcmp(data, wpg::FileIdentifier, 4) == 0;
}

LoadParams readParams(FuzzInput& in) {
    LoadParams p{};
    uint8_t b0 = in.byte(), b1 = in.byte();
    p.readBufferSize = b0 < 0x40 ? b0 : ((uint32_t(b0 - 0x40) << 8) | b1) + 1;
    p.width = static_cast<int16_t>(in.word());
    p.height = static_cast<int16_t>(in.word());
    static const int32_t depths[] = {1, 4, 8, 16, 24, 32};
    uint8_t d = in.byte();
    p.depth = d < 6 ? depths[d] : static_cast<int8_t>(d);
    uint8_t stop = in.byte();
    p.stopAtRow = stop & 0x7F;
    p.throwAtStop = (stop & 0x80) != 0;
    return p;
}

struct RowCheck {
    LoadParams params;
    int32_t fileRowBytes;  // what the row holds, by the file's header
    int32_t fileHeight;
    int32_t rows = 0;
    uint32_t checksum = 0;
};

struct StopLoad : std::runtime_error {
    StopLoad() : std::runtime_error("host stops the load") {}
};

int32_t onRow(HostValue context, BitmapDescriptor* bitmap, uint8_t* row, int32_t flags,
              int32_t rowIndex, int32_t rowCount, HostValue /*userValue*/) {
    RowCheck& c = *reinterpret_cast<RowCheck*>(context);
    if (rowIndex != c.rows || rowCount != 1) fail("rows out of order");
    if (rowIndex >= c.fileHeight) fail("more rows than the file's height");
    if ((flags & RowFlagsBase) != RowFlagsBase) fail("row flags without their base bits");
    ++c.rows;
    // The host reads the file's row, and up to four bytes a pixel of its own
    // bitmap when it converts; every one of them must be in the buffer.
    int64_t reach = c.fileRowBytes;
    if (bitmap->width > 0) reach = std::max<int64_t>(reach, int64_t{bitmap->width} * 4);
    // The buffer is reused for every row, so one full pass covers its bounds.
    uint32_t sum = 0;
    if (rowIndex == 0) {
        for (int64_t i = 0; i < reach; ++i) sum = sum * 31 + row[i];
    } else if (reach > 0) {
        sum = row[0] + row[reach - 1];
    }
    c.checksum += sum;
    if (c.params.stopAtRow != 0 && c.rows == c.params.stopAtRow) {
        if (c.params.throwAtStop) throw StopLoad();
        return 7;
    }
    return ResultOk;
}

bool isLoadResult(int32_t result) {
    switch (result) {
        case ResultOk: case ResultRowOverrun: case ResultNoMemory: case ResultBadFormat:
        case ResultOpenFailed: case ResultBadBitsPerPixel: case 7:
            return true;
        default:
            return false;
    }
}

void runLoad(const LoadParams& params, const FileInfoRecord* info) {
    BitmapDescriptor bitmap{};
    bitmap.width = params.width;
    bitmap.height = params.height;
    bitmap.depth = params.depth;
    RowCheck check{params, info ? wpg::packedRowBytes(info->depth, info->width) : 0,
                   info ? info->height : 0x7FFFFFFF};
    FilterLoadRequest request{};
    request.path = InputPath;
    request.bitmap = &bitmap;
    request.rowCallback = onRow;
    request.readBufferSize = params.readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&check);
    int32_t result = 0;
    try {
        result = fltLoad(&request);
    } catch (const StopLoad&) {
        result = 7;
    }
    memorykernel::checkNothingHeld("fltLoad");
    if (!isLoadResult(result)) fail("fltLoad gave an unknown result");
    if (result == ResultOk && info == nullptr) fail("fltLoad took a file that fltInfo refused");
    if (result == ResultOk && check.rows != info->height) fail("fltLoad succeeded short of the height");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memorykernel::reset();
    FuzzInput in(data, size);
    const bool raw = looksLikeWpg(data, size);
    LoadParams params{};
    if (!raw) params = readParams(in);
    memorykernel::file(InputPath).assign(in.rest(), in.rest() + in.restSize());

    auto info = std::make_unique<FileInfoRecord>();
    FilterInfoRequest infoRequest{};
    infoRequest.file = memorykernel::hostOpen(InputPath);
    infoRequest.info = info.get();
    int32_t infoResult = fltInfo(&infoRequest);
    memorykernel::hostClose(infoRequest.file);
    memorykernel::checkNothingHeld("fltInfo");
    if (infoResult != ResultOk && infoResult != ResultBadFormat) fail("fltInfo gave an unknown result");
    const bool described = infoResult == ResultOk;
    if (described && (info->width < 0 || info->width > 0xFFFF || info->height < 0 ||
                      info->height > 0xFFFF)) {
        fail("fltInfo reported a size no file can hold");
    }

    if (raw) {
        // The host prepares the bitmap that fltInfo described, as a host does.
        params.readBufferSize = 1 + static_cast<uint32_t>(size % 4096);
        params.width = described ? info->width : 0;
        params.height = described ? info->height : 0;
        params.depth = described ? info->depth : 8;
    }
    runLoad(params, described ? info.get() : nullptr);
    return 0;
}
