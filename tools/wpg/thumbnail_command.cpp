// SPDX-License-Identifier: MIT
#include "thumbnail_command.h"

#include <algorithm>
#include <vector>

#include "drawing_convert.h"
#include "drawing_file.h"
#include "failure.h"
#include "image.h"
#include "input_kind.h"
#include "png_io.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

// Sums each block of source pixels into one output pixel. Only one band of
// output rows is held: memory grows with the width, not the height.
class BoxAverager : public IndexedRowSink {
public:
    BoxAverager(uint32_t longest, RgbPngWriter& png) : longest_(longest), png_(png) {}

    void begin(const WpgImage& image) override {
        palette_ = image.palette;
        depth_ = image.depth;
        indices_.resize(image.width);
        height_ = image.height;
        size_ = thumbnailSize(image.width, image.height, longest_);
        column_.resize(image.width);
        columnWeight_.assign(size_.width, 0);
        for (uint32_t x = 0; x < image.width; ++x) {
            column_[x] = static_cast<uint32_t>(uint64_t{x} * size_.width / image.width);
            ++columnWeight_[column_[x]];
        }
        sums_.assign(size_t{size_.width} * 3, 0);
        output_.resize(size_t{size_.width} * 3);
        png_.begin(size_.width, size_.height);
    }

    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        unpackRow(packed, depth_, static_cast<uint32_t>(indices_.size()), indices_.data());
        const uint8_t* indices = indices_.data();
        const auto band = static_cast<uint32_t>(uint64_t{rowIndex} * size_.height / height_);
        if (band != band_ && rowsInBand_ > 0) emitBand();
        band_ = band;
        for (size_t x = 0; x < column_.size(); ++x) {
            const Rgb colour = indices[x] < palette_.size() ? palette_[indices[x]] : Rgb{};
            uint64_t* sum = &sums_[size_t{column_[x]} * 3];
            sum[0] += colour.r;
            sum[1] += colour.g;
            sum[2] += colour.b;
        }
        ++rowsInBand_;
    }

    void finish() override {
        if (rowsInBand_ > 0) emitBand();
        png_.end();
    }

private:
    void emitBand() {
        for (uint32_t x = 0; x < size_.width; ++x) {
            const uint64_t pixels = uint64_t{columnWeight_[x]} * rowsInBand_;
            for (int c = 0; c < 3; ++c) {
                uint64_t& sum = sums_[size_t{x} * 3 + c];
                output_[size_t{x} * 3 + c] = static_cast<uint8_t>((sum + pixels / 2) / pixels);
                sum = 0;
            }
        }
        png_.row(output_.data());
        rowsInBand_ = 0;
    }

    uint32_t longest_;
    RgbPngWriter& png_;
    std::vector<Rgb> palette_;
    int depth_ = 8;
    std::vector<uint8_t> indices_;        // the row being summed, one index a byte
    uint32_t height_ = 0;
    ThumbnailSize size_;
    std::vector<uint32_t> column_;        // source column -> thumbnail column
    std::vector<uint32_t> columnWeight_;  // source columns in each thumbnail column
    std::vector<uint64_t> sums_;          // red, green, blue of the band being summed
    std::vector<uint8_t> output_;
    uint32_t band_ = 0;
    uint32_t rowsInBand_ = 0;
};

void thumbnailOf(const std::string& in, const std::string& inDisplay, const Endpoint& out, uint32_t longest,
                 const OutputPolicy& policy) {
    const WpgFileInfo info = examineWpg(in, inDisplay);
    if (wpgdraw::isDrawing(info)) {
        const std::string outDisplay = displayName(out, true);
        OutputFile output(out.path, outDisplay, policy);
        drawingThumbnail(info.file->name(), inDisplay, output.stream(), outDisplay, longest);
        output.commit();
        return;
    }
    requireDescribed(inDisplay, info);
    if (info.width == 0 || info.height == 0) {
        throw Failure(inDisplay, "a bitmap of " + withThousands(info.width) + " x " + withThousands(info.height) +
                                     " pixels has no thumbnail");
    }
    const std::string outDisplay = displayName(out, true);
    OutputFile output(out.path, outDisplay, policy);
    RgbPngWriter png(output.stream(), outDisplay);
    BoxAverager averager(longest, png);
    loadWpg(in, inDisplay, info, averager);
    output.commit();
}

}  // namespace

ThumbnailSize thumbnailSize(uint32_t width, uint32_t height, uint32_t longest) {
    const uint32_t longer = std::max(width, height);
    if (longer <= longest) return ThumbnailSize{width, height};
    auto scaled = [&](uint32_t side) {
        return std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{side} * longest + longer / 2) / longer));
    };
    return ThumbnailSize{scaled(width), scaled(height)};
}

void makeThumbnail(const Endpoint& in, const Endpoint& out, uint32_t longest, const ConvertOptions& options) {
    const std::string inDisplay = displayName(in, false);
    if (options.filesOnly) {
        const HeldInput held(in.path, inDisplay,
                             "which a batch does not read (make its thumbnail on its own to read it as a stream)");
        thumbnailOf(held.path(), inDisplay, out, longest, options.output);
        return;
    }
    const WpgInput input(in.path, inDisplay);
    thumbnailOf(input.path(), inDisplay, out, longest, options.output);
}

}  // namespace wpgtool
