// SPDX-License-Identifier: MIT
// The PNG codec of png_io.h as a program loads it once it first reads or
// writes a PNG: from the plugin "png" (host/plugins.h), which brings libpng
// and zlib along, so that the program itself links neither.
#ifndef WPG_IMAGEIO_PNG_PLUGIN_H
#define WPG_IMAGEIO_PNG_PLUGIN_H

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>

#include "plugins.h"
#include "png_io.h"

namespace wpgtool {

// An RgbPngWriter, through the plugin.
class RgbPngOutput {
public:
    virtual ~RgbPngOutput() = default;
    virtual void begin(uint32_t width, uint32_t height, Resolution resolution = {}) = 0;
    virtual void row(const uint8_t* rgb) = 0;
    virtual void end() = 0;
};

struct PngEntries {
    decltype(&openPngRows) openRows;
    // A PngRowWriter.
    std::unique_ptr<IndexedRowSink> (*indexedWriter)(std::FILE* out, std::string display, PngCompression compression);
    std::unique_ptr<RgbPngOutput> (*rgbWriter)(std::FILE* out, std::string display);
};

inline const PngEntries& pngCodec() { return pluginEntries<PngEntries>("png"); }

}  // namespace wpgtool

#endif
