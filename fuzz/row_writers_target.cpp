// SPDX-License-Identifier: MIT
// The tool's writers of decoded rows on arbitrary bitmaps: PBM, PGM and PPM
// rows and thumbnails, each held byte for byte to the plain reference
// (tests/support/reference_writers.h). The input: the depth (first byte, of
// 1, 2, 4, 8 or 24), the thumbnail's longest side (second byte, plus one),
// the width (two bytes, little-endian, up to 1,024), the palette's length
// (one byte, at most the depth's colours; none at 24 bits) and its entries
// (red, green, blue), then the packed rows, as many whole rows as there are
// bytes for (at most 64).
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <vector>

#include "box_average.h"
#include "pnm_io.h"
#include "reference_writers.h"

namespace {

constexpr size_t HeaderBytes = 5;
constexpr uint32_t MaxWidth = 1024;
constexpr uint32_t MaxRows = 64;
constexpr int Depths[] = {1, 2, 4, 8, wpgtool::RgbDepth};

struct CollectedRgb : wpgtool::RgbRowSink {
    void begin(uint32_t w, uint32_t h) override {
        width = w;
        height = h;
    }
    void row(const uint8_t* rgb) override { pixels.insert(pixels.end(), rgb, rgb + size_t{width} * 3); }
    void end() override {}
    uint32_t width = 0, height = 0;
    std::vector<uint8_t> pixels;
};

void feed(const wpgtool::WpgImage& image, const uint8_t* rows, wpgtool::IndexedRowSink& sink) {
    const size_t rowBytes = wpgtool::rowBytesAt(image.depth, image.width);
    sink.begin(image);
    for (uint32_t y = 0; y < image.height; ++y) sink.packedRow(rows + y * rowBytes, y);
    sink.finish();
}

void checkPnm(const wpgtool::WpgImage& image, const uint8_t* rows, const reference::Pixels& pixels,
              wpgtool::PnmKind kind, reference::PnmOut plain) {
    char* bytes = nullptr;
    size_t size = 0;
    std::FILE* out = open_memstream(&bytes, &size);
    if (out == nullptr) return;
    {
        wpgtool::PnmRowWriter writer(out, "out", kind);
        feed(image, rows, writer);
    }
    std::fclose(out);
    const std::vector<uint8_t> expected = reference::pnmOf(pixels, plain);
    const bool same = std::vector<uint8_t>(bytes, bytes + size) == expected;
    std::free(bytes);
    if (!same) std::abort();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (size < HeaderBytes) return 0;
    wpgtool::WpgImage image;
    image.depth = Depths[data[0] % 5];
    const uint32_t longest = data[1] + 1u;
    image.width = (data[2] | uint32_t{data[3]} << 8) % MaxWidth + 1;
    const size_t colours = wpgtool::isIndexedDepth(image.depth) ? data[4] % ((size_t{1} << image.depth) + 1) : 0;
    size_t at = HeaderBytes;
    for (size_t i = 0; i < colours && at + 3 <= size; ++i, at += 3) {
        image.palette.push_back(wpgtool::Rgb{data[at], data[at + 1], data[at + 2]});
    }
    const size_t rowBytes = wpgtool::rowBytesAt(image.depth, image.width);
    image.height = static_cast<uint32_t>(std::min<size_t>((size - at) / rowBytes, MaxRows));
    if (image.height == 0) return 0;
    const uint8_t* rows = data + at;

    std::vector<const uint8_t*> rowStarts;
    for (uint32_t y = 0; y < image.height; ++y) rowStarts.push_back(rows + y * rowBytes);
    const reference::Pixels pixels = reference::pixelsOf(image.depth, image.width, image.palette, rowStarts);

    checkPnm(image, rows, pixels, wpgtool::PnmKind::Bitmap, reference::PnmOut::Pbm);
    checkPnm(image, rows, pixels, wpgtool::PnmKind::Graymap, reference::PnmOut::Pgm);
    checkPnm(image, rows, pixels, wpgtool::PnmKind::Pixmap, reference::PnmOut::Ppm);

    CollectedRgb thumbnail;
    wpgtool::BoxAverager averager(longest, thumbnail);
    feed(image, rows, averager);
    if (thumbnail.pixels != reference::thumbnailOf(pixels, thumbnail.width, thumbnail.height)) std::abort();
    return 0;
}
