// SPDX-License-Identifier: MIT
// Round trips over many random images: PNG/PNM -> WPG -> PNG keeps the
// pixels (palette images also their indices), and WPG -> PNG -> WPG keeps
// pixels, palette and resolution.
#include <gtest/gtest.h>
#include <png.h>

#include <random>

#include "tool_support.h"
#include "wpg_host.h"

using tooltest::runTool;
using tooltest::ScratchDir;
using wpgtool::IndexedImage;
using wpgtool::RasterImage;
using wpgtool::Rgb;

namespace {

// The braces evaluate left to right, so three draws become red, green and blue in that order and a
// fixed seed gives the same palette on every run. Nothing keeps two entries from being the same
// colour.
std::vector<Rgb> randomPalette(std::mt19937& random, size_t count) {
    std::vector<Rgb> palette;
    for (size_t i = 0; i < count; ++i) palette.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    return palette;
}

// The sizes cluster around multiples of 8, where packed rows change length: at one bit a pixel, 7
// leaves a bit spare, 8 fills the byte and 9 starts a second one.
uint32_t randomSize(std::mt19937& random) {
    const uint32_t sizes[] = {1, 2, 3, 7, 8, 9, 15, 16, 17, 31, 33, 64, 100, 257};
    return sizes[random() % (sizeof sizes / sizeof sizes[0])];
}

std::vector<Rgb> pixelsOf(const IndexedImage& image) {
    std::vector<Rgb> out;
    // An index past the palette's end counts as black here, so a short palette does not stop the
    // comparison.
    for (uint8_t index : image.indices) out.push_back(index < image.palette.size() ? image.palette[index] : Rgb{});
    return out;
}

// Brings a decoded PNG of any kind to one Rgb per pixel, row after row, so that it compares
// directly with the pixels of an IndexedImage or with a list built by a test.
std::vector<Rgb> pixelsOf(const RasterImage& image) {
    std::vector<Rgb> out;
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    for (size_t p = 0; p < pixels; ++p) {
        if (image.kind == wpgtool::PixelKind::Indexed) {
            // Unlike the overload above, a sample past the palette throws from at() and so fails
            // the test.
            out.push_back(image.palette.at(image.samples[p]));
        } else if (image.kind == wpgtool::PixelKind::Gray) {
            out.push_back(Rgb{image.samples[p], image.samples[p], image.samples[p]});
        } else {
            // Three samples a pixel, without padding between rows: pixel 2 is samples 6, 7 and 8.
            out.push_back(Rgb{image.samples[3 * p], image.samples[3 * p + 1], image.samples[3 * p + 2]});
        }
    }
    return out;
}

// Runs of a colour and repeated rows, so that every row code gets used.
std::vector<uint8_t> randomIndices(std::mt19937& random, uint32_t width, uint32_t height, int colours) {
    std::vector<uint8_t> indices(static_cast<size_t>(width) * height);
    for (uint32_t y = 0; y < height; ++y) {
        uint8_t* row = indices.data() + static_cast<size_t>(y) * width;
        // About one row in three repeats the row above. The y > 0 test must come first, since row
        // - width would point before the buffer on the first row.
        if (y > 0 && random() % 3 == 0) {
            std::copy(row - width, row, row);
            continue;
        }
        // The loop has no step of its own: the inner loop moves x on, and as a run is at least 1
        // long, it always ends.
        for (uint32_t x = 0; x < width;) {
            const uint32_t run = random() % 2 ? 1 : 1 + random() % 20;
            const uint8_t value = uint8_t(random() % colours);
            // A run is cut at the row's end and never spills into the next: with a width of 7, a
            // run of 6 begun at x = 5 writes two pixels. Neighbouring runs may draw the same value
            // and so join into one longer than 20.
            for (uint32_t k = 0; k < run && x < width; ++k) row[x++] = value;
        }
    }
    return indices;
}

// Samples are appended as they are, so the caller must already have them in the layout of the
// magic number: packed bits for P4, bytes for P5 and P6.
void writePnm(const std::string& path, const std::string& magic, uint32_t width, uint32_t height,
              const std::vector<uint8_t>& samples) {
    std::string text = magic + "\n# made by a test\n" + std::to_string(width) + " " + std::to_string(height) + "\n";
    // Bitmaps have no maximum value in their header; for P4 these four bytes would be read as the
    // first pixels.
    if (magic != "P4" && magic != "P1") text += "255\n";
    std::vector<uint8_t> bytes(text.begin(), text.end());
    bytes.insert(bytes.end(), samples.begin(), samples.end());
    tooltest::writeBytes(path, bytes);
}

}  // namespace

