// SPDX-License-Identifier: MIT
// The plugin "cairo": cairo_render.h behind the entries of cairo_plugin.h.
#include "cairo_plugin.h"

#include <cstring>

namespace wpgdraw {
namespace {

const CairoEntries Entries{rasterSizeAt, renderRaster, writePdf};

}  // namespace
}  // namespace wpgdraw

extern "C" const void* wpg_plugin_entries(const char* build) {
    return std::strcmp(build, WPG_PLUGIN_BUILD) == 0 ? &wpgdraw::Entries : nullptr;
}
