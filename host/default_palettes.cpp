// SPDX-License-Identifier: MIT
#include "default_palettes.h"

#include "wpg_default_palettes.h"

namespace wpgtool {

std::vector<Rgb> defaultPalette(int depth) {
    int32_t count = 0;
    const WpgRgb* colours = WpgDefaultPalette(depth == 1 || depth == 4 ? depth : 8, &count);
    std::vector<Rgb> palette;
    palette.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) palette.push_back(Rgb{colours[i].red, colours[i].green, colours[i].blue});
    return palette;
}

}  // namespace wpgtool
