// From an image in memory to the indices and palette a WPG file holds.
#ifndef WPG_TOOL_INDEXING_H
#define WPG_TOOL_INDEXING_H

#include <cstdint>

#include "image.h"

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

// Palette images keep their indices and colours; other images that fit get an
// exact palette; the rest are quantized.
IndexedImage toIndexed(RasterImage image, const IndexingOptions& options, IndexingReport& report);

}  // namespace wpgtool

#endif
