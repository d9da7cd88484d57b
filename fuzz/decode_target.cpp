// SPDX-License-Identifier: MIT
// fltLoad on arbitrary coded rows, beside the plain byte-at-a-time decoding
// of tests/support/reference_codec.h: every row delivered must be the plain
// decoding's, over the whole row buffer a host may read, with the same flags,
// and the load must end with the same result.
//
// Input: the parameters, then the coded rows, which run to the end of the
// file (the bitmap record's length covers them exactly).
//   byte 0, 1   readBufferSize: below 0x40 byte 0 itself, else a size up to 48 KiB
//   byte 2, 3   file width
//   byte 4, 5   file height, cut so that the rows compared stay within 4 MiB
//   byte 6      file depth: bits 0-1 pick 1, 4, 8, or with 3 the byte itself,
//               a depth no file may have
//   byte 7, 8   host bitmap width (signed 16 bits)
//   byte 9, 10  host bitmap height (signed 16 bits)
//   byte 11     host bitmap depth: 0 to 5 pick 1, 4, 8, 16, 24, 32; else the byte, signed
//   byte 12     bit 0: the host writes into every row it is handed
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "filter_records.h"
#include "fuzz_input.h"
#include "memory_kernel.h"
#include "reference_codec.h"
#include "wpg_format.h"

namespace {

constexpr char16_t InputPath[] = u"coded.wpg";
constexpr int64_t MaxBytesCompared = 4 << 20;  // bounds the work of one input

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "decode target: %s\n", what);
    std::abort();
}

struct Plan {
    reference::LoadSetup setup;
    bool hostWrites = false;
};

Plan readPlan(FuzzInput& in) {
    Plan plan;
    reference::LoadSetup& s = plan.setup;
    const uint8_t b0 = in.byte(), b1 = in.byte();
    s.readBufferSize = b0 < 0x40 ? b0 : ((uint32_t(b0 - 0x40) << 8) | b1) + 1;
    s.fileWidth = in.word();
    s.fileHeight = in.word();
    const uint8_t fileDepth = in.byte();
    static const int32_t fileDepths[] = {1, 4, 8};
    s.fileDepth = (fileDepth & 3) == 3 ? fileDepth : fileDepths[fileDepth & 3];
    s.bitmapWidth = static_cast<int16_t>(in.word());
    s.bitmapHeight = static_cast<int16_t>(in.word());
    static const int32_t bitmapDepths[] = {1, 4, 8, 16, 24, 32};
    const uint8_t bitmapDepth = in.byte();
    s.bitmapDepth = bitmapDepth < 6 ? bitmapDepths[bitmapDepth] : static_cast<int8_t>(bitmapDepth);
    plan.hostWrites = (in.byte() & 1) != 0;
    // The in-memory kernel's allocations are zero-filled.
    s.freshByte = 0;
    const int64_t rowBuffer = int64_t{std::max(s.bitmapWidth, s.fileWidth)} * 4 + 16;
    s.fileHeight = static_cast<int32_t>(std::min<int64_t>(s.fileHeight, std::max<int64_t>(1, MaxBytesCompared / rowBuffer)));
    return plan;
}

// A version 1 file whose first record is the bitmap, its length covering the
// codes exactly.
std::vector<uint8_t> fileOf(const reference::LoadSetup& s, const uint8_t* codes, size_t size) {
    std::vector<uint8_t> file(wpg::FileHeaderSize + 6 + wpg::BitmapHeaderBytes);
    std::memcpy(file.data(), wpg::FileIdentifier, 4);
    wpg::writeLe32(&file[4], wpg::FileHeaderSize);
    file[8] = wpg::ProductType;
    file[9] = wpg::FileType;
    file[wpg::MajorVersionOffset] = wpg::MajorVersion;
    uint8_t* record = &file[wpg::FileHeaderSize];
    const uint32_t length = static_cast<uint32_t>(wpg::BitmapHeaderBytes + size);
    record[0] = wpg::WpgRecordBitmap1;
    record[1] = wpg::LengthEscape;
    wpg::writeLe16(record + 2, wpg::LongLengthFlag | (length >> 16));
    wpg::writeLe16(record + 4, length & 0xFFFF);
    // The bitmap's header: width, height, depth, resolutions.
    wpg::writeLe16(record + 6, static_cast<uint32_t>(s.fileWidth));
    wpg::writeLe16(record + 8, static_cast<uint32_t>(s.fileHeight));
    wpg::writeLe16(record + 10, static_cast<uint32_t>(s.fileDepth));
    wpg::writeLe16(record + 12, 300);
    wpg::writeLe16(record + 14, 300);
    file.insert(file.end(), codes, codes + size);
    return file;
}

