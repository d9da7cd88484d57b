// SPDX-License-Identifier: MIT
// The writers' word-at-a-time loops held to plain references written pixel by
// pixel from the rules, over random images of every depth: thumbnails (set bits counted in
// 1-bit rows, colours added three to a word), PBM, PGM and PPM rows, and an
// encode's colour census with the indices it gives as it counts.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <utility>
#include <vector>

#include "box_average.h"
#include "file_palette.h"
#include "indexing.h"
#include "pnm_io.h"
#include "reference_writers.h"

using wpgtool::Rgb;

namespace {

// A random bitmap as the module hands it over: packed rows whose bits after
// the last pixel are random too, and the colours of its pixels.
struct Bitmap {
    wpgtool::WpgImage image;
    std::vector<std::vector<uint8_t>> packed;
    reference::Pixels pixels;
};

Bitmap bitmapOf(int depth, uint32_t width, std::vector<std::vector<uint8_t>> packed, std::vector<Rgb> palette) {
    Bitmap b;
    b.image.width = width;
    b.image.height = static_cast<uint32_t>(packed.size());
    b.image.depth = depth;
    b.image.palette = std::move(palette);
    std::vector<const uint8_t*> rows;
    for (const std::vector<uint8_t>& row : packed) rows.push_back(row.data());
    b.pixels = reference::pixelsOf(depth, width, b.image.palette, rows);
    b.packed = std::move(packed);
    return b;
}

Bitmap randomBitmap(std::mt19937& random, int depth, uint32_t width, uint32_t height, std::vector<Rgb> palette) {
    std::vector<std::vector<uint8_t>> rows(height, std::vector<uint8_t>(wpgtool::rowBytesAt(depth, width)));
    for (std::vector<uint8_t>& row : rows) {
        for (uint8_t& byte : row) byte = static_cast<uint8_t>(random());
    }
    return bitmapOf(depth, width, std::move(rows), std::move(palette));
}

std::vector<Rgb> randomPalette(std::mt19937& random, size_t count) {
    std::vector<Rgb> out;
    for (size_t i = 0; i < count; ++i) out.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    return out;
}

void feed(const Bitmap& b, wpgtool::IndexedRowSink& sink) {
    sink.begin(b.image);
    for (uint32_t y = 0; y < b.image.height; ++y) sink.packedRow(b.packed[y].data(), y);
    sink.finish();
}

struct CollectedRgb : wpgtool::RgbRowSink {
    void begin(uint32_t w, uint32_t h) override {
        width = w;
        height = h;
    }
    void row(const uint8_t* rgb) override { pixels.insert(pixels.end(), rgb, rgb + size_t{width} * 3); }
    void end() override { ++ends; }
    uint32_t width = 0, height = 0;
    int ends = 0;
    std::vector<uint8_t> pixels;
};

std::vector<uint8_t> written(std::FILE* file) {
    std::vector<uint8_t> bytes(static_cast<size_t>(std::ftell(file)));
    std::rewind(file);
    EXPECT_EQ(std::fread(bytes.data(), 1, bytes.size(), file), bytes.size());
    return bytes;
}

// The depths a bitmap's rows come at: indices of 1, 2, 4 and 8 bits, colours of 24.
constexpr int Depths[] = {1, 2, 4, 8, wpgtool::RgbDepth};

// Palettes of every length up to the depth's, some shorter than the indices
// reach; none at 24 bits.
std::vector<Rgb> randomPaletteFor(std::mt19937& random, int depth) {
    if (!wpgtool::isIndexedDepth(depth)) return {};
    return randomPalette(random, 1 + random() % (size_t{1} << depth));
}

std::vector<uint8_t> plainThumbnail(const Bitmap& b, wpgtool::ThumbnailSize size) {
    return reference::thumbnailOf(b.pixels, size.width, size.height);
}

}  // namespace

