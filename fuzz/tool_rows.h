// SPDX-License-Identifier: MIT
// What the tool's reader targets share: an input as a stream, and every row
// of the image it holds taken through the colour census and the index tables
// as a conversion to WPG takes them.
#ifndef WPG_FUZZ_TOOL_ROWS_H
#define WPG_FUZZ_TOOL_ROWS_H

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "failure.h"
#include "indexing.h"
#include "raster_rows.h"

namespace toolfuzz {

// Keeps each run small: the readers refuse larger images before reading them.
constexpr uint64_t FuzzMaxPixels = 1u << 20;

using OpenRows = std::unique_ptr<wpgtool::RasterRows> (*)(std::FILE*, const std::string&,
                                                           const wpgtool::ReadLimits&);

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
        wpgtool::ColourCensus census(header);
        wpgtool::RowStore held(wpgtool::rowBytesOf(header));
        for (uint32_t y = 0; y < header.height; ++y) {
            uint8_t* row = held.append();
            rows->read(row);
            census.add(row);
        }
        wpgtool::IndexingReport report;
        std::optional<wpgtool::IndexPlan> plan = wpgtool::planFromHeader(header, wpgtool::IndexingOptions{});
        if (!plan) plan = wpgtool::planFromCensus(header, std::move(census), wpgtool::IndexingOptions{}, report);
        if (!plan->quantize) {
            if (plan->depth != 1 && plan->depth != 4 && plan->depth != 8) std::abort();
            if (plan->palette.size() > (size_t{1} << plan->depth)) std::abort();
            std::vector<uint8_t> packed(wpg::packedRowBytes(plan->depth, static_cast<int32_t>(header.width)));
            for (uint32_t y = 0; y < header.height; ++y) {
                wpgtool::packIndexedRow(*plan, header.format, header.width, held.row(y), packed.data());
            }
        }
    } catch (const wpgtool::Failure&) {
    }
    std::fclose(in);
}

}  // namespace toolfuzz

#endif
