// SPDX-License-Identifier: MIT
// PNG and PNM images read a row at a time, so that memory follows the width
// and what the file really holds, not the size its header claims.
#ifndef WPG_TOOL_RASTER_ROWS_H
#define WPG_TOOL_RASTER_ROWS_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image.h"

namespace wpgtool {

// How a row arrives from a reader.
enum class RowFormat {
    Bits,   // packed, most significant bit first, 1 is black (PBM)
    Index,  // one palette index a byte
    Gray,   // one 8-bit sample a byte
    Rgbx,   // four bytes a pixel: red, green, blue and one unused byte
};

struct RasterHeader {
    uint32_t width = 0;
    uint32_t height = 0;
    RowFormat format = RowFormat::Rgbx;
    int indexBits = 8;               // Index: the source's bits per index
    std::vector<Rgb> palette;        // Index only, alpha already composited
    Resolution resolution;
    bool compositedAlpha = false;    // the palette had a transparent entry
    // Samples wider than 8 bits, reduced to 8: the largest value the source
    // holds in them (65,535 at 16 bits, or a PNM's maximum value); 0 if none.
    uint32_t reducedSampleMaximum = 0;
};

inline size_t rowBytesOf(const RasterHeader& header) {
    switch (header.format) {
    case RowFormat::Bits: return (header.width + 7) / 8;
    case RowFormat::Index:
    case RowFormat::Gray: return header.width;
    case RowFormat::Rgbx: return static_cast<size_t>(header.width) * 4;
    }
    return 0;
}

// Limits a reader checks in the header, before it allocates for the image.
struct ReadLimits {
    uint64_t maxPixels = 0;          // 0: no limit beyond the format's
    bool checkedBefore = false;      // a second pass: checksums were verified on the first
};

// The default --max-pixels: a 600 dpi A3 page (7,016 x 9,921) passes.
constexpr uint64_t DefaultMaxPixels = 100000000;

// Rows of one image, top first. Every failure throws Failure naming the file;
// a file that ends early fails at the first row it cannot fill.
class RasterRows {
public:
    virtual ~RasterRows() = default;
    const RasterHeader& header() const { return header_; }
    // Fills `row` (rowBytesOf(header()) bytes) with the next row.
    virtual void read(uint8_t* row) = 0;
    // After the last row: whether some pixel was composited onto white.
    virtual bool compositedAlpha() const { return header_.compositedAlpha; }
    // Before the first row of an Index image: asks for its indices packed as
    // the source packs them (indexBits each, the leftmost in the high bits,
    // rows of (width * indexBits + 7) / 8 bytes) instead of one a byte.
    // False when the reader cannot; its rows then stay one index a byte.
    virtual bool readIndicesPacked() { return false; }

protected:
    RasterHeader header_;
};

// Rows kept in memory in blocks that are allocated as rows arrive, so that
// a file claiming more rows than it holds costs only what it holds.
class RowStore {
public:
    explicit RowStore(size_t rowBytes);
    uint8_t* append();                       // a new row at the end, uninitialised
    uint8_t* row(size_t y) { return blocks_[y / rowsPerBlock_].get() + (y % rowsPerBlock_) * rowBytes_; }
    const uint8_t* row(size_t y) const {
        return blocks_[y / rowsPerBlock_].get() + (y % rowsPerBlock_) * rowBytes_;
    }
    size_t rows() const { return rows_; }
    size_t rowBytes() const { return rowBytes_; }

private:
    size_t rowBytes_;
    size_t rowsPerBlock_;
    size_t rows_ = 0;
    std::vector<std::unique_ptr<uint8_t[]>> blocks_;
};

// Every row of `rows` in one image, for callers that want it whole.
RasterImage readWholeImage(RasterRows& rows);

// Refuses sizes the tool cannot write before any large allocation: no pixels,
// over 65,535 a side, or over the pixel limit.
void checkRasterSize(uint32_t width, uint32_t height, const ReadLimits& limits, const std::string& display);

}  // namespace wpgtool

#endif
