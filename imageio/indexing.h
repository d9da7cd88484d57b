// SPDX-License-Identifier: MIT
// From the rows of a PNG or PNM image to the indices and palette a WPG file
// holds: colours counted in one pass, indices looked up in tables.
#ifndef WPG_TOOL_INDEXING_H
#define WPG_TOOL_INDEXING_H

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "image.h"
#include "raster_rows.h"

namespace wpgtool {

struct IndexingOptions {
    int depth = 0;        // 1, 4 or 8; 0 picks the smallest that holds the colours
    bool dither = true;
};

struct IndexingReport {
    uint64_t coloursBefore = 0;  // set when the colours were reduced
    uint32_t coloursAfter = 0;
    bool quantized = false;
};

struct IndexPlan;

// The index of each of at most 256 colours, by open addressing on the key.
struct ColourTable {
    static constexpr uint32_t Slots = 1024;
    static constexpr uint32_t Empty = 0xFFFFFFFFu;  // keys have 24 bits
    std::array<uint32_t, Slots> keys;
    std::array<uint8_t, Slots> indices{};
    ColourTable() { keys.fill(Empty); }
};

// Which colours a pass over the rows met: a bin for each of the 256 values of
// Index and Gray rows; for Rgbx rows the colours in the order they were met,
// up to 256, and beyond that one bit for each of the 2^24 colours.
class ColourCensus {
public:
    explicit ColourCensus(const RasterHeader& header);
    // Counts the colours of a row of Index, Gray or Rgbx pixels, and gives
    // each pixel an index in `indices` (one a byte): its value, or for Rgbx
    // rows the order in which its colour was first met, so that the plan's
    // table takes these rows to the file's. False for an Rgbx row with a
    // 257th colour and every row after it: their indices are not given.
    bool add(const uint8_t* row, uint8_t* indices);
    // Counts only.
    void add(const uint8_t* row) { add(row, scratch_.data()); }

private:
    friend IndexPlan planFromCensus(const RasterHeader&, ColourCensus&&, const IndexingOptions&, IndexingReport&);
    bool addColours(const uint8_t* row, uint8_t* indices);
    void addColourBits(const uint8_t* row);
    RowFormat format_;
    uint32_t width_;
    std::array<bool, 256> used_{};
    bool everyValueUsed_ = false;
    ColourTable met_;                // Rgbx: pixel keys to the order they were met in
    std::vector<uint32_t> metKeys_;  // the pixel keys met, in that order
    std::vector<uint64_t> seen_;     // past 256 colours: one bit a colour, by pixel key
    std::vector<uint8_t> scratch_;   // the indices of a count without them
};

// How source rows become the file's packed rows.
struct IndexPlan {
    int depth = 8;
    std::vector<Rgb> palette;
    bool quantize = false;  // too many colours: every pixel goes to quantizeRows
    // Bits, Index and Gray values to indices; for Rgbx rows, the census's
    // indices (the order the colours were met in) to the file's.
    std::array<uint8_t, 256> table{};
    std::shared_ptr<const ColourTable> colours;  // Rgbx rows: colour keys to indices
};

// PBM and palette images need no census; nullopt when the rows must be seen first.
std::optional<IndexPlan> planFromHeader(const RasterHeader& header, const IndexingOptions& options);
// An exact palette when the colours fit the depth, else quantize.
IndexPlan planFromCensus(const RasterHeader& header, ColourCensus&& census, const IndexingOptions& options,
                         IndexingReport& report);

// One source row of `format` as the file's row at the plan's depth.
void packIndexedRow(const IndexPlan& plan, RowFormat format, uint32_t width, const uint8_t* row, uint8_t* packed);

// Whether Index rows packed as the source packs them, at indexBits, are the
// file's rows as they are (at 1 bit perhaps complemented): the plan keeps
// every index at the source's own depth of 1, 4 or 8 bits. At 8 bits that
// holds for rows of one index or grey value a byte too.
bool takesPackedIndices(const IndexPlan& plan, int indexBits);
// One such row (or a PBM row at 1 bit) as the file's row, the bits after its
// last pixel cleared.
void copyPackedIndices(const IndexPlan& plan, uint32_t width, const uint8_t* row, uint8_t* packed);

// A source row as Rgbx with every fourth byte 255, the opaque RGBA that
// quantization takes.
void rowToRgbx(const RasterHeader& header, const uint8_t* row, uint8_t* rgbx);

// Quantizes the Rgbx rows of `pixels` into `indices` (one index a byte; Index
// rows for the plan it returns).
IndexPlan quantizeRows(const RowStore& pixels, uint32_t width, const IndexingOptions& options, RowStore& indices,
                       IndexingReport& report);

// What the file records: 75 dpi when the source says nothing or 0 dpi, at
// most 65,535.
Resolution fileResolution(const Resolution& source);

}  // namespace wpgtool

#endif
