// SPDX-License-Identifier: MIT
// Arbitrary rows through fltSave and back through fltLoad: the file written
// must load to exactly the rows fetched, in fetch order, with the same size,
// depth, resolutions and colours. A 1-bit image whose palette has white first
// is stored complemented with its two colours swapped, and loads that way.
//
// Input: parameters, then a row program.
//   byte 0     bits 0-1 depth (1, 4, 8, 8); bit 2 bottom-first rows; bit 3 a
//              white-first 1-bit palette; bits 4-7 slot padding
//   byte 1, 2  width, modulo 700
//   byte 3, 4  height, modulo 700 (repeat counts pass 255 and 510)
//   byte 5     colour count (cut to what the depth allows)
//   byte 6-9   x and y resolution
//   byte 10    readBufferSize for the load: 1 to 256, or 4096 for 0
//   byte 11    where a second load cuts the file: at n/256 of its length (0: no cut)
// then for each row one control byte: 0 repeats the previous row; 1 fills it
// with the next byte; 2 copies it from the bytes that follow; 3 is half a run
// and half copied. Rows beyond the input repeat.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "filter_records.h"
#include "fuzz_input.h"
#include "memory_kernel.h"
#include "memory_host.h"
#include "wpg_format.h"

namespace {

constexpr char16_t SavePath[] = u"saved.wpg";

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "round-trip target: %s\n", what);
    std::abort();
}

void fillRow(FuzzInput& in, uint8_t* row, const uint8_t* previous, size_t packed) {
    if (packed == 0) return;
    switch (in.byte() & 3) {
        case 0:
            if (previous != nullptr) std::memcpy(row, previous, packed);
            break;
        case 1:
            std::memset(row, in.byte(), packed);
            break;
        case 2:
            for (size_t i = 0; i < packed; ++i) row[i] = in.byte();
            break;
        default: {
            std::memset(row, in.byte(), packed / 2);
            for (size_t i = packed / 2; i < packed; ++i) row[i] = in.byte();
            break;
        }
    }
}

struct Plan {
    memoryhost::Image image;
    bool complemented = false;
    uint32_t readBufferSize = 4096;
    uint8_t cut = 0;
};

Plan readPlan(FuzzInput& in) {
    Plan plan;
    memoryhost::Image& image = plan.image;
    const uint8_t mode = in.byte();
    static const int32_t depths[] = {1, 4, 8, 8};
    image.depth = depths[mode & 3];
    image.rowOrder = (mode & 4) ? RowOrderBottomFirst : RowOrderTopFirst;
    image.slotPadding = mode >> 4;
    image.width = in.word() % 700;
    image.height = in.word() % 700;
    const uint8_t colors = in.byte();
    image.colorCount = image.depth == 1 ? colors % 3 : image.depth == 4 ? colors % 17 : colors;
    image.xResolution = in.word();
    image.yResolution = in.word();
    const uint8_t buffer = in.byte();
    plan.readBufferSize = buffer == 0 ? 4096 : buffer;
    plan.cut = in.byte();

    for (int i = 0; i < BitmapPaletteEntries; ++i) {
        for (int c = 0; c < 3; ++c) image.palette[i][c] = static_cast<uint8_t>(i * 7 + c * 85);
    }
    if (image.depth == 1 && (mode & 8)) {
        image.colorCount = 2;
        std::memset(image.palette[0], 255, 3);
        std::memset(image.palette[1], 0, 3);
        plan.complemented = true;
    }

    const size_t packed = static_cast<size_t>(wpg::packedRowBytes(image.depth, image.width));
    image.rows.assign(packed * image.height, 0);
    for (int32_t r = 0; r < image.height && packed > 0; ++r) {
        uint8_t* row = image.rows.data() + packed * r;
        fillRow(in, row, r > 0 ? row - packed : nullptr, packed);
    }
    return plan;
}

void checkColours(const Plan& plan, const memoryhost::LoadOutcome& loaded) {
    const memoryhost::Image& image = plan.image;
    const int32_t expected = image.depth == 8 ? 256 : image.colorCount;
    if (loaded.bitmap.colorCount != expected) fail("colour count differs");
    const memorykernel::InstalledPalette& palette = memorykernel::lastPalette();
    if (expected == 0) return;
    if (palette.count != expected) fail("installed palette has another size");
    for (int32_t i = 0; i < expected; ++i) {
        const int32_t source = plan.complemented ? 1 - i : i;
        if (std::memcmp(palette.entries[i], image.palette[source], 3) != 0) fail("colour differs");
    }
}

