// SPDX-License-Identifier: MIT
// A WPG drawing converted: its vector records as SVG, PDF or a rendered
// raster, and its thumbnail.
#ifndef WPG_TOOL_DRAWING_CONVERT_H
#define WPG_TOOL_DRAWING_CONVERT_H

#include <cstdint>
#include <string>

#include "convert.h"
#include "described_file.h"
#include "drawing.h"
#include "record_walk.h"
#include "wpg_host.h"

namespace wpgtool {

// Whether a WPG file converts to `out` as a drawing: always to SVG and PDF,
// and to a raster when it is a drawing (WpgBitmaps::drawing) or --render
// asks for the whole drawing.
bool convertsAsDrawing(bool drawing, Format out, const ConvertOptions& options);

// The PNG file of a drawing's bitmap, through the tool's PNG writer.
std::string encodePng(const wpgdraw::ImageShape& image);

// Throws Failure naming the file at fault; leaves no partial output. Says in
// one note what the drawing leaves out.
void convertDrawing(const std::string& inPath, const std::string& inDisplay, const Endpoint& out,
                    const ConvertOptions& options, const NoteSink& note);

// The drawing rendered with `longest` pixels on its longer side, as an RGB
// PNG into `out`.
void drawingThumbnail(const std::string& inPath, const std::string& inDisplay, std::FILE* out,
                      const std::string& outDisplay, uint32_t longest);

}  // namespace wpgtool

#endif
