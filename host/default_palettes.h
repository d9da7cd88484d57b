// SPDX-License-Identifier: MIT
// The colours of a WPG bitmap that carries no colour map.
#ifndef WPG_TOOL_DEFAULT_PALETTES_H
#define WPG_TOOL_DEFAULT_PALETTES_H

#include <vector>

#include "image.h"

namespace wpgtool {

// The module's exported defaults (wpg_default_palettes.h) as the tool's
// colours: black and white for 1 bit, the 16- and 256-colour tables for 4 and
// 8 bits.
std::vector<Rgb> defaultPalette(int depth);

// What the readers of version 2 files show for a bitmap before which the
// file has no palette: 2^depth greys from black to white (depth 1 to 8).
std::vector<Rgb> greyRamp(int depth);

}  // namespace wpgtool

#endif
