// SPDX-License-Identifier: MIT
// Version 2 bitmaps: what the records before a Bitmap_Data give it (palette,
// resolution), what keeps one from being decoded, and its rows, raw and
// run-length coded, held to the plain decoder of wpg2_reference.h.
#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "bitmap_rows.h"
#include "bitmaps.h"
#include "wpg2_files.h"
#include "wpg2_reference.h"

namespace {

using wpgtest::Bytes;
using wpgtest::putLong;
using wpgtest::putWord;
using wpgtest::Rgb8;
using wpgtest::Wpg2File;

// Every bitmap the scan meets, its palette copied out.
struct Scanned {
    std::vector<wpg2::BitmapInfo> bitmaps;
    std::vector<wpg2::Palette> palettes;
    wpg2::BitmapScan scan;
};

Scanned scan(const Bytes& bytes) {
    wpg2::MemorySource source(bytes.data(), bytes.size());
    Scanned out;
    out.scan = wpg2::scanBitmaps(source, [&](const wpg2::BitmapInfo& bitmap) {
        out.bitmaps.push_back(bitmap);
        out.palettes.push_back(*bitmap.palette);
        return true;
    });
    return out;
}

struct Decoded {
    Bytes rows;
    uint32_t rowsDone = 0;
    wpg2::RowsFault fault = wpg2::RowsFault::None;
};

// The rows of the file's only bitmap, through a window of `block` bytes.
Decoded decode(const Bytes& bytes, size_t block = wpg2::Window::DefaultBlockBytes) {
    wpg2::MemorySource memory(bytes.data(), bytes.size());
    Scanned scanned = scan(bytes);
    EXPECT_EQ(scanned.bitmaps.size(), 1u);
    wpg2::BitmapInfo bitmap = scanned.bitmaps.at(0);
    bitmap.palette = &scanned.palettes.at(0);
    // A file read through its own small block: codes cross its edges.
    struct Chunked : wpg2::ByteSource {
        explicit Chunked(wpg2::MemorySource& inner) : inner_(inner) {}
        uint64_t size() const override { return inner_.size(); }
        size_t readAt(uint64_t offset, uint8_t* out, size_t count) override { return inner_.readAt(offset, out, count); }
        wpg2::MemorySource& inner_;
    } chunked(memory);
    wpg2::Window window(chunked, block);
    wpg2::BitmapRows rows(window, bitmap);
    Decoded out;
    for (const uint8_t* row = rows.next(); row != nullptr; row = rows.next()) {
        out.rows.insert(out.rows.end(), row, row + rows.rowBytes());
    }
    out.rowsDone = rows.rowsDone();
    out.fault = rows.fault();
    return out;
}

Bytes bitmapFile(uint16_t width, uint16_t height, uint8_t depthCode, uint8_t compression, const Bytes& rows) {
    return Wpg2File().start().bitmap(75, 75).bitmapData(width, height, depthCode, compression, rows).end().bytes();
}

// The same, the rows last in the file: where they end, the file ends.
Bytes rowsLast(uint16_t width, uint16_t height, uint8_t depthCode, uint8_t compression, const Bytes& rows) {
    return Wpg2File().start().bitmap(75, 75).bitmapData(width, height, depthCode, compression, rows).bytes();
}

TEST(Wpg2Bitmaps, ThePaletteInForceIsEveryPaletteBeforeTheBitmap) {
    Wpg2File file;
    file.start().bitmapData(1, 1, 4, 0, {0});  // before any palette: none
    file.palette(0, {{1, 2, 3}, {4, 5, 6}, {7, 8, 9}});
    file.palette(1, {{10, 11, 12}});           // replaces entry 1 only
    file.bitmapData(1, 1, 4, 0, {0});
    file.palette(254, {{20, 21, 22}, {23, 24, 25}, {26, 27, 28}});  // the last is past 255
    file.bitmapData(1, 1, 4, 0, {0}).end();
    const Scanned scanned = scan(file.bytes());
    ASSERT_EQ(scanned.bitmaps.size(), 3u);
    EXPECT_EQ(scanned.palettes[0].reach, 0u);
    EXPECT_EQ(scanned.palettes[1].reach, 3u);
    EXPECT_EQ(std::vector<uint8_t>(scanned.palettes[1].rgb[1], scanned.palettes[1].rgb[1] + 3),
              (std::vector<uint8_t>{10, 11, 12}));
    EXPECT_EQ(scanned.palettes[1].rgb[2][2], 9);
    EXPECT_EQ(scanned.palettes[2].reach, 256u);
    EXPECT_EQ(scanned.palettes[2].rgb[255][0], 23);
    EXPECT_EQ(scanned.palettes[2].rgb[3][0], 0) << "entries no palette names stay black";
    EXPECT_EQ(scanned.scan.stop, wpg2::WalkStop::EndWpg);
}

TEST(Wpg2Bitmaps, TheResolutionComesFromTheBitmapRecordPastItsCharacterization) {
    // Flags, the fields they name, and the resolution that must be found after them.
    struct Case {
        const char* name;
        uint16_t flags;
        Bytes fields;
    };
    Bytes translate;
    for (int i = 0; i < 2; ++i) {
        putWord(translate, 0x1234);
        putLong(translate, 0x55667788);
    }
    const Case cases[] = {
        {"no fields", 0, {}},
        {"object id", 0x20, {0x21, 0x00}},
        {"long object id", 0x20, {0x01, 0x80, 0x02, 0x00}},
        {"edit lock and object id", 0xA0, {1, 2, 3, 4, 5, 0}},
        {"rotation: angle, scale and skew", 0x10, Bytes(4 + 8 + 8, 0x11)},
        {"scale", 0x08, Bytes(8, 0xFF)},
        {"skew", 0x04, Bytes(8, 0x01)},
        {"translation", 0x02, translate},
        {"taper", 0x01, Bytes(8, 0x09)},
    };
    for (const Case& c : cases) {
        const Bytes bytes = Wpg2File().start().bitmap(300, 150, c.flags, c.fields).bitmapData(1, 1, 1, 0, {0}).end().bytes();
        const Scanned scanned = scan(bytes);
        ASSERT_EQ(scanned.bitmaps.size(), 1u) << c.name;
        EXPECT_EQ(scanned.bitmaps[0].xResolution, 300u) << c.name;
        EXPECT_EQ(scanned.bitmaps[0].yResolution, 150u) << c.name;
    }
    // Taken by one bitmap: the next, without a Bitmap record of its own, has none.
    const Scanned two = scan(Wpg2File().bitmap(96, 96).bitmapData(1, 1, 1, 0, {0}).bitmapData(1, 1, 1, 0, {0}).bytes());
    ASSERT_EQ(two.bitmaps.size(), 2u);
    EXPECT_EQ(two.bitmaps[0].xResolution, 96u);
    EXPECT_EQ(two.bitmaps[1].xResolution, 0u);
}

TEST(Wpg2Bitmaps, ThirtyTwoBitPositionsCarryTheResolutionInLongs) {
    for (const uint32_t stored : {uint32_t{200}, uint32_t{200} << 16}) {
        Bytes placement;
        putWord(placement, 0);  // flags
        for (int i = 0; i < 4; ++i) putLong(placement, 0x10000);
        putLong(placement, stored);
        putLong(placement, stored);
        const Bytes bytes =
            Wpg2File().start(1).record(0x1B, placement, 2).bitmapData(1, 1, 1, 0, {0}).end().bytes();
        const Scanned scanned = scan(bytes);
        ASSERT_EQ(scanned.bitmaps.size(), 1u);
        EXPECT_EQ(scanned.bitmaps[0].xResolution, 200u) << "as a whole number and as 16.16 fixed point";
    }
}

TEST(Wpg2Bitmaps, WhatKeepsABitmapFromBeingDecoded) {
    Bytes cutPalette;
    putWord(cutPalette, 0);
    putWord(cutPalette, 4);
    cutPalette.insert(cutPalette.end(), 8, 0);  // two of four entries
    struct Case {
        const char* name;
        Bytes bytes;
        wpg2::BitmapFault fault;
    };
    const Case cases[] = {
        {"sound", bitmapFile(2, 2, 3, 1, {}), wpg2::BitmapFault::None},
        {"cut header", Wpg2File().record(0x0E, {1, 0, 1, 0, 1}).bytes(), wpg2::BitmapFault::CutHeader},
        {"no width", bitmapFile(0, 2, 1, 0, {}), wpg2::BitmapFault::NoPixels},
        {"no height", bitmapFile(2, 0, 1, 0, {}), wpg2::BitmapFault::NoPixels},
        {"depth code 5", bitmapFile(2, 2, 5, 0, {}), wpg2::BitmapFault::UnknownDepth},
        {"compression 2", bitmapFile(2, 2, 1, 2, {}), wpg2::BitmapFault::UnknownCompression},
        {"cut palette", Wpg2File().record(0x0C, cutPalette).bitmapData(2, 2, 1, 0, {}).bytes(),
         wpg2::BitmapFault::CutPalette},
        {"cut palette, 24 bits", Wpg2File().record(0x0C, cutPalette).bitmapData(2, 2, 8, 0, {}).bytes(),
         wpg2::BitmapFault::None},
    };
    for (const Case& c : cases) {
        const Scanned scanned = scan(c.bytes);
        ASSERT_EQ(scanned.bitmaps.size(), 1u) << c.name;
        EXPECT_EQ(scanned.bitmaps[0].fault, c.fault) << c.name;
    }
    const Scanned depths = scan(Wpg2File()
                                    .bitmapData(1, 1, 1, 0, {})
                                    .bitmapData(1, 1, 2, 0, {})
                                    .bitmapData(1, 1, 3, 0, {})
                                    .bitmapData(1, 1, 4, 0, {})
                                    .bitmapData(1, 1, 8, 0, {})
                                    .bytes());
    std::vector<int> bits;
    for (const wpg2::BitmapInfo& bitmap : depths.bitmaps) bits.push_back(bitmap.bitsPerPixel);
    EXPECT_EQ(bits, (std::vector<int>{1, 2, 4, 8, 24}));
}

// The row codes, each where it matters, at 8 bits a pixel, last in the file:
// what they decode to, as the plain decoder decodes them too.
TEST(Wpg2Rows, EachCodeDecodesAsThePlainDecoderHasIt) {
    struct Case {
        const char* name;
        uint16_t width;       // at 8 bits a pixel: the row's bytes
        uint16_t height;
        Bytes codes;
        Bytes rows;
        wpg2::RowsFault fault;
    };
    const Case cases[] = {
        {"literal", 3, 1, {0x02, 1, 2, 3}, {1, 2, 3}, wpg2::RowsFault::None},
        {"repeated sample", 4, 1, {0x83, 9}, {9, 9, 9, 9}, wpg2::RowsFault::None},
        {"runs of 0x00 and 0xFF", 4, 1, {0x7F, 1, 0xFF, 1}, {0, 0, 0xFF, 0xFF}, wpg2::RowsFault::None},
        {"the last sample again", 4, 1, {0x80, 7, 0xFD, 2}, {7, 7, 7, 7}, wpg2::RowsFault::None},
        {"the sample before any repeat", 2, 1, {0xFD, 1}, {0, 0}, wpg2::RowsFault::None},
        {"samples of 2 bytes", 6, 1, {0x7D, 2, 0x81, 1, 2, 0x00, 3, 4}, {1, 2, 1, 2, 3, 4}, wpg2::RowsFault::None},
        {"a run carried into the next row", 3, 2, {0x85, 5}, {5, 5, 5, 5, 5, 5}, wpg2::RowsFault::None},
        {"row repeats", 2, 4, {0x01, 1, 2, 0xFE, 2}, {1, 2, 1, 2, 1, 2, 1, 2}, wpg2::RowsFault::None},
        {"a repeat before any row: zeros", 2, 2, {0xFE, 0, 0x01, 3, 4}, {0, 0, 3, 4}, wpg2::RowsFault::None},
        {"repeats past the last row", 1, 2, {0x00, 6, 0xFE, 9}, {6, 6}, wpg2::RowsFault::None},
        {"XOR with the row above", 3, 2, {0x02, 1, 2, 3, 0x7E, 0x02, 1, 0, 3}, {1, 2, 3, 0, 2, 0},
         wpg2::RowsFault::None},
        {"XOR turned off within the row", 3, 2, {0x02, 1, 2, 3, 0x7E, 0x00, 1, 0x7E, 0x01, 1, 1}, {1, 2, 3, 0, 1, 1},
         wpg2::RowsFault::None},
        {"XOR ends with its row", 2, 3, {0x01, 5, 5, 0x7E, 0x83, 5}, {5, 5, 0, 0, 5, 5}, wpg2::RowsFault::None},
        {"codes after the last row are not read", 1, 1, {0x00, 8, 0x7D}, {8}, wpg2::RowsFault::None},
        {"the data ends in a row", 2, 2, {0x02, 1, 2, 3}, {1, 2}, wpg2::RowsFault::Truncated},
        {"the data ends in a repeat's sample", 2, 1, {0x7D, 2, 0x81, 1}, {}, wpg2::RowsFault::Truncated},
        {"the data ends after a count code", 2, 1, {0x7F}, {}, wpg2::RowsFault::Truncated},
        {"a repeat inside a row", 2, 2, {0x00, 1, 0xFE, 0}, {}, wpg2::RowsFault::RepeatInsideRow},
        {"sample size 0", 2, 1, {0x7D, 0, 0x01, 1, 2}, {}, wpg2::RowsFault::BadSampleSize},
        {"sample size 9", 2, 1, {0x7D, 9}, {}, wpg2::RowsFault::BadSampleSize},
    };
    for (const Case& c : cases) {
        const Bytes file = rowsLast(c.width, c.height, 4, 1, c.codes);
        for (const size_t block : {size_t{16}, wpg2::Window::DefaultBlockBytes}) {
            const Decoded decoded = decode(file, block);
            EXPECT_EQ(decoded.rows, c.rows) << c.name << ", block " << block;
            EXPECT_EQ(decoded.fault, c.fault) << c.name << ", block " << block;
        }
        const size_t codesAt = file.size() - c.codes.size();
        const wpgtest::ReferenceRows plain =
            wpgtest::referenceDecode(file.data() + codesAt, file.size() - codesAt, c.width, c.height);
        EXPECT_EQ(plain.rows, c.rows) << c.name << ": the plain decoder";
    }
}

TEST(Wpg2Rows, PackedDepthsAndColours) {
    // 5 pixels of 2 bits: two bytes a row, the last with padding.
    const Decoded two = decode(bitmapFile(5, 2, 2, 1, {0x01, 0x1B, 0x40, 0xFE, 0x00}));
    EXPECT_EQ(two.rows, (Bytes{0x1B, 0x40, 0x1B, 0x40}));
    // 3 pixels of red, green and blue, samples of 3 bytes.
    const Decoded rgb = decode(bitmapFile(3, 1, 8, 1, {0x7D, 3, 0x81, 0x10, 0x20, 0x30, 0x00, 0x40, 0x50, 0x60}));
    EXPECT_EQ(rgb.rows, (Bytes{0x10, 0x20, 0x30, 0x10, 0x20, 0x30, 0x40, 0x50, 0x60}));
    // Raw rows of 1 bit: two bytes for 9 pixels.
    const Decoded raw = decode(bitmapFile(9, 2, 1, 0, {0xAA, 0x80, 0x55, 0x00}));
    EXPECT_EQ(raw.rows, (Bytes{0xAA, 0x80, 0x55, 0x00}));
    // Rows are read past their record, as the readers read them: here into
    // the end record, whose four bytes make one row more.
    const Decoded cut = decode(bitmapFile(9, 4, 1, 0, {0xAA, 0x80, 0x55}));
    EXPECT_EQ(cut.rows, (Bytes{0xAA, 0x80, 0x55, 0x04, 0x02, 0x00}));
    EXPECT_EQ(cut.fault, wpg2::RowsFault::Truncated);
}

// A bitmap that claims the most rows of the widest 24-bit pixels a file may
// name, from a few bytes: each row is given as it comes, two rows held.
TEST(Wpg2Rows, MemoryGrowsWithTheWidthNotTheImage) {
    const Bytes bytes = bitmapFile(65535, 65535, 8, 1, {0xFE, 0xFF, 0xFE, 0xFF});
    wpg2::MemorySource source(bytes.data(), bytes.size());
    Scanned scanned = scan(bytes);
    wpg2::BitmapInfo bitmap = scanned.bitmaps.at(0);
    bitmap.palette = &scanned.palettes.at(0);
    wpg2::Window window(source);
    wpg2::BitmapRows rows(window, bitmap);
    EXPECT_EQ(rows.rowBytes(), 65535u * 3);
    uint32_t given = 0;
    while (rows.next() != nullptr) ++given;
    EXPECT_EQ(given, 512u);
    EXPECT_EQ(rows.fault(), wpg2::RowsFault::Truncated);
}

// The tests' own coder (wpg2_files.h) gives back the rows it coded, for
// rows of runs, repeats and noise at every sample size a file may take.
TEST(Wpg2Rows, TheTestsCoderRoundTrips) {
    uint32_t seed = 7;
    auto next = [&] { return seed = seed * 1103515245u + 12345u; };
    for (const uint32_t sampleBytes : {1u, 2u, 3u, 8u}) {
        for (const uint16_t width : {uint16_t{1}, uint16_t{5}, uint16_t{130}, uint16_t{700}}) {
            const size_t rowBytes = size_t{width} * sampleBytes;
            const uint16_t height = 40;
            Bytes rows;
            for (uint16_t y = 0; y < height; ++y) {
                if (y > 0 && next() % 4 == 0) {
                    rows.insert(rows.end(), rows.end() - static_cast<long>(rowBytes), rows.end());
                    continue;
                }
                for (size_t x = 0; x < rowBytes;) {
                    const size_t length = std::min<size_t>(rowBytes - x, 1 + next() % 300);
                    const uint32_t kind = next() % 4;
                    const uint8_t value = kind == 0 ? 0 : kind == 1 ? 0xFF : static_cast<uint8_t>(next() >> 16);
                    for (size_t k = 0; k < length; ++k, ++x) rows.push_back(kind == 3 ? static_cast<uint8_t>(next() >> 16) : value);
                }
            }
            const Bytes codes = wpgtest::encodeRunLength(rows, rowBytes, sampleBytes);
            // 8 bits a pixel: a row of `rowBytes` pixels.
            const Decoded decoded = decode(rowsLast(static_cast<uint16_t>(rowBytes), height, 4, 1, codes), 64);
            EXPECT_EQ(decoded.fault, wpg2::RowsFault::None) << sampleBytes << " " << width;
            EXPECT_EQ(decoded.rows, rows) << sampleBytes << " " << width;
        }
    }
}

}  // namespace
