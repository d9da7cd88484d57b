// SPDX-License-Identifier: MIT
// A WPG file read whole as a drawing.
#ifndef WPG_DRAWING_DRAWING_FILE_H
#define WPG_DRAWING_DRAWING_FILE_H

#include <cstddef>
#include <cstdint>
#include <string>

#include <utility>
#include <vector>

#include "drawing.h"

namespace wpgdraw {

// The drawing of the WPG file of `size` bytes at `data`, by its version.
// Throws DrawingError.
Drawing readDrawing(const uint8_t* data, size_t size, const DrawingLimits& limits = {});

// The drawing of the file at `path`; throws wpgtool::Failure naming the file
// by `display`, with the reader's reason when the file is not a drawing.
Drawing loadDrawing(const std::string& path, const std::string& display, const DrawingLimits& limits = {});

// "2 PostScript data records, 1 graphics text (type 3)": what the drawing
// leaves out, in one line; empty when it leaves nothing out.
std::string leftOutSummary(const Drawing& drawing);

// What `wpg info` and Python's wpg.info tell of a drawing.
struct DrawingSummary {
    int version = 1;
    double widthInches = 0;
    double heightInches = 0;
    uint64_t records = 0;
    std::vector<std::pair<std::string, uint64_t>> recordsByKind;  // most first, in type order among equals
    std::vector<std::string> texts;
    std::vector<std::pair<std::string, uint64_t>> notDrawn;       // as leftOutSummary names them
};

DrawingSummary summaryOf(const Drawing& drawing);

}  // namespace wpgdraw

#endif
