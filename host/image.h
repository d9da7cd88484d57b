// SPDX-License-Identifier: MIT
// The tool's own images, on its side of the filter's callbacks.
#ifndef WPG_TOOL_IMAGE_H
#define WPG_TOOL_IMAGE_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "wpg_format.h"

namespace wpgtool {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

inline bool operator==(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
inline bool operator!=(Rgb a, Rgb b) { return !(a == b); }

// Dots per inch, as a WPG file carries them.
struct Resolution {
    uint32_t x = 0;
    uint32_t y = 0;
    bool known = false;
};

// Dots per metre, as PNG's pHYs counts them, for dots per inch.
inline uint32_t dotsPerMetre(uint32_t dotsPerInch) {
    return static_cast<uint32_t>((static_cast<uint64_t>(dotsPerInch) * 10000 + 127) / 254);
}

enum class PixelKind { Indexed, Gray, Rgb };

// An image read from PNG or PNM: 8-bit samples, alpha already composited.
struct RasterImage {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    int indexBits = 8;               // Indexed: the source's bits per index
    std::vector<Rgb> palette;        // Indexed only
    std::vector<uint8_t> samples;    // row-major; 1 byte a pixel, 3 for Rgb
    Resolution resolution;
    bool compositedAlpha = false;    // some pixel was not opaque
    uint32_t reducedSampleMaximum = 0;  // as RasterHeader's
};

// An image ready for a WPG file: one byte an index, depth 1, 4 or 8.
struct IndexedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 8;
    std::vector<Rgb> palette;        // at most 2^depth entries
    std::vector<uint8_t> indices;    // width * height
    Resolution resolution;
};

// The depth of a bitmap whose pixels are their colours: red, green and
// blue bytes (version 2 files). Every other depth (1, 2, 4, 8) indexes a
// palette.
constexpr int RgbDepth = 24;

inline bool isIndexedDepth(int depth) { return depth != RgbDepth; }

// Bytes of a row of `width` pixels packed at `depth` bits each (1, 2, 4, 8
// or 24).
inline uint32_t rowBytesAt(int depth, uint32_t width) {
    return static_cast<uint32_t>((uint64_t{width} * static_cast<uint32_t>(depth) + 7) / 8);
}

// What a WPG load hands its row sink before the first row.
struct WpgImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;             // 1, 2, 4, 8, or RgbDepth
    // The colour map (or the default palette), at most 2^depth entries; none
    // at RgbDepth. Rows may use indices past it when the file's map is
    // shorter than its depth allows; those show black.
    std::vector<Rgb> palette;
    bool hasColourMap = false;
    Resolution resolution;
};

// Receives a WPG file's rows as they are decoded, packed as the file packs
// them: 1, 2, 4 or 8 bits a pixel, the first pixel in the high bits, or red,
// green and blue bytes at RgbDepth; each row rowBytesAt(depth, width) long.
// The bits after a row's last pixel are whatever the file holds.
class IndexedRowSink {
public:
    virtual ~IndexedRowSink() = default;
    virtual void begin(const WpgImage& image) = 0;
    virtual void packedRow(const uint8_t* packed, uint32_t rowIndex) = 0;
    virtual void finish() = 0;
};

// The bit of pixel x in a row of one bit a pixel, the first pixel in the
// most significant bit.
inline uint8_t bitAt(const uint8_t* row, uint32_t x) { return (row[x >> 3] >> (7 - (x & 7))) & 1; }

// Packs the index of each pixel x, indexAt(x), at 1, 4 or 8 bits; the bits
// after the last pixel are 0.
template <int Depth, typename IndexAt>
void packWith(uint32_t width, uint8_t* packed, IndexAt indexAt) {
    if (Depth == 8) {
        for (uint32_t x = 0; x < width; ++x) packed[x] = indexAt(x);
    } else if (Depth == 4) {
        uint32_t x = 0;
        for (; x + 1 < width; x += 2) packed[x >> 1] = static_cast<uint8_t>((indexAt(x) << 4) | (indexAt(x + 1) & 15));
        if (x < width) packed[x >> 1] = static_cast<uint8_t>(indexAt(x) << 4);
    } else {
        for (uint32_t byte = 0; byte * 8 < width; ++byte) {
            const uint32_t first = byte * 8;
            const uint32_t count = std::min<uint32_t>(8, width - first);
            uint32_t bits = 0;
            for (uint32_t i = 0; i < count; ++i) bits |= uint32_t(indexAt(first + i) & 1) << (7 - i);
            packed[byte] = static_cast<uint8_t>(bits);
        }
    }
}

template <typename IndexAt>
void packAtDepth(int depth, uint32_t width, uint8_t* packed, IndexAt indexAt) {
    if (depth == 8) packWith<8>(width, packed, indexAt);
    else if (depth == 4) packWith<4>(width, packed, indexAt);
    else packWith<1>(width, packed, indexAt);
}

// A row of one index a byte, packed.
inline void packRow(const uint8_t* indices, int depth, uint32_t width, uint8_t* packed) {
    packAtDepth(depth, width, packed, [indices](uint32_t x) { return indices[x]; });
}

// One index a byte from a packed row of 1, 2, 4 or 8 bits a pixel.
inline void unpackRow(const uint8_t* packed, int depth, uint32_t width, uint8_t* indices) {
    if (depth == 8) {
        for (uint32_t x = 0; x < width; ++x) indices[x] = packed[x];
    } else if (depth == 4) {
        for (uint32_t x = 0; x < width; ++x) {
            const uint8_t byte = packed[x >> 1];
            indices[x] = (x & 1) ? (byte & 0x0F) : (byte >> 4);
        }
    } else if (depth == 2) {
        for (uint32_t x = 0; x < width; ++x) indices[x] = (packed[x >> 2] >> (6 - 2 * (x & 3))) & 3;
    } else {
        for (uint32_t x = 0; x < width; ++x) indices[x] = bitAt(packed, x);
    }
}

// The mask of a packed row's last byte that covers pixels (0xFF when every
// bit does), so that the bits after the last pixel can be cleared.
inline uint8_t lastByteMask(uint32_t width, int depth) {
    const uint32_t usedBits = (width * static_cast<uint32_t>(depth)) % 8;
    return usedBits == 0 ? 0xFF : static_cast<uint8_t>(0xFF << (8 - usedBits));
}

}  // namespace wpgtool

#endif