TEST(ToolFastPaths, ThumbnailsAreThePlainMeansOfTheirBlocks) {
    std::mt19937 random(22);
    const Rgb black{0, 0, 0}, white{255, 255, 255};
    for (int round = 0; round < 300; ++round) {
        const int depth = Depths[round % 5];
        const uint32_t width = 1 + random() % 300, height = 1 + random() % 40;
        const uint32_t longest = std::vector<uint32_t>{1, 2, 3, 7, 50, 301}[random() % 6];
        const Bitmap b = randomBitmap(random, depth, width, height,
                                      depth == 1 && round % 2 ? std::vector<Rgb>{white, black}
                                                              : randomPaletteFor(random, depth));
        SCOPED_TRACE(std::to_string(depth) + " bits, " + std::to_string(width) + " x " + std::to_string(height) +
                     " at " + std::to_string(longest));
        CollectedRgb out;
        wpgtool::BoxAverager averager(longest, out);
        feed(b, averager);
        const wpgtool::ThumbnailSize size = wpgtool::thumbnailSize(width, height, longest);
        ASSERT_EQ(out.width, size.width);
        ASSERT_EQ(out.height, size.height);
        EXPECT_EQ(out.ends, 1);
        ASSERT_EQ(out.pixels, plainThumbnail(b, size));
    }
}

// Blocks wide enough that the three colours added in one word must be moved
// to wider sums on the way: rows of the brightest pixels only, and random ones.
TEST(ToolFastPaths, ThumbnailsOfWideBlocksKeepEveryColour) {
    std::mt19937 random(7);
    for (int depth : Depths) {
        for (uint32_t width : {8193u, 8227u, 20001u}) {
            std::vector<Rgb> palette(wpgtool::isIndexedDepth(depth) ? size_t{1} << depth : 0, Rgb{255, 254, 253});
            if (!palette.empty()) palette[0] = Rgb{1, 2, 3};
            const size_t rowBytes = wpgtool::rowBytesAt(depth, width);
            const Bitmap brightest = bitmapOf(depth, width, {std::vector<uint8_t>(rowBytes, 0xFF)}, palette);
            const Bitmap mixed = randomBitmap(random, depth, width, 3, palette);
            for (const Bitmap* b : {&brightest, &mixed}) {
                CollectedRgb out;
                wpgtool::BoxAverager averager(1, out);
                feed(*b, averager);
                EXPECT_EQ(out.pixels, plainThumbnail(*b, wpgtool::thumbnailSize(width, b->image.height, 1)))
                    << depth << " bits, width " << width;
            }
        }
    }
}

TEST(ToolFastPaths, PnmRowsAreThePlainPixels) {
    std::mt19937 random(3);
    const Rgb black{0, 0, 0}, white{255, 255, 255}, dark{40, 40, 40}, light{200, 200, 200};
    // At 1 bit a PBM row is the packed row kept, complemented or made
    // constant, eight bytes at a time and then byte by byte.
    const std::vector<std::vector<Rgb>> bitPalettes = {{black, white}, {white, black}, {dark, black},
                                                       {light, white}, {light}};
    for (int round = 0; round < 120; ++round) {
        const int depth = Depths[round % 5];
        const uint32_t width = 1 + random() % 200;
        const std::vector<Rgb> palette = depth == 1 ? bitPalettes[random() % bitPalettes.size()]
                                                    : randomPaletteFor(random, depth);
        const Bitmap b = randomBitmap(random, depth, width, 4, palette);
        const std::pair<wpgtool::PnmKind, reference::PnmOut> kinds[] = {
            {wpgtool::PnmKind::Bitmap, reference::PnmOut::Pbm},
            {wpgtool::PnmKind::Graymap, reference::PnmOut::Pgm},
            {wpgtool::PnmKind::Pixmap, reference::PnmOut::Ppm}};
        for (const auto& [kind, plain] : kinds) {
            SCOPED_TRACE(std::to_string(depth) + " bits, width " + std::to_string(width) + ", kind " +
                         std::to_string(int(kind)));
            std::FILE* file = std::tmpfile();
            ASSERT_NE(file, nullptr);
            wpgtool::PnmRowWriter writer(file, "out", kind);
            feed(b, writer);
            EXPECT_EQ(written(file), reference::pnmOf(b.pixels, plain));
            std::fclose(file);
        }
    }
}

