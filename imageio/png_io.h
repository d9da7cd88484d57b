// SPDX-License-Identifier: MIT
// PNG through libpng: rows in as they are decoded, WPG rows out likewise.
#ifndef WPG_TOOL_PNG_IO_H
#define WPG_TOOL_PNG_IO_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"
#include "raster_rows.h"

namespace wpgtool {

// Palette PNGs keep their indices; alpha is composited onto white and 16-bit
// samples are rounded to 8. Refuses images over 65,535 pixels a side before
// reading their pixels, and so are images without pixels.
std::unique_ptr<RasterRows> openPngRows(std::FILE* in, const std::string& display, const ReadLimits& limits);
RasterImage readPng(std::FILE* in, const std::string& display);

// How hard the PNG writer compresses: Fast (the default) for speed, Best for
// the smallest files, Default for zlib's usual trade.
enum class PngCompression { Fast, Default, Best };

// Writes a palette PNG of the WPG file's own depth (1, 2, 4 or 8) with its
// exact indices, or an RGB PNG of a bitmap at RgbDepth, and the resolution
// as pHYs; row by row, each row handed to libpng packed as the file packs it. When the colour map is shorter than the depth allows, the
// palette must also name the highest index the rows use, which only the last
// row tells: the (compressed) output is then held until finish.
class PngRowWriter : public IndexedRowSink {
public:
    PngRowWriter(std::FILE* out, std::string display, PngCompression compression = PngCompression::Fast);
    ~PngRowWriter() override;
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    void begin(const WpgImage& image) override;
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override;
    void finish() override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

// An RGB PNG written a row at a time (thumbnails, rendered drawings), with
// the resolution as pHYs when it is known.
class RgbPngWriter {
public:
    RgbPngWriter(std::FILE* out, std::string display);
    ~RgbPngWriter();
    RgbPngWriter(const RgbPngWriter&) = delete;
    RgbPngWriter& operator=(const RgbPngWriter&) = delete;

    void begin(uint32_t width, uint32_t height, Resolution resolution = {});
    void row(const uint8_t* rgb);
    void end();

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace wpgtool

#endif
