// SPDX-License-Identifier: MIT
#include "wpg2_bitmaps.h"

#include <algorithm>

#include "bitmap_codes.h"
#include "bitmap_rows.h"
#include "bitmaps.h"
#include "byte_source.h"
#include "frames.h"
#include "image.h"

namespace wpgdraw {
namespace {

// A palette padded to every index the depth reaches, so that each index
// has a colour (black past the file's).
std::vector<Colour> paletteOf(const wpg2::BitmapInfo& bitmap) {
    std::vector<Colour> palette;
    for (const wpgtool::Rgb& c : wpgtool::version2Palette(bitmap)) palette.push_back({c.r, c.g, c.b});
    // A depth of 4 gives exactly 16 entries; a longer palette would be cut to that size.
    palette.resize(size_t{1} << bitmap.bitsPerPixel);
    return palette;
}

// The rows into `image`, top row first; false when they stop short.
bool decodeRows(wpg2::Window& window, const wpg2::BitmapInfo& bitmap, ImageShape& image) {
    const size_t columns = bitmap.width;
    const bool trueColour = bitmap.bitsPerPixel == wpgtool::RgbDepth;
    // Fills only the vector that fits the depth: three bytes a pixel for true colour, otherwise
    // one index byte.
    std::vector<uint8_t>& pixels = trueColour ? image.rgb : image.indices;
    const size_t rowBytes = trueColour ? columns * 3 : columns;
    // Zeroed first, so rows that never arrive stay black or at index 0.
    pixels.assign(rowBytes * bitmap.height, 0);
    wpg2::BitmapRows rows(window, bitmap);
    uint8_t* out = pixels.data();
    for (const uint8_t* row = rows.next(); row != nullptr; row = rows.next(), out += rowBytes) {
        if (trueColour) {
            std::copy_n(row, rowBytes, out);
        } else {
            unpackIndices(row, static_cast<uint32_t>(bitmap.bitsPerPixel), bitmap.width, out);
        }
    }
    // next() returns null both at the end and on a fault, so only fault() tells a whole bitmap
    // from a short one.
    return rows.fault() == wpg2::RowsFault::None;
}

}  // namespace

std::vector<Wpg2Bitmap> decodeWpg2Bitmaps(const uint8_t* data, size_t size, uint64_t maxPixels) {
    std::vector<Wpg2Bitmap> bitmaps;
    wpg2::MemorySource source(data, size);
    wpg2::Window window(source);
    uint64_t pixels = 0;
    // Returning true carries the scan on to the next bitmap, whatever became of this one.
    wpg2::scanBitmaps(source, [&](const wpg2::BitmapInfo& info) {
        // Added before any test, so the result has an entry for each bitmap reported, in order.
        // One that cannot be decoded keeps its resolution and the default outcome.
        Wpg2Bitmap& bitmap = bitmaps.emplace_back();
        bitmap.xResolution = info.xResolution;
        bitmap.yResolution = info.yResolution;
        if (!info.decodable()) return true;
        const uint64_t count = uint64_t{info.width} * info.height;
        // Subtracting avoids overflow, as `pixels` never exceeds the limit. A refused bitmap is
        // not counted: with a limit of 100 and 60 used, one of 50 is refused and a later one of 30
        // still decodes.
        if (count > maxPixels - pixels) {
            bitmap.outcome = Wpg2BitmapOutcome::OverLimit;
            return true;
        }
        pixels += count;
        bitmap.image.columns = info.width;
        bitmap.image.rows = info.height;
        if (info.bitsPerPixel != wpgtool::RgbDepth) bitmap.image.palette = paletteOf(info);
        const bool whole = decodeRows(window, info, bitmap.image);
        bitmap.outcome = whole ? Wpg2BitmapOutcome::Decoded : Wpg2BitmapOutcome::CutShort;
        return true;
    });
    return bitmaps;
}

}  // namespace wpgdraw