// What a host may do to the row buffer in its callback: the next rows start
// from the buffer as it left it.
void hostWrites(uint8_t* row, size_t size, int32_t rowIndex) {
    row[(static_cast<size_t>(rowIndex) * 131) % size] ^= 0x5A;
    row[size - 1 - static_cast<size_t>(rowIndex) % size] = static_cast<uint8_t>(rowIndex);
}

struct Comparison {
    reference::Load& plain;
    bool hostWrites;
};

int32_t onRow(HostValue context, BitmapDescriptor*, uint8_t* row, int32_t flags, int32_t rowIndex,
              int32_t rowCount, HostValue) {
    Comparison& c = *reinterpret_cast<Comparison*>(context);
    if (!c.plain.nextRow()) {
        std::fprintf(stderr, "row %d delivered; the plain decoding ends with %d\n", rowIndex, c.plain.result());
        fail("a row more than the plain decoding has");
    }
    if (rowIndex != c.plain.rowIndex() || rowCount != 1 || flags != c.plain.flags()) {
        std::fprintf(stderr, "row %d (count %d) with flags %d, the plain decoding's row %d with flags %d\n",
                     rowIndex, rowCount, flags, c.plain.rowIndex(), c.plain.flags());
        fail("row index or flags differ");
    }
    const size_t size = c.plain.bufferSize();
    const uint8_t* expected = c.plain.buffer();
    if (std::memcmp(row, expected, size) != 0) {
        size_t at = 0;
        while (row[at] == expected[at]) ++at;
        std::fprintf(stderr, "row %d, byte %zu of a row buffer of %zu (row length %d): %02x, plain %02x\n",
                     rowIndex, at, size, c.plain.fileRowBytes(), row[at], expected[at]);
        fail("row differs from the plain decoding");
    }
    if (c.hostWrites) {
        hostWrites(row, size, rowIndex);
        hostWrites(c.plain.buffer(), size, rowIndex);
    }
    return ResultOk;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memorykernel::reset();
    FuzzInput in(data, size);
    const Plan plan = readPlan(in);
    const uint8_t* codes = in.rest();
    const size_t codeBytes = in.restSize();
    memorykernel::file(InputPath) = fileOf(plan.setup, codes, codeBytes);

    reference::Load plain(plan.setup, codes, codeBytes);
    Comparison comparison{plain, plan.hostWrites};
    BitmapDescriptor bitmap{};
    bitmap.width = plan.setup.bitmapWidth;
    bitmap.height = plan.setup.bitmapHeight;
    bitmap.depth = plan.setup.bitmapDepth;
    FilterLoadRequest request{};
    request.path = InputPath;
    request.bitmap = &bitmap;
    request.rowCallback = onRow;
    request.readBufferSize = plan.setup.readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&comparison);
    const int32_t result = fltLoad(&request);
    memorykernel::checkNothingHeld("fltLoad");
    if (plain.nextRow()) {
        std::fprintf(stderr, "fltLoad ends with %d before row %d\n", result, plain.rowIndex());
        fail("fewer rows than the plain decoding has");
    }
    if (result != plain.result()) {
        std::fprintf(stderr, "fltLoad ends with %d, the plain decoding with %d\n", result, plain.result());
        fail("results differ");
    }
    return 0;
}
