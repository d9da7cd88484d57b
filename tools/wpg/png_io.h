// PNG through libpng: whole images in, WPG rows out as they are decoded.
#ifndef WPG_TOOL_PNG_IO_H
#define WPG_TOOL_PNG_IO_H

#include <cstdio>
#include <memory>
#include <string>

#include "image.h"

namespace wpgtool {

// Palette PNGs keep their indices; alpha is composited onto white and 16-bit
// samples are rounded to 8. Refuses images over 65,535 pixels a side before
// reading their pixels.
RasterImage readPng(std::FILE* in, const std::string& display);

// Writes a palette PNG of the WPG file's own depth with its exact indices,
// and the resolution as pHYs; row by row.
class PngRowWriter : public IndexedRowSink {
public:
    PngRowWriter(std::FILE* out, std::string display);
    ~PngRowWriter() override;
    PngRowWriter(const PngRowWriter&) = delete;
    PngRowWriter& operator=(const PngRowWriter&) = delete;

    void begin(const WpgImage& image) override;
    void row(const uint8_t* indices, uint32_t rowIndex) override;
    void finish() override;

    struct State;

private:
    std::unique_ptr<State> state_;
};

}  // namespace wpgtool

#endif
