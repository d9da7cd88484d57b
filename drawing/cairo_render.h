// SPDX-License-Identifier: MIT
// A drawing through cairo: a vector PDF, and rasters rendered anti-aliased a
// band of rows at a time, so that memory grows with the width, not the page.
// Text is set in the faces fontconfig finds for the drawing's fonts.
#ifndef WPG_DRAWING_CAIRO_RENDER_H
#define WPG_DRAWING_CAIRO_RENDER_H

#include <cstdint>
#include <cstdio>
#include <functional>

#include "drawing.h"

namespace wpgdraw {

struct RasterSize {
    uint32_t width = 0;
    uint32_t height = 0;
};

// The page at `dpi` dots per inch, at least a pixel a side; 0 x 0 when
// either side would pass 2^31 pixels.
RasterSize rasterSizeAt(const Drawing& drawing, double dpi);

// Receives the rendered rows, top first: width RGBA pixels of 4 bytes, not
// premultiplied.
using RgbaRowSink = std::function<void(const uint8_t* rgba, uint32_t y)>;

// Renders the page at `scale` pixels a point into a raster of `size`, on
// white (every pixel opaque) or on a transparent background.
void renderRaster(const Drawing& drawing, RasterSize size, double scale, bool onWhite, const RgbaRowSink& rows);

// Writes the drawing as a one-page PDF the size of its page; false when
// cairo or a write fails.
bool writePdf(const Drawing& drawing, std::FILE* out);

}  // namespace wpgdraw

#endif
