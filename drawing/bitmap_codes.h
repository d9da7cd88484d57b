// SPDX-License-Identifier: MIT
// The rows of a version 1 bitmap placed in a drawing, from the row codes to
// one colour index a byte.
#ifndef WPG_DRAWING_BITMAP_CODES_H
#define WPG_DRAWING_BITMAP_CODES_H

#include <cstdint>
#include <vector>

#include "byte_span.h"

namespace wpgdraw {

// The depths a drawing's bitmaps come in: the filter's three, and 2.
bool isDrawingBitmapDepth(uint32_t depth);

// One packed row of `depth` bits an index, the first pixel in the high
// bits, as a byte an index into `out` (`columns` bytes).
void unpackIndices(const uint8_t* packed, uint32_t depth, uint32_t columns, uint8_t* out);

// Decodes `codes` into `indices` (columns * rows bytes, resized here). The
// codes are read as one stream of packed bytes, as the readers of drawings do:
// a code may run on into the next row, and a repeat copies the row before.
// Rows the codes do not reach stay index 0; returns false when there were
// such rows.
bool decodeBitmapRows(ByteSpan codes, uint32_t depth, uint32_t columns, uint32_t rows,
                      std::vector<uint8_t>& indices);

}  // namespace wpgdraw

#endif