TEST(ToolRoundTrip, PalettePngKeepsIndicesColoursAndResolution) {
    ScratchDir dir;
    std::mt19937 random(1);
    for (int i = 0; i < 40; ++i) {
        const int bitDepth = std::vector<int>{1, 2, 4, 8}[i % 4];
        // Gives 1 to 2^bitDepth colours, for example 1 to 16 at 4 bits, so every index fits the
        // depth and palettes shorter than the full size are tried too.
        const size_t colours = 1 + random() % (size_t{1} << bitDepth);
        tooltest::PngSpec layout;
        layout.width = randomSize(random);
        layout.height = randomSize(random);
        layout.colorType = PNG_COLOR_TYPE_PALETTE;
        layout.bitDepth = bitDepth;
        layout.palette = randomPalette(random, colours);
        layout.samples = randomIndices(random, layout.width, layout.height, int(colours));
        layout.pHYs = true;
        // 11811 x 0.0254 is 299.9994, so the 300 expected below also needs rounding to the
        // nearest; cutting off the fraction would give 299.
        layout.xPerMetre = 11811;  // 300 dpi
        layout.yPerMetre = 2835;   // 72 dpi
        tooltest::writePng(dir.file("in.png"), layout);

        // Each pass writes the same names again, hence --force. ASSERT ends the test on a failure,
        // as the files read next would be missing or left from an earlier pass.
        ASSERT_EQ(runTool(dir.path(), "convert --force in.png mid.wpg").status, 0);
        const IndexedImage wpg = tooltest::loadWpgFile(dir.file("mid.wpg"));
        // Random colours are not near black and white: two of them take 4 bits.
        EXPECT_EQ(wpg.depth, bitDepth == 8 ? 8 : 4);
        EXPECT_EQ(wpg.resolution.x, 300u);
        EXPECT_EQ(wpg.resolution.y, 72u);
        ASSERT_EQ(runTool(dir.path(), "convert --force mid.wpg out.png").status, 0);
        const RasterImage back = tooltest::readPngFile(dir.file("out.png"));
        ASSERT_EQ(back.kind, wpgtool::PixelKind::Indexed);
        EXPECT_EQ(pixelsOf(back), pixelsOf(tooltest::readPngFile(dir.file("in.png")))) << "case " << i;
        // A 1-bit file may store its two colours the other way round.
        if (wpg.depth != 1) {
            EXPECT_EQ(back.samples, layout.samples) << "case " << i;
            // An 8-bit file's map always has 256 entries; those past the PNG's are black.
            std::vector<Rgb> expected = layout.palette;
            // Only the 8-bit map is filled up; at 4 bits the palette must come back with exactly
            // as many entries as it had.
            if (wpg.depth == 8) expected.resize(256);
            EXPECT_EQ(back.palette, expected) << "case " << i;
        }
        EXPECT_EQ(back.resolution.x, 300u);
        EXPECT_EQ(back.resolution.y, 72u);
    }
}

