// SPDX-License-Identifier: MIT
// A WPG drawing converted: its vector records as SVG, PDF or a rendered
// raster.
#ifndef WPG_TOOL_DRAWING_CONVERT_H
#define WPG_TOOL_DRAWING_CONVERT_H

#include <string>

#include "convert.h"
#include "drawing.h"

namespace wpgtool {

// Whether `path` converts to `out` as a drawing: always to SVG and PDF, and to
// a raster when it has no bitmap or --render asks for the whole drawing.
bool convertsAsDrawing(const std::string& path, Format out, const ConvertOptions& options);

// The PNG file of a drawing's bitmap, through the tool's PNG writer.
std::string encodePng(const wpgdraw::ImageShape& image);

// Throws Failure naming the file at fault; leaves no partial output. Says in
// one note what the drawing leaves out.
void convertDrawing(const std::string& inPath, const std::string& inDisplay, const Endpoint& out,
                    const ConvertOptions& options, const NoteSink& note);

}  // namespace wpgtool

#endif