// The rows loaded must be the first of the rows saved; all of them unless
// the load was cut short.
void checkRows(const Plan& plan, const memoryhost::SaveOutcome& saved,
               const memoryhost::LoadOutcome& loaded, bool complete = true) {
    const memoryhost::Image& image = plan.image;
    const size_t packed = static_cast<size_t>(wpg::packedRowBytes(image.depth, image.width));
    if (saved.fetched.size() != static_cast<size_t>(image.height)) fail("rows fetched != height");
    if (complete ? loaded.rowCount != image.height : loaded.rowCount > image.height) {
        fail("rows loaded != height");
    }
    for (int32_t n = 0; n < loaded.rowCount; ++n) {
        const int32_t index = saved.fetched[n];
        const int32_t expected = image.rowOrder == RowOrderBottomFirst ? image.height - 1 - n : n;
        if (index != expected) fail("rows fetched out of the source's order");
        if (packed == 0) continue;
        const uint8_t* want = image.rows.data() + packed * index;
        const uint8_t* got = loaded.rows.data() + packed * n;
        for (size_t i = 0; i < packed; ++i) {
            const uint8_t w = plan.complemented ? want[i] ^ 0xFF : want[i];
            if (got[i] != w) {
                std::fprintf(stderr, "row %d byte %zu: saved %02x, loaded %02x\n", n, i, w, got[i]);
                fail("row differs after the round trip");
            }
        }
    }
}

// A file cut anywhere loads its complete rows and then fails with
// ResultBadFormat, or loads in full when only what follows the rows is gone.
void checkCutFile(const Plan& plan, const memoryhost::SaveOutcome& saved) {
    std::vector<uint8_t>& bytes = memorykernel::file(SavePath);
    bytes.resize(bytes.size() * plan.cut / 256);
    const memoryhost::LoadOutcome loaded = memoryhost::loadImage(SavePath, plan.readBufferSize);
    memorykernel::checkNothingHeld("fltLoad of a cut file");
    if (loaded.infoResult != ResultOk) {
        if (loaded.infoResult != ResultBadFormat) fail("fltInfo of a cut file gave an unknown result");
        return;
    }
    if (loaded.result != ResultOk && loaded.result != ResultBadFormat) {
        std::fprintf(stderr, "fltLoad of a cut file gave %d\n", loaded.result);
        fail("a cut file gave neither success nor ResultBadFormat");
    }
    checkRows(plan, saved, loaded, loaded.result == ResultOk);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memorykernel::reset();
    FuzzInput in(data, size);
    const Plan plan = readPlan(in);

    const memoryhost::SaveOutcome saved = memoryhost::saveImage(plan.image, SavePath);
    memorykernel::checkNothingHeld("fltSave");
    if (saved.prepares != 1 || saved.releases != 1) fail("prepare and release not once each");
    if (saved.result != ResultOk) {
        std::fprintf(stderr, "fltSave gave %d\n", saved.result);
        fail("a save of a valid image failed");
    }

    const memoryhost::LoadOutcome loaded = memoryhost::loadImage(SavePath, plan.readBufferSize);
    memorykernel::checkNothingHeld("fltLoad");
    if (loaded.infoResult != ResultOk || loaded.result != ResultOk) {
        std::fprintf(stderr, "fltInfo gave %d, fltLoad %d\n", loaded.infoResult, loaded.result);
        fail("the saved file does not load");
    }
    const memoryhost::Image& image = plan.image;
    const FileInfoRecord& info = loaded.info;
    if (info.width != image.width || info.height != image.height || info.depth != image.depth) {
        fail("size or depth differs");
    }
    if (info.xResolution != image.xResolution || info.yResolution != image.yResolution ||
        loaded.bitmap.xResolution != image.xResolution || loaded.bitmap.yResolution != image.yResolution) {
        fail("resolution differs");
    }
    checkColours(plan, loaded);
    checkRows(plan, saved, loaded);
    if (plan.cut != 0) checkCutFile(plan, saved);
    return 0;
}
