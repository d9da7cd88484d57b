// SPDX-License-Identifier: MIT
// What PNG/PNM -> WPG changes and says: quantization, alpha, 16-bit samples,
// sizes the format cannot hold; and the palettes of files without a map.
#include <gtest/gtest.h>
#include <png.h>

#include <cstdlib>
#include <random>

#include "default_palettes.h"
#include "test_files.h"
#include "tool_support.h"

using tooltest::runTool;
using tooltest::ScratchDir;
using wpgtool::Rgb;

namespace {

// The samples are red, green and blue bytes, row by row from the top, so rgb must hold width *
// height * 3 of them.
tooltest::PngSpec rgbPng(uint32_t width, uint32_t height, const std::vector<uint8_t>& rgb) {
    tooltest::PngSpec layout;
    layout.width = width;
    layout.height = height;
    layout.colorType = PNG_COLOR_TYPE_RGB;
    layout.samples = rgb;
    return layout;
}

// Resolves indices to colours, so that tests can compare pictures without fixing the order in
// which the converter stores its palette. An index past the end of the palette gives a default Rgb
// instead of reading out of bounds.
std::vector<Rgb> pixelsOf(const wpgtool::IndexedImage& image) {
    std::vector<Rgb> out;
    for (uint8_t index : image.indices) out.push_back(index < image.palette.size() ? image.palette[index] : Rgb{});
    return out;
}

}  // namespace

TEST(ToolQuantize, TooManyColoursAreReducedAndSaid) {
    ScratchDir dir;
    std::vector<uint8_t> rgb;
    for (uint32_t i = 0; i < 64 * 64; ++i) {  // 4,096 distinct colours
        // Red and green alone make each pixel unique: they encode the column and the row, in steps
        // of 4. Pixel 65 is column 1 of row 1 and becomes (4, 4, 60). Blue only adds variation.
        rgb.insert(rgb.end(), {uint8_t((i & 63) * 4), uint8_t((i >> 6) * 4), uint8_t(i % 7 * 30)});
    }
    tooltest::writePng(dir.file("many.png"), rgbPng(64, 64, rgb));
    struct Case {
        const char* options;
        int depth;
        size_t maxColours;
    };
    // With no option the result is 8 bits deep; --depth lowers the number of colours to 16 or 2.
    // Turning dithering off must not change the reported counts. All cases write many.wpg, hence
    // --force.
    for (const Case& c : {Case{"", 8, 256}, Case{"--depth 4", 4, 16}, Case{"--depth 1 --no-dither", 1, 2},
                          Case{"--no-dither", 8, 256}}) {
        tooltest::ToolRun run = runTool(dir.path(), std::string("convert --force ") + c.options + " many.png many.wpg");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "many.png: reduced 4,096 colours to " + std::to_string(c.maxColours) + "\n") << c.options;
        const wpgtool::IndexedImage wpg = tooltest::loadWpgFile(dir.file("many.wpg"));
        EXPECT_EQ(wpg.depth, c.depth);
        EXPECT_EQ(wpg.width, 64u);
        // The palette may be smaller than the depth allows but never larger, since an index of
        // that depth could not reach the extra entries.
        EXPECT_LE(wpg.palette.size(), size_t{1} << c.depth);
    }
}

TEST(ToolQuantize, ColoursThatFitGetAnExactPaletteAtTheSmallestDepth) {
    ScratchDir dir;
    struct Case {
        int colours;
        int depth;
    };
    // These colours are not near black and white, so even one or two take 4 bits.
    for (const Case& c : {Case{1, 4}, Case{2, 4}, Case{3, 4}, Case{16, 4}, Case{17, 8}, Case{256, 8}}) {
        std::vector<uint8_t> rgb;
        // The 400 pixels are more than the largest case of 256 colours, so each colour really
        // occurs. The cases 16 and 17 sit on both sides of the step from 4 to 8 bits.
        for (int i = 0; i < 40 * 10; ++i) {
            const int k = i % c.colours;
            // Red wraps for larger k, as 20 * 13 = 260 becomes 4, but green is k itself and keeps
            // the colours distinct. Colour 20 is (4, 20, 235).
            rgb.insert(rgb.end(), {uint8_t(k * 13), uint8_t(k), uint8_t(255 - k)});
        }
        tooltest::writePng(dir.file("in.png"), rgbPng(40, 10, rgb));
        tooltest::ToolRun run = runTool(dir.path(), "convert --force in.png out.wpg");
        EXPECT_EQ(run.status, 0) << run.err;
        // An exact conversion changes nothing, so there is nothing to say and standard error stays
        // empty.
        EXPECT_EQ(run.err, "");
        const wpgtool::IndexedImage wpg = tooltest::loadWpgFile(dir.file("out.wpg"));
        EXPECT_EQ(wpg.depth, c.depth) << c.colours;
        const std::vector<Rgb> pixels = pixelsOf(wpg);
        for (size_t i = 0; i < pixels.size(); ++i) {
            ASSERT_EQ(pixels[i], (Rgb{rgb[3 * i], rgb[3 * i + 1], rgb[3 * i + 2]})) << c.colours << " at " << i;
        }
        EXPECT_EQ(wpg.resolution.x, 75u);  // no pHYs: the default
    }
}

