// SPDX-License-Identifier: MIT
// A drawing as SVG 1.1: a path for each shape with its fill and stroke, text
// as text in the drawing's fonts, bitmaps as embedded PNG images; sized in
// inches, the viewBox in points.
#ifndef WPG_DRAWING_SVG_WRITER_H
#define WPG_DRAWING_SVG_WRITER_H

#include <cstdio>
#include <functional>
#include <string>

#include "drawing.h"

namespace wpgdraw {

// The PNG file of a bitmap, for embedding; the caller brings the codec.
using PngEncoder = std::function<std::string(const ImageShape& image)>;

// Writes the SVG document to `out`; false when a write fails.
bool writeSvg(const Drawing& drawing, std::FILE* out, const PngEncoder& png);

// The base64 of `bytes` (RFC 4648, with padding), as a data URI holds it.
std::string base64(const std::string& bytes);

}  // namespace wpgdraw

#endif
