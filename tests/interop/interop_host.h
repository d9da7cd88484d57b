// SPDX-License-Identifier: MIT
// A small host for the built module: it loads a WPG file into an indexed
// image and saves an indexed image as a WPG file, through the module's
// entries and callbacks only, the way an application would.
#ifndef WPG_INTEROP_HOST_H
#define WPG_INTEROP_HOST_H

#include <cstdint>
#include <string>
#include <vector>

namespace interop {

struct Rgb {
    uint8_t r = 0, g = 0, b = 0;
    bool operator==(const Rgb& o) const { return r == o.r && g == o.g && b == o.b; }
    bool operator!=(const Rgb& o) const { return !(*this == o); }
};

std::string hexRgb(const Rgb& c);

// One palette index per pixel, rows top first.
struct IndexedImage {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 8;
    std::vector<uint8_t> pixels;
    std::vector<Rgb> palette;
    uint16_t xResolution = 75;
    uint16_t yResolution = 75;

    uint8_t at(int32_t x, int32_t y) const {
        return pixels[static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x)];
    }
};

struct RgbImage {
    int32_t width = 0;
    int32_t height = 0;
    std::vector<uint8_t> rgb;  // r, g, b per pixel, rows top first

    Rgb at(int32_t x, int32_t y) const {
        size_t i = 3 * (static_cast<size_t>(y) * static_cast<size_t>(width) + static_cast<size_t>(x));
        return {rgb[i], rgb[i + 1], rgb[i + 2]};
    }
};

struct LoadResult {
    int32_t status = 0;         // the module's result code
    int32_t fileColorCount = 0; // colours the file's maps named; 0 means the default palette
    IndexedImage image;
};

// fltInfo for the size, then fltLoad into an indexed image. A file without a
// colour map gets defaultPalette(depth).
LoadResult loadWpg(const std::string& path);

// fltSave of the image at its own depth; the module's result code.
int32_t saveWpg(const std::string& path, const IndexedImage& image);

// The tool's palette for a file without a colour map, which is meant to be
// what the peer readers show.
std::vector<Rgb> defaultPalette(int32_t depth);

// Pixels through the palette; an index past its end is black, as in the loader.
RgbImage toRgb(const IndexedImage& image);

}  // namespace interop

#endif
