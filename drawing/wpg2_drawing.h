// SPDX-License-Identifier: MIT
// The vector records of a WPG version 2 file as a drawing, read through the
// version 2 record layer (wpg2_reader).
#ifndef WPG_DRAWING_WPG2_DRAWING_H
#define WPG_DRAWING_WPG2_DRAWING_H

#include <cstddef>
#include <cstdint>
#include <string>

#include "drawing.h"

namespace wpgdraw {

// Reads the whole file, `size` bytes at `data`: Start_WPG gives the page,
// its units and the precision of positions; the records after it are drawn
// in order until End_WPG (or the end of the file between records), records
// with an extension holding the records after them (groups, compound
// polygons, capsules). Throws DrawingError naming the record and its offset
// when a record is cut short or holds less than its fields say, and before
// allocating or nesting past `limits`.
Drawing readWpg2Drawing(const uint8_t* data, size_t size, const DrawingLimits& limits = {});

// Whether the file header of `size` bytes at `data` is that of version 2.
bool isWpg2Header(const uint8_t* data, size_t size);

}  // namespace wpgdraw

#endif
