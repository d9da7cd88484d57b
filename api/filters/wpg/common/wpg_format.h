// SPDX-License-Identifier: MIT
// WPG version 1: the facts of the format that both the reading and the writing
// side rely on. All multi-byte values are little-endian; 16-bit values are unsigned.
#ifndef WPG_FORMAT_H
#define WPG_FORMAT_H

#include <cstddef>
#include <cstdint>
#include <cstring>

namespace wpg {

// File header: 16 bytes, then records from offset 16.
constexpr uint32_t FileHeaderSize = 16;
constexpr uint8_t FileIdentifier[4] = {0xFF, 0x57, 0x50, 0x43};  // 0xFF "WPC"
constexpr int MajorVersionOffset = 10;
constexpr uint8_t MajorVersion = 1;
constexpr uint8_t ProductType = 1;
constexpr uint8_t FileType = 0x16;

// Whether `count` bytes begin with the file identifier.
inline bool beginsWithFileIdentifier(const uint8_t* bytes, size_t count) {
    return count >= sizeof FileIdentifier && std::memcmp(bytes, FileIdentifier, sizeof FileIdentifier) == 0;
}

// Whether a 16-byte file header is that of a version 1 file.
inline bool isVersion1Header(const uint8_t* header) {
    return beginsWithFileIdentifier(header, FileHeaderSize) && header[MajorVersionOffset] == MajorVersion;
}

// Record types.
constexpr uint8_t WpgRecordBitmap1 = 0x0B;
constexpr uint8_t WpgRecordColorMap = 0x0E;
constexpr uint8_t WpgRecordStart = 0x0F;
constexpr uint8_t WpgRecordEnd = 0x10;
constexpr uint8_t WpgRecordBitmap2 = 0x14;

// Record lengths: one byte below 0xFF, or 0xFF and a word; a word with bit 15
// set is the high half of a 31-bit length whose low half follows.
constexpr uint8_t LengthEscape = 0xFF;
constexpr uint16_t LongLengthFlag = 0x8000;

constexpr uint32_t Bitmap2SkippedBytes = 10;  // before a type-2 record's bitmap header
constexpr uint32_t BitmapHeaderBytes = 10;    // width, height, depth, x and y resolution

// Row codes.
constexpr uint8_t RepeatRowCode = 0x00;  // 00 n: the previous row, max(n, 1) times
constexpr uint8_t FfRunCode = 0x80;      // 80 n: n bytes of 0xFF
constexpr uint8_t ByteRunFlag = 0x80;    // 81..FF v: (c & 0x7F) copies of v; 01..7F: literal
constexpr int MaxLiteralBytes = 127;
constexpr int MaxByteRun = 127;
constexpr int MaxFfRun = 255;
constexpr int MaxRepeatCount = 255;

// The file's width and height fields are 16 bits; so are its resolution
// fields, in dots per inch.
constexpr int32_t MaxDimension = 0xFFFF;
constexpr int32_t MaxResolution = 0xFFFF;
// How a host's messages state the limit of the width and height.
constexpr char DimensionLimitText[] = "WPG images are at most 65,535 pixels wide and high";

// Bytes of one row packed at a depth of 1, 4 or 8 bits; 0 for any other depth.
// Integer division rounds toward zero, so a negative width gives no bytes.
inline int32_t packedRowBytes(int32_t depth, int32_t width) {
    int64_t w = width;
    int64_t bytes = 0;
    switch (depth) {
        case 1: bytes = (w + 7) / 8; break;
        case 4: bytes = (w + 1) / 2; break;
        case 8: bytes = w; break;
        default: bytes = 0; break;
    }
    return bytes > 0 ? static_cast<int32_t>(bytes) : 0;
}

// Bytes of an image in a host's memory, each row rounded up to whole 32-bit
// units: what fltInfo reports. Exact for any 16-bit width and depth, and
// 64-bit for the product with the height.
inline uint64_t imageBytesInMemory(int32_t depth, int32_t width, int32_t height) {
    const uint32_t bits = static_cast<uint32_t>(depth) * static_cast<uint32_t>(width);
    const uint32_t rowSize = (bits + 31) / 32 * 4;
    return uint64_t{static_cast<uint32_t>(height)} * rowSize;
}

// The longest row a file can hold: 8 bits a pixel at the greatest width.
constexpr int32_t MaxRowBytes = MaxDimension;

// The bits per pixel of the bitmaps the filter reads and writes.
constexpr int32_t FileDepths[] = {1, 4, 8};

inline bool isFileDepth(int32_t depth) {
    for (int32_t fileDepth : FileDepths) {
        if (depth == fileDepth) return true;
    }
    return false;
}

inline uint16_t readLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
inline void writeLe16(uint8_t* p, uint32_t value) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
    // One store: compilers do not always merge the two below into one.
    const auto word = static_cast<uint16_t>(value);
    std::memcpy(p, &word, sizeof word);
#else
    p[0] = static_cast<uint8_t>(value);
    p[1] = static_cast<uint8_t>(value >> 8);
#endif
}
inline void writeLe32(uint8_t* p, uint32_t value) {
    writeLe16(p, value);
    writeLe16(p + 2, value >> 16);
}

}  // namespace wpg

#endif
