// SPDX-License-Identifier: MIT
// The renderer of cairo_render.h as a program loads it once it first renders
// a drawing or writes one as PDF: from the plugin "cairo" (host/plugins.h),
// which brings cairo, fontconfig and what they need along, so that the
// program itself links none of them.
#ifndef WPG_DRAWING_CAIRO_PLUGIN_H
#define WPG_DRAWING_CAIRO_PLUGIN_H

#include "cairo_render.h"
#include "plugins.h"

namespace wpgdraw {

struct CairoEntries {
    decltype(&wpgdraw::rasterSizeAt) rasterSizeAt;
    decltype(&wpgdraw::renderRaster) renderRaster;
    decltype(&wpgdraw::writePdf) writePdf;
};

inline const CairoEntries& cairoRenderer() { return wpgtool::pluginEntries<CairoEntries>("cairo"); }

}  // namespace wpgdraw

#endif
