// SPDX-License-Identifier: MIT
// A minimal host over the in-memory kernel: saves an image held in memory through
// fltSave and loads a file back through fltInfo and fltLoad, the way an
// application would, with rows in the file's own packing.
#ifndef WPG_MEMORY_HOST_H
#define WPG_MEMORY_HOST_H

#include <cstdint>
#include <vector>

#include "filter_records.h"

namespace memoryhost {

struct Image {
    int32_t depth = 8;
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowOrder = RowOrderTopFirst;
    int32_t colorCount = 0;
    uint8_t palette[BitmapPaletteEntries][PaletteEntryBytes] = {};  // blue, green, red, 0
    int32_t xResolution = 0;
    int32_t yResolution = 0;
    int32_t slotPadding = 0;    // bytes between a row's end and the next slot
    std::vector<uint8_t> rows;  // height rows of packedRowBytes, by row index
};

struct SaveOutcome {
    int32_t result = 0;
    int prepares = 0;
    int releases = 0;
    std::vector<int32_t> fetched;  // row indices in fetch order
};

SaveOutcome saveImage(const Image& image, const char16_t* path);

struct LoadOutcome {
    int32_t infoResult = 0;
    int32_t result = 0;
    FileInfoRecord info{};
    BitmapDescriptor bitmap{};
    std::vector<uint8_t> rows;  // as delivered, packedRowBytes each
    int32_t rowCount = 0;
};

// keepRows false only counts the rows, for measuring the filter alone.
LoadOutcome loadImage(const char16_t* path, uint32_t readBufferSize, bool keepRows = true);

}  // namespace memoryhost

#endif
