// SPDX-License-Identifier: MIT
// What the tool's reader targets share: an input as a stream, and every row
// of the image it holds taken through the colour census and the index tables
// as a conversion to WPG takes them. A grey or colour image that gets an
// exact palette must come out with the indices of the plain reference
// (tests/support/reference_writers.h), from the census's own indices as from
// the rows.
#ifndef WPG_FUZZ_TOOL_ROWS_H
#define WPG_FUZZ_TOOL_ROWS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "failure.h"
#include "file_palette.h"
#include "indexing.h"
#include "raster_rows.h"
#include "reference_writers.h"

namespace toolfuzz {

// Keeps each run small: the readers refuse larger images before reading them.
constexpr uint64_t FuzzMaxPixels = 1u << 20;

using OpenRows = std::unique_ptr<wpgtool::RasterRows> (*)(std::FILE*, const std::string&,
                                                           const wpgtool::ReadLimits&);

// The rows of a grey or colour image as colours.
inline std::vector<wpgtool::Rgb> coloursOf(const wpgtool::RasterHeader& header, wpgtool::RowStore& rows) {
    std::vector<wpgtool::Rgb> out;
    for (uint32_t y = 0; y < header.height; ++y) {
        const uint8_t* row = rows.row(y);
        for (uint32_t x = 0; x < header.width; ++x) {
            out.push_back(header.format == wpgtool::RowFormat::Gray
                              ? wpgtool::Rgb{row[x], row[x], row[x]}
                              : wpgtool::Rgb{row[4 * x], row[4 * x + 1], row[4 * x + 2]});
        }
    }
    return out;
}

// The exact palette's packed rows of a grey or colour image, as the plan
// must give them.
inline void checkExactRows(const wpgtool::RasterHeader& header, const wpgtool::IndexPlan& plan,
                           wpgtool::RowStore& rows, const std::vector<uint8_t>* given) {
    const reference::ExactColours exact = reference::exactColoursOf(coloursOf(header, rows));
    const wpgtool::FilePalette file = wpgtool::filePalette(exact.palette, 0);
    if (plan.depth != file.depth || plan.palette != file.colours) std::abort();
    const size_t bytes = wpg::packedRowBytes(plan.depth, static_cast<int32_t>(header.width));
    std::vector<uint8_t> indices(header.width), expected(bytes), packed(bytes);
    for (uint32_t y = 0; y < header.height; ++y) {
        for (uint32_t x = 0; x < header.width; ++x) {
            indices[x] = exact.indices[size_t{y} * header.width + x] ^ (file.flipped ? 1 : 0);
        }
        wpgtool::packRow(indices.data(), plan.depth, header.width, expected.data());
        wpgtool::packIndexedRow(plan, header.format, header.width, rows.row(y), packed.data());
        if (packed != expected) std::abort();
        if (given == nullptr) continue;
        wpgtool::packIndexedRow(plan, wpgtool::RowFormat::Index, header.width,
                                given->data() + size_t{y} * header.width, packed.data());
        if (packed != expected) std::abort();
    }
}

inline void readAll(const uint8_t* data, size_t size, OpenRows open) {
    if (size == 0) return;
    std::FILE* in = fmemopen(const_cast<uint8_t*>(data), size, "rb");
    if (in == nullptr) return;
    try {
        // Checksums as a second pass takes them, so that mutations reach the rows.
        std::unique_ptr<wpgtool::RasterRows> rows = open(in, "input", wpgtool::ReadLimits{FuzzMaxPixels, true});
        const wpgtool::RasterHeader header = rows->header();
        if (header.width == 0 || header.height == 0 || uint64_t{header.width} * header.height > FuzzMaxPixels) {
            std::abort();  // the size checks let it through
        }
        // Index, Gray and Rgbx rows get indices from the census as it counts.
        wpgtool::ColourCensus census(header);
        wpgtool::RowStore held(wpgtool::rowBytesOf(header));
        const bool indexable = header.format != wpgtool::RowFormat::Bits;
        std::vector<uint8_t> given(indexable ? size_t{header.width} * header.height : 0);
        bool indexed = indexable;
        for (uint32_t y = 0; y < header.height; ++y) {
            uint8_t* row = held.append();
            rows->read(row);
            if (indexed) {
                indexed = census.add(row, given.data() + size_t{y} * header.width);
            } else {
                census.add(row);
            }
        }
        wpgtool::IndexingReport report;
        std::optional<wpgtool::IndexPlan> plan = wpgtool::planFromHeader(header, wpgtool::IndexingOptions{});
        const bool exact = !plan && header.format != wpgtool::RowFormat::Index;
        if (!plan) plan = wpgtool::planFromCensus(header, std::move(census), wpgtool::IndexingOptions{}, report);
        if (!plan->quantize) {
            if (plan->depth != 1 && plan->depth != 4 && plan->depth != 8) std::abort();
            if (plan->palette.size() > (size_t{1} << plan->depth)) std::abort();
            std::vector<uint8_t> packed(wpg::packedRowBytes(plan->depth, static_cast<int32_t>(header.width)));
            for (uint32_t y = 0; y < header.height; ++y) {
                wpgtool::packIndexedRow(*plan, header.format, header.width, held.row(y), packed.data());
            }
            if (exact) checkExactRows(header, *plan, held, indexed ? &given : nullptr);
        }
    } catch (const wpgtool::Failure&) {
    }
    std::fclose(in);
}

}  // namespace toolfuzz

#endif
