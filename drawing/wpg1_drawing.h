// SPDX-License-Identifier: MIT
// The vector records of a WPG version 1 file as a drawing.
#ifndef WPG_DRAWING_WPG1_DRAWING_H
#define WPG_DRAWING_WPG1_DRAWING_H

#include <cstddef>
#include <cstdint>

#include "drawing.h"

namespace wpgdraw {

// WPG version 1 measures the page in 1/1200 inch, y pointing up.
constexpr double Wpg1UnitsPerInch = 1200.0;

// Reads the whole file, `size` bytes at `data`: its start record gives the
// page, the records after it are drawn in order until the end record (or the
// end of the file between records). Throws DrawingError naming the record
// and its offset when a record is cut short or holds less than its fields
// say, and before allocating past `limits`.
Drawing readWpg1Drawing(const uint8_t* data, size_t size, const DrawingLimits& limits = {});

}  // namespace wpgdraw

#endif
