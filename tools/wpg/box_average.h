// SPDX-License-Identifier: MIT
// A thumbnail's pixels from a WPG bitmap's packed rows: source column x goes
// to thumbnail column x * W / w and row y to row y * H / h, and each
// thumbnail pixel is the rounded average of the colours of its block.
#ifndef WPG_TOOL_BOX_AVERAGE_H
#define WPG_TOOL_BOX_AVERAGE_H

#include <array>
#include <cstdint>
#include <vector>

#include "image.h"

namespace wpgtool {

struct ThumbnailSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// At most `longest` on the longer side, the shape kept; never enlarged.
ThumbnailSize thumbnailSize(uint32_t width, uint32_t height, uint32_t longest);

// Takes a thumbnail's rows, three bytes (red, green, blue) a pixel.
class RgbRowSink {
public:
    virtual ~RgbRowSink() = default;
    virtual void begin(uint32_t width, uint32_t height) = 0;
    virtual void row(const uint8_t* rgb) = 0;
    virtual void end() = 0;
};

// Sums each block of source pixels into one output pixel, a source row at a
// time and a thumbnail column at a time: 1-bit rows by counting the set bits
// of each column's stretch of the packed row, 2-, 4- and 8-bit rows by adding
// a packed byte's red, green and blue in one word, 24-bit rows as they are. Only one band of output
// rows is held: memory grows with the width, not the height.
class BoxAverager : public IndexedRowSink {
public:
    BoxAverager(uint32_t longest, RgbRowSink& out) : longest_(longest), out_(out) {}

    void begin(const WpgImage& image) override;
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override;
    void finish() override;

private:
    void addBitRow(const uint8_t* packed);
    void addIndexRow(const uint8_t* packed);
    void addRgbRow(const uint8_t* rgb);
    void emitBand();

    uint32_t longest_;
    RgbRowSink& out_;
    int depth_ = 8;
    uint32_t height_ = 0;
    ThumbnailSize size_;
    std::vector<uint32_t> columnStart_;  // first source column of each thumbnail column, then the width
    std::vector<uint8_t> bits_;          // a 1-bit row, with room to read a word past its end
    std::array<Rgb, 2> bitColours_{};    // the colours of 1-bit indices 0 and 1
    std::array<uint64_t, 16> pixelSums_{};  // 4 bits: an index's colour as the sum word holds it
    std::array<uint64_t, 256> byteSums_{};  // the colours of a packed byte's pixels, added
    std::vector<uint64_t> ones_;         // 1 bit: pixels of index 1 in each column of the band
    std::vector<uint64_t> sums_;         // 4 and 8 bits: red, green, blue of each column of the band
    std::vector<uint8_t> output_;
    uint32_t band_ = 0;
    uint32_t rowsInBand_ = 0;
};

}  // namespace wpgtool

#endif
