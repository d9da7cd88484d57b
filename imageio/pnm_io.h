// SPDX-License-Identifier: MIT
// Netpbm images: P1 to P6 in (maxval up to 65,535), P4, P5 or P6 out.
#ifndef WPG_TOOL_PNM_IO_H
#define WPG_TOOL_PNM_IO_H

#include <cstdio>
#include <string>
#include <vector>

#include "image.h"
#include "raster_rows.h"

namespace wpgtool {

enum class PnmKind { Bitmap, Graymap, Pixmap, Any };

// Headers by the Netpbm rules: comments wherever white space may stand, one
// white-space byte before a raster.
std::unique_ptr<RasterRows> openPnmRows(std::FILE* in, const std::string& display, const ReadLimits& limits);
RasterImage readPnm(std::FILE* in, const std::string& display);

// Writes WPG rows as PBM (dark pixels black), PGM (luminance) or PPM; Any
// picks the smallest of the three that shows the palette exactly, and PPM
// for rows at RgbDepth, which have none. Each packed
// byte of a row turns into its output bytes through one table lookup.
class PnmRowWriter : public IndexedRowSink {
public:
    PnmRowWriter(std::FILE* out, std::string display, PnmKind kind);
    void begin(const WpgImage& image) override;
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override;
    void finish() override;

private:
    void writeOut(const uint8_t* bytes, size_t count);
    void buildTable(const std::vector<Rgb>& palette);
    void colourRow(const uint8_t* rgb, uint8_t* line) const;
    void flushBlock();

    std::FILE* out_;
    std::string display_;
    PnmKind kind_;
    uint32_t width_ = 0;
    int depth_ = 0;
    uint32_t packedBytes_ = 0;
    size_t bytesPerPacked_ = 0;      // PGM, PPM: output bytes of one packed byte
    std::vector<uint8_t> table_;     // 256 entries of bytesPerPacked_ (PBM: one byte of bits)
    uint8_t keepBits_ = 0xFF;        // PBM from 1 bit: (byte & keepBits_) ^ flipBits_
    uint8_t flipBits_ = 0x00;
    size_t lineBytes_ = 0;           // one output row
    size_t rowSpan_ = 0;             // what forming one row may touch
    // Rows gather here and go to the stream in large writes.
    static constexpr size_t BlockBytes = 256 * 1024;
    std::vector<uint8_t> block_;
    size_t blockUsed_ = 0;
};

// An RGB PPM (P6) written a row at a time: rendered drawings.
class RgbPpmWriter {
public:
    RgbPpmWriter(std::FILE* out, std::string display) : out_(out), display_(std::move(display)) {}
    void begin(uint32_t width, uint32_t height);
    void row(const uint8_t* rgb);
    void end();

private:
    void writeOut(const void* bytes, size_t count);

    std::FILE* out_;
    std::string display_;
    uint32_t width_ = 0;
};

}  // namespace wpgtool

#endif
