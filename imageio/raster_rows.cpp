// SPDX-License-Identifier: MIT
#include "raster_rows.h"

#include <algorithm>

#include "failure.h"
#include "text.h"
#include "wpg_format.h"

namespace wpgtool {
namespace {

// Target size of a RowStore block, 1 MiB: rows of 4,000 bytes go 262 to a block, and a row longer
// than the target gets a block of its own.
constexpr size_t StoreBlockBytes = size_t{1} << 20;

}  // namespace

// Both values stay at 1 or more, because row() divides by rowsPerBlock_. rowBytes_ has to be
// declared before rowsPerBlock_, which is computed from it.
RowStore::RowStore(size_t rowBytes)
    : rowBytes_(std::max<size_t>(rowBytes, 1)), rowsPerBlock_(std::max<size_t>(1, StoreBlockBytes / rowBytes_)) {}

uint8_t* RowStore::append() {
    // True for the first row too (0 == 0). A full store gains a block and never moves the old
    // ones, so row pointers handed out earlier stay valid.
    if (rows_ == blocks_.size() * rowsPerBlock_) {
        blocks_.emplace_back(new uint8_t[rowsPerBlock_ * rowBytes_]);
    }
    return row(rows_++);
}

RasterImage readWholeImage(RasterRows& rows) {
    const RasterHeader& header = rows.header();
    RasterImage image;
    image.width = header.width;
    image.height = header.height;
    image.kind = header.format == RowFormat::Rgbx ? PixelKind::Rgb
               : header.format == RowFormat::Index ? PixelKind::Indexed : PixelKind::Gray;
    image.indexBits = header.indexBits;
    image.palette = header.palette;
    image.resolution = header.resolution;
    image.reducedSampleMaximum = header.reducedSampleMaximum;
    const size_t samplesPerPixel = image.kind == PixelKind::Rgb ? 3 : 1;
    // Room for one row only: the height is just the header's claim until read() has delivered the
    // rows, and the vector grows as they arrive.
    image.samples.reserve(static_cast<size_t>(header.width) * samplesPerPixel);
    std::vector<uint8_t> row(rowBytesOf(header));
    for (uint32_t y = 0; y < header.height; ++y) {
        rows.read(row.data());
        for (uint32_t x = 0; x < header.width; ++x) {
            if (header.format == RowFormat::Bits) {
                // A set bit is black, so it becomes grey 0.
                image.samples.push_back(bitAt(row.data(), x) ? 0 : 255);
            } else if (header.format == RowFormat::Rgbx) {
                image.samples.insert(image.samples.end(), row.begin() + 4 * x, row.begin() + 4 * x + 3);
            } else {
                image.samples.push_back(row[x]);
            }
        }
    }
    // Asked only after the last row, since a reader may not know the answer sooner.
    image.compositedAlpha = rows.compositedAlpha();
    return image;
}

// PnmRows calls this before it sizes its row buffers. readPnm passes default limits, so there only
// the zero and per-side checks apply.
void checkRasterSize(uint32_t width, uint32_t height, const ReadLimits& limits, const std::string& display) {
    const std::string size = withThousands(width) + " x " + withThousands(height) + " pixels";
    if (width == 0 || height == 0) throw Failure(display, "has no pixels (" + size + ")");
    if (width > uint32_t{wpg::MaxDimension} || height > uint32_t{wpg::MaxDimension}) {
        throw Failure(display, withThousands(width) + " x " + withThousands(height) + " pixels: " +
                                   wpg::DimensionLimitText);
    }
    const uint64_t pixels = uint64_t{width} * height;
    // A count equal to the limit still passes.
    if (limits.maxPixels != 0 && pixels > limits.maxPixels) {
        throw Failure(display, size + " is over the limit of " + withThousands(limits.maxPixels) +
                                   " pixels (--max-pixels)");
    }
}

}  // namespace wpgtool