TEST(ToolRoundTrip, APngOfNoResolutionGetsTheDefault) {
    // pHYs counts dots a metre: under 20 is 0 dpi, which is no resolution.
    struct Case {
        uint32_t xPerMetre, yPerMetre, xDpi, yDpi;
    };
    ScratchDir dir;
    // 19 x 0.0254 is 0.48 and rounds to 0, while 20 x 0.0254 is 0.508 and rounds to 1. In the
    // third case only x is 0, yet both directions get 75: one missing value discards the pair.
    for (const Case& c : {Case{0, 0, 75, 75}, Case{1, 1, 75, 75}, Case{19, 11811, 75, 75}, Case{20, 20, 1, 1}}) {
        tooltest::PngSpec layout;
        layout.width = 2;
        layout.height = 1;
        layout.colorType = PNG_COLOR_TYPE_GRAY;
        layout.samples = {0, 255};
        layout.pHYs = true;
        layout.xPerMetre = c.xPerMetre;
        layout.yPerMetre = c.yPerMetre;
        tooltest::writePng(dir.file("in.png"), layout);
        ASSERT_EQ(runTool(dir.path(), "convert --force in.png out.wpg").status, 0);
        const IndexedImage wpg = tooltest::loadWpgFile(dir.file("out.wpg"));
        EXPECT_EQ(wpg.resolution.x, c.xDpi) << c.xPerMetre;
        EXPECT_EQ(wpg.resolution.y, c.yDpi) << c.xPerMetre;
    }
}

TEST(ToolRoundTrip, GrayRgbAndPnmImagesKeepTheirPixels) {
    ScratchDir dir;
    std::mt19937 random(2);
    const char* const kinds[] = {"gray.png", "rgb.png", "p5.pgm", "p6.ppm", "p4.pbm", "p6.pnm"};
    for (int i = 0; i < 48; ++i) {
        const std::string name = kinds[i % 6];
        const uint32_t width = randomSize(random);
        const uint32_t height = randomSize(random);
        const bool gray = name == "gray.png" || name == "p5.pgm";
        const bool bilevel = name == "p4.pbm";
        // At most 256 colours, so an 8-bit palette can hold every image and the pixels can be
        // expected back exactly.
        const int colours = bilevel ? 2 : 1 + int(random() % 256);
        // White comes first because a set bit in a P4 file is black: index 1 is the bit set when
        // the rows are packed below.
        const std::vector<Rgb> palette = bilevel ? std::vector<Rgb>{{255, 255, 255}, {0, 0, 0}}
                                                 : randomPalette(random, size_t(colours));
        const std::vector<uint8_t> indices = randomIndices(random, width, height, colours);
        std::vector<uint8_t> samples;
        std::vector<Rgb> expected;
        for (uint8_t index : indices) {
            const Rgb c = palette[index];
            if (gray) {
                // Gray takes the green value alone, so palette entries that share it become one
                // shade; expected is built from the same value.
                samples.push_back(c.g);
                expected.push_back(Rgb{c.g, c.g, c.g});
            } else {
                samples.insert(samples.end(), {c.r, c.g, c.b});
                expected.push_back(c);
            }
        }
        if (name.size() > 4 && name.compare(name.size() - 4, 4, ".png") == 0) {
            tooltest::PngSpec layout;
            layout.width = width;
            layout.height = height;
            layout.colorType = gray ? PNG_COLOR_TYPE_GRAY : PNG_COLOR_TYPE_RGB;
            layout.samples = samples;
            tooltest::writePng(dir.file(name), layout);
        } else if (bilevel) {
            std::vector<uint8_t> packed;
            for (uint32_t y = 0; y < height; ++y) {
                // Each P4 row starts on a new byte: a width of 9 takes 2 bytes, and the last 7
                // bits stay 0.
                std::vector<uint8_t> row((width + 7) / 8, 0);
                for (uint32_t x = 0; x < width; ++x) {
                    // The leftmost pixel is the highest bit: x = 10 sets 0x20 in byte 1.
                    if (indices[y * width + x]) row[x >> 3] |= uint8_t(0x80 >> (x & 7));
                }
                packed.insert(packed.end(), row.begin(), row.end());
            }
            writePnm(dir.file(name), "P4", width, height, packed);
        } else {
            writePnm(dir.file(name), gray ? "P5" : "P6", width, height, samples);
        }
        const tooltest::ToolRun run = runTool(dir.path(), "convert --force " + name + " mid.wpg");
        ASSERT_EQ(run.status, 0) << run.err;
        const IndexedImage wpg = tooltest::loadWpgFile(dir.file("mid.wpg"));
        EXPECT_EQ(pixelsOf(wpg), expected) << name << " case " << i;
        ASSERT_EQ(runTool(dir.path(), "convert --force mid.wpg out.png").status, 0);
        EXPECT_EQ(pixelsOf(tooltest::readPngFile(dir.file("out.png"))), expected) << name << " case " << i;
        // The same WPG file also goes out as PNM and back in. PNM carries no palette, so only the
        // pixels are compared, not indices.
        ASSERT_EQ(runTool(dir.path(), "convert --force mid.wpg out.pnm").status, 0);
        ASSERT_EQ(runTool(dir.path(), "convert --force out.pnm again.wpg").status, 0);
        EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("again.wpg"))), expected) << name << " case " << i;
    }
}

