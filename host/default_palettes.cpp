// SPDX-License-Identifier: MIT
#include "default_palettes.h"

#include "wpg_default_palettes.h"

namespace wpgtool {

std::vector<Rgb> defaultPalette(int depth) {
    int32_t count = 0;
    // A depth other than 1 or 4 gets the 8-bit table; the call sets count, which bounds the copy.
    const WpgRgb* colours = WpgDefaultPalette(depth == 1 || depth == 4 ? depth : 8, &count);
    std::vector<Rgb> palette;
    palette.reserve(static_cast<size_t>(count));
    for (int32_t i = 0; i < count; ++i) palette.push_back(Rgb{colours[i].red, colours[i].green, colours[i].blue});
    return palette;
}

std::vector<Rgb> greyRamp(int depth) {
    const uint32_t count = 1u << depth;
    std::vector<Rgb> palette;
    palette.reserve(count);
    for (uint32_t i = 0; i < count; ++i) {
        // Multiplying before dividing keeps the steps even: depth 2 gives 0, 85, 170 and 255.
        // Depth 0 would divide by zero.
        const auto grey = static_cast<uint8_t>(i * 255 / (count - 1));
        palette.push_back(Rgb{grey, grey, grey});
    }
    return palette;
}

}  // namespace wpgtool
