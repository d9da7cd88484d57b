// SPDX-License-Identifier: MIT
// The pixels of a version 2 drawing's bitmaps, each Bitmap_Data record's in
// file order, decoded through the version 2 reader's bitmaps (wpg2/) with
// the palette in force where it stands. Where a bitmap goes on the page is
// the drawing reader's, from the Bitmap record before it.
#ifndef WPG_DRAWING_WPG2_BITMAPS_H
#define WPG_DRAWING_WPG2_BITMAPS_H

#include <cstddef>
#include <cstdint>
#include <vector>

#include "drawing.h"

namespace wpgdraw {

enum class Wpg2BitmapOutcome : uint8_t {
    Decoded,
    CutShort,      // decoded as far as its codes go; the missing rows index 0
    Undecodable,   // a depth, compression or header the reader does not read
    OverLimit,     // past the drawing's limit of bitmap pixels: not decoded
};

struct Wpg2Bitmap {
    Wpg2BitmapOutcome outcome = Wpg2BitmapOutcome::Undecodable;
    ImageShape image;            // its pixels and palette; not yet placed
    uint32_t xResolution = 0;    // dots per inch, from its Bitmap record; 0 where none
    uint32_t yResolution = 0;

    bool drawn() const { return outcome == Wpg2BitmapOutcome::Decoded || outcome == Wpg2BitmapOutcome::CutShort; }
};

// Every Bitmap_Data record of the file in `data`, in file order, holding
// all of them to `maxPixels` pixels together.
std::vector<Wpg2Bitmap> decodeWpg2Bitmaps(const uint8_t* data, size_t size, uint64_t maxPixels);

}  // namespace wpgdraw

#endif
