// SPDX-License-Identifier: MIT
// The bitmaps of a WPG version 2 file: each Bitmap_Data record, with the
// palette in force where it stands, the resolution of the Bitmap record that
// places it, and where its rows begin.
#ifndef WPG2_BITMAPS_H
#define WPG2_BITMAPS_H

#include <cstddef>
#include <cstdint>
#include <functional>

#include "byte_source.h"
#include "records.h"
#include "wpg2_format.h"

namespace wpg2 {

constexpr uint32_t PaletteEntries = 256;

// The colours the Color_Palette records before a bitmap give it: entry i
// from the last record that names it, black where none does; `reach` is
// how far the records reach, at most 256. An entry a record names from 256
// on is not stored. A file without any has no palette (`reach` 0).
struct Palette {
    uint32_t reach = 0;
    uint8_t rgb[PaletteEntries][3] = {};
};

// What keeps a bitmap from being decoded, found before its rows are read.
enum class BitmapFault {
    None,
    CutHeader,          // its record ends inside the width, height, depth and compression
    NoPixels,           // width or height 0
    UnknownDepth,       // a depth code other than 1, 2, 3, 4 and 8
    UnknownCompression, // other than raw (0) and run-length (1)
    CutPalette,         // a Color_Palette before it names more entries than its record holds
};

struct BitmapInfo {
    size_t index = 0;            // 0-based, in file order
    Record record;               // the Bitmap_Data record
    uint16_t width = 0;
    uint16_t height = 0;
    uint8_t depthCode = 0;
    int bitsPerPixel = 0;        // 1, 2, 4, 8 or 24; 0 for an unknown code
    uint8_t compression = 0;
    // From the Bitmap record before it, in dots per inch; 0 where it has none.
    uint32_t xResolution = 0;
    uint32_t yResolution = 0;
    const Palette* palette = nullptr;  // in force where it stands; valid during the visit
    BitmapFault fault = BitmapFault::None;
    uint64_t faultOffset = 0;    // the record at fault: this one, or the palette cut short

    uint64_t rowsOffset() const { return record.dataOffset() + BitmapDataHeaderBytes; }
    bool decodable() const { return fault == BitmapFault::None; }
};

// Bytes of a row: (width * bits + 7) / 8.
inline uint64_t rowBytesOf(uint32_t width, int bitsPerPixel) {
    return (uint64_t{width} * static_cast<uint32_t>(bitsPerPixel) + 7) / 8;
}

// How the walk over a file's bitmaps went.
struct BitmapScan {
    HeaderFault header = HeaderFault::None;
    FileHeader fileHeader;
    WalkStop stop = WalkStop::More;
    uint64_t stopOffset = 0;
    uint64_t fileSize = 0;
    size_t records = 0;
    size_t bitmaps = 0;
    size_t placements = 0;       // Bitmap records
    size_t shapeRecords = 0;     // isShapeRecord: what a drawing draws
    Record lastRecord;           // when records > 0
};

// Called with each bitmap as the walk meets it; false ends the walk there.
using BitmapVisitor = std::function<bool(const BitmapInfo& bitmap)>;

// Walks `source` from its header to its End_WPG record (or as far as it can
// be framed), calling `visit` with each Bitmap_Data record. Reads the
// records before a bitmap that shape it (Start_WPG, Color_Palette, Bitmap)
// and seeks over the others and over the rows.
BitmapScan scanBitmaps(ByteSource& source, const BitmapVisitor& visit);

}  // namespace wpg2

#endif