TEST(ToolRoundTrip, WpgToPngAndBackKeepsPixelsPaletteAndResolution) {
    ScratchDir dir;
    std::mt19937 random(3);
    for (int i = 0; i < 36; ++i) {
        IndexedImage image;
        image.depth = std::vector<int>{1, 4, 8}[i % 3];
        image.width = randomSize(random);
        // i % 6 == 0 implies i % 3 == 0, so the tall images, of 601 to 857 rows, are all 1-bit.
        image.height = randomSize(random) + (i % 6 == 0 ? 600 : 0);
        const size_t colours = image.depth == 1 ? 2 : 1 + random() % (size_t{1} << image.depth);
        image.palette = randomPalette(random, colours);
        // 1-bit files that common readers show right: near black, then near white.
        if (image.depth == 1) image.palette = {{uint8_t(random() % 40), 0, 9}, {250, uint8_t(200 + random() % 50), 255}};
        // These passes have depth 4, so this is a two-colour image in a 4-bit file, which must
        // stay 4-bit on the way back.
        if (i % 6 == 1) image.palette = {{255, 255, 255}, {0, 0, 0}};  // white first
        // Uses the palette's present size, not colours, because the lines above may have replaced
        // the palette with a shorter one.
        image.indices = randomIndices(random, image.width, image.height, int(image.palette.size()));
        image.resolution = wpgtool::Resolution{uint32_t(random() % 65536), uint32_t(random() % 1200), true};
        tooltest::saveWpgFile(dir.file("in.wpg"), image);
        // What comes back is compared with the file as loaded, not with image: an 8-bit file's map
        // has 256 entries however few were saved, and a drawn resolution may be 0.
        const IndexedImage original = tooltest::loadWpgFile(dir.file("in.wpg"));

        ASSERT_EQ(runTool(dir.path(), "convert --force in.wpg mid.png").status, 0);
        ASSERT_EQ(runTool(dir.path(), "convert --force mid.png out.wpg").status, 0);
        const IndexedImage back = tooltest::loadWpgFile(dir.file("out.wpg"));
        EXPECT_EQ(back.depth, original.depth);
        EXPECT_EQ(back.indices, original.indices) << "case " << i;
        EXPECT_EQ(back.palette, original.palette) << "case " << i;
        EXPECT_EQ(back.resolution.x, original.resolution.x);
        EXPECT_EQ(back.resolution.y, original.resolution.y);
        // Stricter than the fields above: the second file must repeat the first byte for byte,
        // including how its rows are encoded.
        EXPECT_EQ(tooltest::readBytes(dir.file("out.wpg")), tooltest::readBytes(dir.file("in.wpg"))) << "case " << i;
    }
}

// The module's open keeps an existing file's bytes past what it writes: the
// host empties the file first, so that a file saved over a longer one is
// exactly the file saved afresh, with nothing of the old one after its end
// record (which common readers would read on into).
TEST(ToolRoundTrip, SavingOverALongerFileLeavesNothingOfIt) {
    ScratchDir dir;
    const IndexedImage small = tooltest::noiseImage(3, 2);
    tooltest::saveWpgFile(dir.file("fresh.wpg"), small);
    // The 90 x 90 noise makes the file longer than the 3 x 2 one saved over it next; comparing
    // whole files then shows any leftover byte as a difference in length.
    tooltest::saveWpgFile(dir.file("over.wpg"), tooltest::noiseImage(90, 90));
    wpgtool::saveWpg(dir.file("over.wpg"), "over.wpg", small);
    EXPECT_EQ(tooltest::readBytes(dir.file("over.wpg")), tooltest::readBytes(dir.file("fresh.wpg")));
}