TEST(ToolConvert, AlphaIsCompositedOntoWhiteAndSixteenBitSamplesReduced) {
    ScratchDir dir;
    tooltest::PngSpec rgba;
    rgba.width = 3;
    rgba.height = 1;
    rgba.colorType = PNG_COLOR_TYPE_RGB_ALPHA;
    // Three red pixels: opaque, fully transparent and with alpha 128. The last keeps its red,
    // while green and blue receive 255 - 128 = 127 from the white behind it, which gives (255,
    // 127, 127).
    rgba.samples = {255, 0, 0, 255, 255, 0, 0, 0, 255, 0, 0, 128};
    tooltest::writePng(dir.file("alpha.png"), rgba);
    tooltest::ToolRun run = runTool(dir.path(), "convert alpha.png alpha.wpg");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "alpha.png: composited transparent pixels onto white\n");
    EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("alpha.wpg"))),
              (std::vector<Rgb>{{255, 0, 0}, {255, 255, 255}, {255, 127, 127}}));

    tooltest::PngSpec gray16;
    gray16.width = 4;
    gray16.height = 1;
    gray16.colorType = PNG_COLOR_TYPE_GRAY;
    gray16.bitDepth = 16;
    // The samples are pairs of bytes, high byte first. Scaling divides by 257: 0x8080 is exactly
    // 128, and 0x807F is just under it and must round up to 128, where cutting off the fraction
    // would give 127.
    gray16.samples = {0x00, 0x00, 0x80, 0x80, 0x80, 0x7F, 0xFF, 0xFF};
    tooltest::writePng(dir.file("g16.png"), gray16);
    run = runTool(dir.path(), "convert g16.png g16.wpg");
    EXPECT_EQ(run.err, "g16.png: reduced 16-bit samples to 8 bits\n");
    EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("g16.wpg"))),
              (std::vector<Rgb>{{0, 0, 0}, {128, 128, 128}, {128, 128, 128}, {255, 255, 255}}));

    // Maximum values other than 255 scale to 8 bits, rounding.
    tooltest::writeBytes(dir.file("g16.pgm"), testfiles::concat({testfiles::Bytes{'P', '5', ' ', '3', ' ', '1', ' ',
        '6', '5', '5', '3', '5', '\n'}, testfiles::hex("00 00 80 00 FF FF")}));
    // The maximum is 10, so 5 scales to 127.5 and rounds up to 128. The comment between the
    // samples must be skipped without ending the data.
    tooltest::writeBytes(dir.file("p3.ppm"), {'P', '3', ' ', '2', ' ', '1', ' ', '1', '0', ' ', '1', '0', ' ', '0',
                                             ' ', '5', ' ', '#', 'c', '\n', '0', ' ', '0', ' ', '0'});
    run = runTool(dir.path(), "convert g16.pgm g16p.wpg");
    EXPECT_EQ(run.err, "g16.pgm: reduced 16-bit samples to 8 bits\n");
    // The middle sample 0x8000 is 32,768, which divided by 257 is about 127.502, so it rounds to
    // 128.
    EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("g16p.wpg"))),
              (std::vector<Rgb>{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}}));
    // Two-byte samples below 16 bits are said as what they were.
    struct WideCase {
        const char* maximum;
        const char* samples;
        const char* said;
    };
    // A maximum of the form 2^n - 1 is named by its bits, any other by its range. The middle
    // samples all land on 128: 500 of 1000 and 128 of 256 are exactly 127.5 and round up, 512 of
    // 1023 is about 127.6 and 256 of 511 about 127.7.
    for (const WideCase& c : {WideCase{"1000", "00 00 01 F4 03 E8", "samples of 0 to 1,000"},
                              WideCase{"1023", "00 00 02 00 03 FF", "10-bit samples"},
                              WideCase{"511", "00 00 01 00 01 FF", "9-bit samples"},
                              WideCase{"256", "00 00 00 80 01 00", "samples of 0 to 256"}}) {
        const std::string header = std::string("P5 3 1 ") + c.maximum + "\n";
        tooltest::writeBytes(dir.file("wide.pgm"),
                             testfiles::concat({testfiles::Bytes(header.begin(), header.end()), testfiles::hex(c.samples)}));
        run = runTool(dir.path(), "convert --force wide.pgm wide.wpg");
        EXPECT_EQ(run.err, std::string("wide.pgm: reduced ") + c.said + " to 8 bits\n") << c.maximum;
        EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("wide.wpg"))),
                  (std::vector<Rgb>{{0, 0, 0}, {128, 128, 128}, {255, 255, 255}})) << c.maximum;
    }
    run = runTool(dir.path(), "convert p3.ppm p3.wpg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("p3.wpg"))), (std::vector<Rgb>{{255, 0, 128}, {0, 0, 0}}));
}

