// Netpbm images: P1 to P6 in (maxval up to 65,535), P4, P5 or P6 out.
#ifndef WPG_TOOL_PNM_IO_H
#define WPG_TOOL_PNM_IO_H

#include <cstdio>
#include <string>
#include <vector>

#include "image.h"

namespace wpgtool {

enum class PnmKind { Bitmap, Graymap, Pixmap, Any };

RasterImage readPnm(std::FILE* in, const std::string& display);

// Writes WPG rows as PBM (dark pixels black), PGM (luminance) or PPM; Any
// picks the smallest of the three that shows the palette exactly.
class PnmRowWriter : public IndexedRowSink {
public:
    PnmRowWriter(std::FILE* out, std::string display, PnmKind kind);
    void begin(const WpgImage& image) override;
    void row(const uint8_t* indices, uint32_t rowIndex) override;
    void finish() override;

private:
    void put(const uint8_t* bytes, size_t count);

    std::FILE* out_;
    std::string display_;
    PnmKind kind_;
    uint32_t width_ = 0;
    std::vector<Rgb> palette_;
    std::vector<uint8_t> line_;
};

}  // namespace wpgtool

#endif