// Grey and colour rows whose colours fit a file's palette: the census's own
// indices taken through the plan's table (the rows a PNM file keeps from its
// one pass), and the rows themselves through the plan (the rows of a second
// pass), both give the exact palette's indices. Past the depth's colours the
// plan quantizes, and past 256 colours the census gives no indices.
TEST(ToolFastPaths, TheCensusIndicesAreThoseOfTheExactPalette) {
    std::mt19937 random(19);
    for (int round = 0; round < 200; ++round) {
        const bool grey = round % 2 == 0;
        const size_t colours = std::vector<size_t>{1, 2, 3, 16, 17, 255, 256, 257, 900}[random() % (grey ? 7 : 9)];
        const int askedDepth = std::vector<int>{0, 0, 1, 4, 8}[random() % 5];
        const uint32_t width = 1 + random() % 120, height = 1 + random() % 30;
        const uint32_t rise = static_cast<uint32_t>(colours);  // pixels before which every colour has come
        wpgtool::RasterHeader header;
        header.width = width;
        header.height = height;
        header.format = grey ? wpgtool::RowFormat::Gray : wpgtool::RowFormat::Rgbx;
        std::vector<Rgb> set = randomPalette(random, colours);
        for (size_t i = 0; grey && i < set.size(); ++i) set[i] = Rgb{uint8_t(i * 7 % 256), uint8_t(i * 7 % 256), uint8_t(i * 7 % 256)};
        // Every colour of the set (as the image is large enough), then runs of
        // one colour, and a random fourth byte that no colour depends on.
        std::vector<Rgb> pixels;
        std::vector<uint8_t> rows;
        for (uint32_t i = 0; i < width * height; ++i) {
            const Rgb c = i < rise ? set[i] : random() % 3 == 0 ? pixels.back() : set[random() % set.size()];
            pixels.push_back(c);
            if (grey) {
                rows.push_back(c.r);
            } else {
                rows.insert(rows.end(), {c.r, c.g, c.b, uint8_t(random())});
            }
        }
        const size_t rowBytes = wpgtool::rowBytesOf(header);
        SCOPED_TRACE(std::string(grey ? "grey" : "colour") + ", " + std::to_string(colours) + " colours, depth " +
                     std::to_string(askedDepth) + ", " + std::to_string(width) + " x " + std::to_string(height));

        wpgtool::ColourCensus census(header);
        std::vector<uint8_t> given(size_t{width} * height);
        bool indexed = true;
        for (uint32_t y = 0; y < height; ++y) {
            if (indexed) {
                indexed = census.add(rows.data() + y * rowBytes, given.data() + size_t{y} * width);
            } else {
                census.add(rows.data() + y * rowBytes);
            }
        }
        wpgtool::IndexingReport report;
        const wpgtool::IndexPlan plan = wpgtool::planFromCensus(header, std::move(census), {askedDepth, true}, report);

        const reference::ExactColours exact = reference::exactColoursOf(pixels);
        EXPECT_EQ(indexed, exact.palette.size() <= 256);
        if (exact.palette.size() > (size_t{1} << (askedDepth != 0 ? askedDepth : 8))) {
            EXPECT_TRUE(plan.quantize);
            EXPECT_EQ(report.coloursBefore, exact.palette.size());
            continue;
        }
        const wpgtool::FilePalette file = wpgtool::filePalette(exact.palette, askedDepth);
        ASSERT_FALSE(plan.quantize);
        ASSERT_EQ(plan.depth, file.depth);
        EXPECT_EQ(plan.palette, file.colours);
        const size_t packedBytes = wpg::packedRowBytes(plan.depth, static_cast<int32_t>(width));
        for (uint32_t y = 0; y < height; ++y) {
            std::vector<uint8_t> indices(exact.indices.begin() + size_t{y} * width,
                                         exact.indices.begin() + size_t{y + 1} * width);
            for (uint8_t& index : indices) index ^= file.flipped ? 1 : 0;
            std::vector<uint8_t> expected(packedBytes), fromGiven(packedBytes), fromRow(packedBytes);
            wpgtool::packRow(indices.data(), plan.depth, width, expected.data());
            wpgtool::packIndexedRow(plan, wpgtool::RowFormat::Index, width, given.data() + size_t{y} * width,
                                    fromGiven.data());
            wpgtool::packIndexedRow(plan, header.format, width, rows.data() + y * rowBytes, fromRow.data());
            ASSERT_EQ(fromGiven, expected) << "row " << y;
            ASSERT_EQ(fromRow, expected) << "row " << y;
        }
    }
}