TEST(ToolConvert, DimensionsOverTheFormatsLimitAreRefused) {
    ScratchDir dir;
    // One pixel more than the format allows, and beside it below an image of exactly 65,535, so
    // both sides of the limit are tested. The data is complete in each, which leaves the size as
    // the only cause of a refusal.
    const std::string wide = "P5 65536 1 255\n" + std::string(65536, '\x10');
    tooltest::writeBytes(dir.file("wide.pgm"), std::vector<uint8_t>(wide.begin(), wide.end()));
    const std::string fits = "P5 65535 1 255\n" + std::string(65535, '\x10');
    tooltest::writeBytes(dir.file("fits.pgm"), std::vector<uint8_t>(fits.begin(), fits.end()));
    tooltest::PngSpec tall;
    tall.width = 1;
    // This height does not fit 16 bits either. Stored without a check it would wrap to 70,000 -
    // 65,536 = 4,464 and give a file that looks valid.
    tall.height = 70000;
    tall.colorType = PNG_COLOR_TYPE_GRAY;
    tall.samples.assign(70000, 0);
    tooltest::writePng(dir.file("tall.png"), tall);

    tooltest::ToolRun run = runTool(dir.path(), "convert wide.pgm wide.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "wide.pgm: 65,536 x 1 pixels: WPG images are at most 65,535 pixels wide and high\n");
    run = runTool(dir.path(), "convert tall.png tall.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "tall.png: 1 x 70,000 pixels: WPG images are at most 65,535 pixels wide and high\n");
    EXPECT_FALSE(tooltest::exists(dir.file("wide.wpg")));
    EXPECT_FALSE(tooltest::exists(dir.file("tall.wpg")));
    run = runTool(dir.path(), "convert fits.pgm fits.wpg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tooltest::loadWpgFile(dir.file("fits.wpg")).width, 65535u);
}

// A drawing's bitmaps are held to --max-pixels as an image is, before their
// pixels are taken: a few bytes that claim 10,001 x 10,000 pixels are refused
// at once, by default and in every output format.
TEST(ToolConvert, DrawingsWithBitmapsOverThePixelLimitAreRefused) {
    ScratchDir dir;
    // The claimed size is free, but the data is always a single run of one pixel with index 7. The
    // record ahead of the bitmap takes 12 bytes after the 24 of file header and start record,
    // which puts the bitmap at the offset 36 that the message names.
    const auto drawingWith = [](uint16_t width, uint16_t height) {
        testfiles::WpgBuilder builder;
        builder.start(100, 100).record(0x08, testfiles::hex("02 00 00 00 00 00 10 00 10 00"))
            .bitmap(width, height, 8, testfiles::hex("81 07")).end();
        return builder.bytes();
    };
    // 10,001 x 10,000 is 100,010,000 pixels, just 10,000 over the default limit.
    tooltest::writeBytes(dir.file("huge.wpg"), drawingWith(10001, 10000));
    tooltest::writeBytes(dir.file("small.wpg"), drawingWith(3, 2));
    for (const char* out : {"out.svg", "out.pdf", "out.png"}) {
        const tooltest::ToolRun run = runTool(dir.path(), std::string("convert --render huge.wpg ") + out);
        EXPECT_EQ(run.status, 1) << out;
        EXPECT_EQ(run.err, "huge.wpg: the bitmap record at offset 36 takes the drawing's bitmaps past the limit of "
                           "100,000,000 pixels (--max-pixels)\n") << out;
        EXPECT_FALSE(tooltest::exists(dir.file(out)));
    }
    tooltest::ToolRun run = runTool(dir.path(), "convert --max-pixels 5 small.wpg small.svg");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("past the limit of 5 pixels (--max-pixels)"), std::string::npos) << run.err;
    // The limit is inclusive: the bitmap has 3 x 2 = 6 pixels, so 5 refuses it and 6 lets it
    // through. The data holds only one of the six, which is a note about the cut bitmap and not a
    // failure.
    run = runTool(dir.path(), "convert --max-pixels 6 small.wpg small.svg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.err, "small.wpg: left out 1 bitmap cut short (its missing rows blank)\n");
}

// Files without a colour map get the palette the common readers show.
TEST(ToolConvert, FilesWithoutAColourMapGetTheDefaultPalettes) {
    ScratchDir dir;
    struct Case {
        int depth;
        size_t entries;
        testfiles::Bytes codes;
    };
    // Each file has two pixels, stored as literal bytes after a count. At 1 bit the byte 0x40
    // gives indices 0 and 1, at 4 bits 0x01 gives the same two, and at 8 bits the indices are 32
    // and 255.
    const Case cases[] = {{1, 2, testfiles::hex("01 40")}, {4, 16, testfiles::hex("01 01")},
                          {8, 256, testfiles::hex("02 20 FF")}};
    for (const Case& c : cases) {
        testfiles::WpgBuilder builder;
        builder.start(2, 1).bitmap(2, 1, uint16_t(c.depth), c.codes).end();
        tooltest::writeBytes(dir.file("nomap.wpg"), builder.bytes());
        tooltest::ToolRun run = runTool(dir.path(), "convert --force nomap.wpg nomap.png");
        ASSERT_EQ(run.status, 0) << run.err;
        const wpgtool::RasterImage png = tooltest::readPngFile(dir.file("nomap.png"));
        ASSERT_EQ(png.kind, wpgtool::PixelKind::Indexed);
        EXPECT_EQ(png.indexBits, c.depth);
        // The PNG must carry the whole default palette for its depth, not just the entries that
        // the two pixels use.
        EXPECT_EQ(png.palette, wpgtool::defaultPalette(c.depth));
        EXPECT_EQ(png.palette.size(), c.entries);
    }
    // The loop above compares the tool with its own table, so an error in the table would pass
    // there. These entries are written out by hand to pin the table itself.
    EXPECT_EQ(wpgtool::defaultPalette(1), (std::vector<Rgb>{{0, 0, 0}, {255, 255, 255}}));
    EXPECT_EQ(wpgtool::defaultPalette(4)[1], (Rgb{0x00, 0xA8, 0x00}));
    EXPECT_EQ(wpgtool::defaultPalette(4)[6], (Rgb{0xA8, 0x00, 0x54}));
    EXPECT_EQ(wpgtool::defaultPalette(8)[17], (Rgb{0x14, 0x14, 0x14}));
    EXPECT_EQ(wpgtool::defaultPalette(8)[32], (Rgb{0x00, 0xFC, 0x00}));
}

// ImageMagick reads what the tool writes to the pixels that went in.
TEST(ToolPeers, ConvertReadsToolWrittenFilesToTheSamePixels) {
    // This convert is ImageMagick's program, found on the path, and not the tool's subcommand of
    // the same name.
    if (std::system("command -v convert >/dev/null 2>&1") != 0) GTEST_SKIP() << "ImageMagick convert not installed";
    ScratchDir dir;
    std::mt19937 random(7);
    for (int colours : {2, 11, 200}) {
        std::vector<uint8_t> rgb;
        std::vector<Rgb> palette;
        for (int i = 0; i < colours; ++i) palette.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
        // The pair is set to pure black and white so that the file can be 1 bit deep; 11 and 200
        // colours then lead to 4 and 8 bits.
        if (colours == 2) palette = {{0, 0, 0}, {255, 255, 255}};
        // An odd width of 37 makes rows end inside a byte at 1 and 4 bits, so wrong padding at the
        // end of a row would shift the pixels that follow.
        for (int i = 0; i < 37 * 23; ++i) {
            const Rgb c = palette[random() % colours];
            rgb.insert(rgb.end(), {c.r, c.g, c.b});
        }
        tooltest::writePng(dir.file("in.png"), rgbPng(37, 23, rgb));
        ASSERT_EQ(runTool(dir.path(), "convert --force in.png out.wpg").status, 0);
        // The rgb: prefix asks for raw samples without a header, and -depth 8 for one byte each,
        // so the output can be compared directly with the bytes that went into the PNG.
        const std::string command = "cd '" + dir.path() + "' && convert out.wpg -depth 8 rgb:out.rgb";
        ASSERT_EQ(std::system(command.c_str()), 0);
        EXPECT_EQ(tooltest::readBytes(dir.file("out.rgb")), rgb) << colours << " colours";
    }
    // Two colours that are not black and white, and a palette PNG with white
    // first: GraphicsMagick, which ignores a 1-bit colour map, still shows them right.
    if (std::system("command -v gm >/dev/null 2>&1") != 0) GTEST_SKIP() << "GraphicsMagick not installed";
    tooltest::PngSpec indexed;
    indexed.width = 37;
    indexed.height = 23;
    indexed.colorType = PNG_COLOR_TYPE_PALETTE;
    for (int i = 0; i < 37 * 23; ++i) indexed.samples.push_back(uint8_t(random() % 2));
    for (const std::vector<Rgb>& palette : {std::vector<Rgb>{{255, 0, 0}, {0, 0, 255}},
                                            std::vector<Rgb>{{255, 255, 255}, {0, 0, 0}}}) {
        indexed.palette = palette;
        tooltest::writePng(dir.file("in.png"), indexed);
        ASSERT_EQ(runTool(dir.path(), "convert --force in.png out.wpg").status, 0);
        const std::string command = "cd '" + dir.path() + "' && gm convert out.wpg -depth 8 rgb:out.rgb";
        ASSERT_EQ(std::system(command.c_str()), 0);
        std::vector<uint8_t> rgb;
        // The expected bytes come from looking up the original indices, so the tool may reorder
        // the palette as long as the colours shown stay the same.
        for (uint8_t index : indexed.samples) rgb.insert(rgb.end(), {palette[index].r, palette[index].g, palette[index].b});
        EXPECT_EQ(tooltest::readBytes(dir.file("out.rgb")), rgb) << int(palette[0].g);
    }
}

// Bitmaps written by other programs, with the RGB their makers' readers show.
// gm_input1_8_1 holds a 1-bit bitmap after a 256-entry colour map: its PNG may
// carry only the two colours a 1-bit index reaches.
TEST(ToolCorpus, BitmapsOfOtherWritersConvertToTheirReferencePixels) {
    // The path is a macro that the build must define. A missing directory skips the test, so a
    // checkout without the corpus still passes.
    const std::string corpus = WPG_CORPUS_DIR;
    if (!tooltest::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    const std::vector<std::pair<std::string, std::string>> files = {
        {"gm_input1_4.wpg", "gm_input1_4.ppm"},
        {"gm_input1_8_1.wpg", "gm_input1_8_1_f0.ppm"},
        {"im7w_checker.wpg", "im7w_checker.ppm"},
        {"im7w_rose_mono.wpg", "im7w_rose_mono.ppm"},
        {"im7w_rose69_16.wpg", "im7w_rose69_16.ppm"},
        {"im7w_rose_256.wpg", "im7w_rose_256.ppm"},
        {"im7w_hgrad_64.wpg", "im7w_hgrad_64.ppm"},
    };
    ScratchDir dir;
    for (const auto& [wpg, reference] : files) {
        SCOPED_TRACE(wpg);
        const tooltest::ToolRun run = runTool(dir.path(), "convert " + corpus + "/" + wpg + " out.png --force");
        ASSERT_EQ(run.status, 0) << run.err;
        const wpgtool::RasterImage png = tooltest::readPngFile(dir.file("out.png"));
        // The loop below uses the samples as palette indices, which holds only for an indexed PNG,
        // so anything else ends the test here.
        ASSERT_EQ(png.kind, wpgtool::PixelKind::Indexed);

        const std::vector<uint8_t> ppm = tooltest::readBytes(corpus + "/" + reference);
        // The header is built from the size of the PNG, so comparing it also checks the
        // dimensions. It starts at byte 3, after the format mark and its newline, and it must have
        // this exact layout, without comments.
        const std::string header = std::to_string(png.width) + " " + std::to_string(png.height) + "\n255\n";
        ASSERT_EQ(std::string(ppm.begin() + 3, ppm.begin() + 3 + long(header.size())), header);
        const uint8_t* expected = ppm.data() + 3 + header.size();
        // Requires exactly three bytes per pixel after the header. This has to hold before the
        // loop, which reads through a bare pointer with no check of its own.
        ASSERT_EQ(ppm.size(), 3 + header.size() + size_t{png.width} * png.height * 3);
        // Differences are counted and reported once per file. A check on each pixel could print
        // thousands of lines for one wrong palette.
        size_t mismatches = 0;
        for (size_t i = 0; i < png.samples.size(); ++i) {
            const Rgb c = png.samples[i] < png.palette.size() ? png.palette[png.samples[i]] : Rgb{};
            if (c != Rgb{expected[3 * i], expected[3 * i + 1], expected[3 * i + 2]}) ++mismatches;
        }
        EXPECT_EQ(mismatches, 0u);
    }
}
