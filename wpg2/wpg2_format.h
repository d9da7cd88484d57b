// SPDX-License-Identifier: MIT
// WPG version 2: the facts of the format that its reader relies on. The file
// identifier and the header's layout are those of version 1 (wpg_format.h);
// all multi-byte values are little-endian.
#ifndef WPG2_FORMAT_H
#define WPG2_FORMAT_H

#include <cstdint>

#include "wpg_format.h"

namespace wpg2 {

constexpr uint8_t MajorVersion = 2;

// File header: the identifier, then the offset of the first record (a
// double word), product type, file type, major and minor version, and the
// encryption word. Records begin at the data offset, which may leave room
// after the 16 bytes of the header.
constexpr uint32_t DataOffsetOffset = 4;
constexpr uint32_t ProductTypeOffset = 8;
constexpr uint32_t FileTypeOffset = 9;
constexpr uint32_t MinorVersionOffset = wpg::MajorVersionOffset + 1;
constexpr uint32_t EncryptionOffset = 12;

// A record: class byte, type byte, then the extension (how many records
// after it belong to it) and the data length, both in the length form of
// version 1 (wpg_records.h): one byte below 0xFF, else 0xFF and a word, with
// a second word when the first has bit 15 set.
constexpr uint32_t ClassAndTypeBytes = 2;

// Record types.
constexpr uint8_t RecordStartWpg = 0x01;
constexpr uint8_t RecordEndWpg = 0x02;
constexpr uint8_t RecordColorPalette = 0x0C;
constexpr uint8_t RecordBitmapData = 0x0E;
constexpr uint8_t RecordBitmap = 0x1B;
// The records that draw a shape: Polyline to Compound_Polygon, and
// Text_Line to Text_Path. Their count tells a drawing from a file of
// bitmaps alone.
constexpr uint8_t RecordPolyline = 0x15;
constexpr uint8_t RecordCompoundPolygon = 0x1A;
constexpr uint8_t RecordTextLine = 0x1C;
constexpr uint8_t RecordTextPath = 0x1E;
constexpr bool isShapeRecord(uint8_t type) {
    return (type >= RecordPolyline && type <= RecordCompoundPolygon) ||
           (type >= RecordTextLine && type <= RecordTextPath);
}

// Start_WPG: units per inch across and down (words), then the precision of
// positions and sizes: 0 for 16-bit integers, 1 for 32-bit fixed point.
constexpr uint8_t PrecisionInteger16 = 0;
constexpr uint8_t PrecisionFixed32 = 1;

// Color_Palette: first index and count (words), then red, green, blue and
// one more byte (opacity) for each entry.
constexpr uint32_t PaletteHeaderBytes = 4;
constexpr uint32_t PaletteEntryBytes = 4;

// Bitmap_Data: width and height (words), a depth code and a compression
// byte, then the data.
constexpr uint32_t BitmapDataHeaderBytes = 6;
constexpr uint8_t CompressionRaw = 0;
constexpr uint8_t CompressionRunLength = 1;

// Bits a pixel of a depth code: 1, 2, 3, 4 and 8 stand for 1, 2, 4, 8 and 24
// bits; 0 for any other code.
inline int bitsOfDepthCode(uint8_t code) {
    switch (code) {
    case 1: return 1;
    case 2: return 2;
    case 3: return 4;
    case 4: return 8;
    case 8: return 24;
    default: return 0;
    }
}

// The object characterization that opens a Bitmap record: a flags word, then
// the fields the flags name, in this order.
constexpr uint16_t FlagTaper = 0x01;        // two longs
constexpr uint16_t FlagTranslate = 0x02;    // two of a word and a long
constexpr uint16_t FlagSkew = 0x04;         // two longs (with rotation too)
constexpr uint16_t FlagScale = 0x08;        // two longs (with rotation too)
constexpr uint16_t FlagRotate = 0x10;       // the angle, a long
constexpr uint16_t FlagObjectId = 0x20;     // a word, or a long (see objectIdBytes)
constexpr uint16_t FlagEditLock = 0x80;     // a long, first of all
constexpr uint16_t LongObjectIdFlag = 0x8000;
// How a shape is drawn, in the same flags word; they name no fields.
constexpr uint16_t FlagWinding = 0x1000;    // filled by the nonzero winding rule, not even-odd
constexpr uint16_t FlagFilled = 0x2000;
constexpr uint16_t FlagClosed = 0x4000;
constexpr uint16_t FlagFramed = 0x8000;     // its outline drawn with the pen

// Run-length codes of a Bitmap_Data record's rows. The rows are one stream
// of bytes cut into rows of (width * bits + 7) / 8 bytes; a code may carry on
// into the next row. A sample is `sample size` bytes (1 until a code sets it).
constexpr uint8_t CodeSampleSize = 0x7D;    // 7D n: samples of n bytes, 1 to 8
constexpr uint8_t CodeXor = 0x7E;           // 7E: the rest of the row is XORed with the row above
constexpr uint8_t CodeZeroRun = 0x7F;       // 7F n: n + 1 samples of 0x00
constexpr uint8_t CodeSampleRun = 0xFD;     // FD n: n + 1 copies of the last repeated sample
constexpr uint8_t CodeRowRepeat = 0xFE;     // FE n: n + 1 copies of the row above, at a row's start
constexpr uint8_t CodeOnesRun = 0xFF;       // FF n: n + 1 samples of 0xFF
constexpr uint8_t RepeatFlag = 0x80;        // 80..FC v: (c & 0x7F) + 1 copies of the sample v
                                            // 00..7C: (c + 1) samples as they are
constexpr uint32_t MaxSampleBytes = 8;

}  // namespace wpg2

#endif
