// SPDX-License-Identifier: MIT
// Every bitmap of a file through the tool: --frame N and all, info's listing,
// check's verdict on each bitmap, thumbnails of a later bitmap; and version 2
// bitmaps of every depth into each output format.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <png.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "test_files.h"
#include "tool_support.h"
#include "wpg2_files.h"

namespace {

using testfiles::Bytes;
using testfiles::hex;
using testfiles::WpgBuilder;
using tooltest::readBytes;
using tooltest::runTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;
using wpgtest::Wpg2File;

// Two 4-bit bitmaps of 2 pixels a row, indices 0 1 and 2 3: a map of four
// colours before the first, and one naming entries 2 and 3 anew before the
// second, of `height` rows coded as `second`.
Bytes twoBitmaps(uint16_t height = 1, const Bytes& second = hex("01 23")) {
    WpgBuilder file;
    file.start(2, 1)
        .colorMap(0, {{10, 10, 10}, {20, 20, 20}, {30, 30, 30}, {40, 40, 40}})
        .bitmap(2, 1, 4, hex("01 01"), 75, 75)
        .colorMap(2, {{200, 0, 0}, {0, 200, 0}})
        .bitmap(2, height, 4, second, 150, 150)
        .end();
    return file.bytes();
}

// The second bitmap's second row asks for more bytes than its record holds:
// one whole row of three. (Read from a file made of the bitmap's record, a
// later bitmap's rows end with their record.)
Bytes damagedSecond() { return twoBitmaps(3, hex("01 23 05 45")); }

// The P6 samples of a PPM the tool wrote.
Bytes ppmSamples(const std::string& path) {
    const Bytes bytes = readBytes(path);
    size_t at = 0;
    for (int fields = 0; fields < 4; ++fields) {
        while (at < bytes.size() && (bytes[at] == ' ' || bytes[at] == '\n')) ++at;
        while (at < bytes.size() && bytes[at] != ' ' && bytes[at] != '\n') ++at;
    }
    return Bytes(bytes.begin() + static_cast<long>(at) + 1, bytes.end());
}

TEST(ToolFrames, ALaterBitmapTakesTheColourMapInForceWhereItStands) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("two.wpg"), twoBitmaps());
    const ToolRun second = runTool(dir.path(), "convert --frame 1 two.wpg second.ppm");
    ASSERT_EQ(second.status, 0) << second.err;
    EXPECT_EQ(second.err, "");
    EXPECT_EQ(ppmSamples(dir.file("second.ppm")), hex("C8 00 00 00 C8 00"));
    const ToolRun first = runTool(dir.path(), "convert two.wpg first.ppm");
    EXPECT_EQ(first.err, "two.wpg: holds 2 bitmaps; only the first is converted (--frame N converts bitmap N, "
                         "--frame all each of them)\n");
    EXPECT_EQ(ppmSamples(dir.file("first.ppm")), hex("0A 0A 0A 14 14 14"));
    // Through WPG and back, at the resolution of the bitmap's own record.
    ASSERT_EQ(runTool(dir.path(), "convert --frame 1 two.wpg again.wpg").status, 0);
    const wpgtool::IndexedImage again = tooltest::loadWpgFile(dir.file("again.wpg"));
    EXPECT_EQ(again.resolution.x, 150u);
    EXPECT_EQ(again.width, 2u);
}

TEST(ToolFrames, AllWritesEachBitmapOrNone) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("two.wpg"), twoBitmaps());
    const ToolRun all = runTool(dir.path(), "convert --frame all two.wpg out.png");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(tooltest::readPngFile(dir.file("out-0.png")).width, 2u);
    EXPECT_EQ(tooltest::readPngFile(dir.file("out-1.png")).width, 2u);
    EXPECT_FALSE(tooltest::exists(dir.file("out.png")));

    // The second bitmap damaged: nothing is written, and the message names it.
    ScratchDir cut;
    tooltest::writeBytes(cut.file("cut.wpg"), damagedSecond());
    const ToolRun refused = runTool(cut.path(), "convert --frame all cut.wpg out.png");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "cut.wpg: bitmap 1 at offset 72: truncated: the file ends after 1 of 3 rows (convert "
                           "--salvage keeps the first row)\n");
    EXPECT_EQ(cut.entries(), std::vector<std::string>{"cut.wpg"});
    const ToolRun salvaged = runTool(cut.path(), "convert --salvage --frame all cut.wpg out.png");
    EXPECT_EQ(salvaged.status, 0) << salvaged.err;
    EXPECT_TRUE(tooltest::exists(cut.file("out-1.png")));
    EXPECT_EQ(salvaged.err, "cut.wpg: bitmap 1 at offset 72: salvaged 1 of 3 rows (truncated: the file ends after 1 "
                            "of 3 rows); the rest are colour index 0\n");

    const ToolRun past = runTool(dir.path(), "convert --frame 2 two.wpg past.png");
    EXPECT_EQ(past.status, 1);
    EXPECT_EQ(past.err, "two.wpg: holds 2 bitmaps: there is no bitmap 2 (bitmaps are counted from 0)\n");
    EXPECT_FALSE(tooltest::exists(dir.file("past.png")));
    EXPECT_EQ(runTool(dir.path(), "convert --frame all two.wpg - --to ppm").status, 2);
    EXPECT_EQ(runTool(dir.path(), "convert --frame x two.wpg x.png").status, 2);
}

// A drawing of two polygons and no bitmap.
Bytes drawingWithoutBitmaps() {
    WpgBuilder builder;
    builder.start(100, 100).record(0x01, hex("01 02")).record(0x08, hex("02 00 00 00 00 00 10 00 10 00")).end();
    return builder.bytes();
}

// --frame N asks for a bitmap: a drawing without one refuses it rather than
// giving the drawing drawn whole as if it were that bitmap.
TEST(ToolFrames, ANumberedFrameOfADrawingWithoutBitmapsIsRefused) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("d.wpg"), drawingWithoutBitmaps());
    for (const char* command : {"convert --frame 0 d.wpg out.png", "convert --frame 3 d.wpg out.svg",
                                "convert --frame 3 d.wpg out.wpg", "thumbnail -s 32 --frame 3 d.wpg out.png"}) {
        const ToolRun run = runTool(dir.path(), command);
        EXPECT_EQ(run.status, 1) << command;
        const std::string asked = std::string(command).find("--frame 0") != std::string::npos ? "0" : "3";
        EXPECT_EQ(run.err, "d.wpg: a drawing without bitmaps: there is no bitmap " + asked +
                               " (without --frame the drawing is drawn whole)\n")
            << command;
        EXPECT_EQ(dir.entries(), std::vector<std::string>{"d.wpg"}) << command;
    }
    for (const char* command : {"convert d.wpg out.png", "thumbnail -s 32 d.wpg thumb.png"}) {
        const ToolRun run = runTool(dir.path(), command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
    }
}

// Each bitmap's own output is what an existing file stands in the way of, or
// is skipped for: not OUT's name, which --frame all never writes.
TEST(ToolFrames, AllLooksAtEachBitmapsOwnOutput) {
    struct Case {
        const char* options;
        const char* existing;   // made before the run, holding "keep"
        int status;
        const char* err;
        bool first;             // out-0.png made
        bool secondKept;        // out-1.png still "keep"
    };
    const Case cases[] = {
        {"", "out-1.png", 1, "out-1.png: already exists (use --force to overwrite)\n", false, true},
        {"--skip-existing", "out-1.png", 0, "out-1.png: exists, skipped\n", true, true},
        {"--skip-existing", "out.png", 0, "", true, false},
        {"--force", "out-1.png", 0, "", true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.options) + " over " + c.existing);
        ScratchDir dir;
        tooltest::writeBytes(dir.file("two.wpg"), twoBitmaps());
        tooltest::writeBytes(dir.file(c.existing), {'k', 'e', 'e', 'p'});
        const ToolRun run = runTool(dir.path(), std::string("convert --frame all ") + c.options + " two.wpg out.png");
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(tooltest::exists(dir.file("out-0.png")), c.first);
        const Bytes keep{'k', 'e', 'e', 'p'};
        EXPECT_EQ(tooltest::exists(dir.file("out-1.png")) && readBytes(dir.file("out-1.png")) == keep, c.secondKept);
    }
}

TEST(ToolFrames, InfoListsEachBitmapAndCheckNamesTheOneAtFault) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("two.wpg"), twoBitmaps());
    tooltest::writeBytes(dir.file("cut.wpg"), damagedSecond());
    const ToolRun info = runTool(dir.path(), "info two.wpg");
    EXPECT_EQ(info.out,
              "two.wpg: 2 x 1 pixels, 4 bits, 4 colours, 75 x 75 dpi, 4 image bytes, Run Length\n"
              "  bitmap 0 at offset 42: 2 x 1 pixels, 4 bits, 4 colours, 75 x 75 dpi, 4 image bytes, Run Length\n"
              "  bitmap 1 at offset 72: 2 x 1 pixels, 4 bits, 4 colours, 150 x 150 dpi, 4 image bytes, Run Length\n");
    const nlohmann::json json = nlohmann::json::parse(runTool(dir.path(), "info --json two.wpg").out).at(0);
    EXPECT_EQ(json.at("width"), 2);
    ASSERT_EQ(json.at("bitmaps").size(), 2u);
    EXPECT_EQ(json.at("bitmaps").at(1).at("offset"), 72);
    EXPECT_EQ(json.at("bitmaps").at(1).at("xResolution"), 150);

    const ToolRun check = runTool(dir.path(), "check two.wpg cut.wpg");
    EXPECT_EQ(check.status, 1);
    EXPECT_EQ(check.out, "two.wpg: ok, 2 bitmaps, the first 2 x 1 pixels, 4 bits\n"
                         "cut.wpg: bitmap 1 at offset 72: truncated: the file ends after 1 of 3 rows (convert "
                         "--salvage keeps the first row)\n");
    const nlohmann::json verdict = nlohmann::json::parse(runTool(dir.path(), "check --json cut.wpg").out).at(0);
    EXPECT_EQ(verdict.at("status"), "truncated");
    EXPECT_EQ(verdict.at("bitmap"), 1);
    EXPECT_EQ(verdict.at("bitmaps"), 2);

    const ToolRun thumbnail = runTool(dir.path(), "thumbnail -s 8 --frame 1 two.wpg t.png");
    ASSERT_EQ(thumbnail.status, 0) << thumbnail.err;
    const wpgtool::RasterImage small = tooltest::readPngFile(dir.file("t.png"));
    ASSERT_EQ(small.samples.size(), 6u);
    EXPECT_EQ(small.samples[0], 200);
}

// A version 2 file of one bitmap of each depth code, raw, with a palette of
// its own before each indexed one.
Bytes everyDepth() {
    Wpg2File file;
    file.start();
    const std::vector<wpgtest::Rgb8> colours = {{0, 0, 0}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}};
    file.palette(0, colours).bitmap(300, 300).bitmapData(4, 1, 1, 0, {0x50});      // 0 1 0 1
    file.palette(0, colours).bitmap(96, 96).bitmapData(4, 1, 2, 0, {0x1B});        // 0 1 2 3
    file.palette(0, colours).bitmap(72, 72).bitmapData(4, 1, 3, 0, {0x01, 0x23});
    file.palette(0, colours).bitmapData(4, 1, 4, 0, {0, 1, 2, 3});                 // no Bitmap record
    file.bitmap(75, 75).bitmapData(2, 1, 8, 1, {0x7D, 3, 0x81, 0x11, 0x22, 0x33});
    file.end();
    return file.bytes();
}

TEST(ToolFrames, VersionTwoBitmapsOfEachDepthInEachFormat) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("v2.wpg"), everyDepth());
    const ToolRun all = runTool(dir.path(), "convert --frame all v2.wpg f.ppm");
    ASSERT_EQ(all.status, 0) << all.err;
    EXPECT_EQ(ppmSamples(dir.file("f-1.ppm")), hex("00 00 00 FF 00 00 00 FF 00 00 00 FF"));
    EXPECT_EQ(ppmSamples(dir.file("f-4.ppm")), hex("11 22 33 11 22 33"));
    ASSERT_EQ(runTool(dir.path(), "convert --frame all v2.wpg f.png").status, 0);
    EXPECT_EQ(tooltest::readPngFile(dir.file("f-1.png")).indexBits, 2) << "the depth of the bitmap kept";
    const wpgtool::RasterImage rgb = tooltest::readPngFile(dir.file("f-4.png"));
    EXPECT_EQ(rgb.kind, wpgtool::PixelKind::Rgb);
    EXPECT_EQ(rgb.resolution.x, 75u);
    EXPECT_FALSE(tooltest::readPngFile(dir.file("f-3.png")).resolution.known) << "no Bitmap record, no pHYs";
    // To WPG: 2 bits are written at 4, 24 bits indexed like any RGB image.
    ASSERT_EQ(runTool(dir.path(), "convert --frame all v2.wpg w.wpg").status, 0);
    EXPECT_EQ(tooltest::loadWpgFile(dir.file("w-1.wpg")).depth, 4);
    EXPECT_EQ(tooltest::loadWpgFile(dir.file("w-3.wpg")).resolution.x, 75u) << "no Bitmap record: 75 dpi";
    const wpgtool::IndexedImage indexed = tooltest::loadWpgFile(dir.file("w-4.wpg"));
    ASSERT_EQ(indexed.palette.size(), 2u) << "one colour: black and it";
    const ToolRun grey = runTool(dir.path(), "convert --frame 4 v2.wpg g.pgm");
    ASSERT_EQ(grey.status, 0) << grey.err;
    EXPECT_EQ(ppmSamples(dir.file("g.pgm")).size(), 2u);
    const ToolRun check = runTool(dir.path(), "check v2.wpg");
    EXPECT_EQ(check.out, "v2.wpg: ok, 5 bitmaps, the first 4 x 1 pixels, 1 bit\n");
}

// A 24-bit bitmap of more colours than a WPG file holds is quantized from
// its own colours, every pixel opaque, at --depth 8 and at 4 bits.
TEST(ToolFrames, VersionTwoRgbBitmapOfManyColoursIsQuantizedToItsColours) {
    ScratchDir dir;
    const uint16_t width = 20, height = 15;  // 300 pixels, each its own colour
    Bytes rows;
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) {
            rows.insert(rows.end(), {uint8_t(x * 12), uint8_t(y * 17), uint8_t(255 - x * 6 - y * 4)});
        }
    }
    tooltest::writeBytes(dir.file("rgb.wpg"),
                         Wpg2File().start().bitmap(75, 75).bitmapData(width, height, 8, 0, rows).end().bytes());
    for (const int depth : {8, 4}) {
        SCOPED_TRACE(depth);
        const ToolRun run = runTool(dir.path(), "convert --force --depth " + std::to_string(depth) + " rgb.wpg q.wpg");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(run.err, "rgb.wpg: reduced 300 colours to " + std::to_string(1 << depth) + "\n");
        const wpgtool::IndexedImage written = tooltest::loadWpgFile(dir.file("q.wpg"));
        ASSERT_EQ(written.indices.size(), rows.size() / 3);
        // The error of a pixel, summed over its channels, on average: 362 for
        // the first pixel when the bitmap was taken as transparent.
        double error = 0;
        for (size_t i = 0; i < written.indices.size(); ++i) {
            const wpgtool::Rgb c = written.palette.at(written.indices[i]);
            error += std::abs(c.r - rows[3 * i]) + std::abs(c.g - rows[3 * i + 1]) + std::abs(c.b - rows[3 * i + 2]);
        }
        error /= written.indices.size();
        EXPECT_LT(error, depth == 8 ? 8 : 80);
    }
}

TEST(ToolFrames, VersionTwoRecordsAreListedWithTheirClassAndExtension) {
    ScratchDir dir;
    const Bytes file = Wpg2File().start().bitmap(96, 96).bitmapData(4, 1, 2, 0, {0x1B}).end().bytes();
    tooltest::writeBytes(dir.file("v2.wpg"), file);
    tooltest::writeBytes(dir.file("cut.wpg"), Bytes(file.begin(), file.end() - 5));
    const ToolRun records = runTool(dir.path(), "info --records v2.wpg");
    EXPECT_EQ(records.status, 0) << records.err;
    EXPECT_EQ(records.out, "v2.wpg: WPG 2.0, 74 bytes\n"
                           "  offset 16: class 4, 0x01 start WPG, extension 0, length 21\n"
                           "  offset 41: class 4, 0x1B bitmap, extension 2, length 14\n"
                           "  offset 59: class 4, 0x0E bitmap data, extension 0, length 7: 4 x 1 pixels, depth code 2 "
                           "(2 bits), compression 0\n"
                           "  offset 70: class 4, 0x02 end WPG, extension 0, length 0\n"
                           "  4 records, ending with the end WPG record\n");
    const ToolRun cut = runTool(dir.path(), "info --records --json cut.wpg");
    EXPECT_EQ(cut.status, 1);
    const nlohmann::json listing = nlohmann::json::parse(cut.out).at(0);
    EXPECT_EQ(listing.at("records").size(), 3u);
    EXPECT_EQ(listing.at("complete"), false);
    EXPECT_EQ(listing.at("stopped"), "the file ends at offset 69, inside the bitmap data record at offset 59");
}

TEST(ToolFrames, VersionTwoFilesCutOrLyingAreRefusedCleanly) {
    const Bytes sound = Wpg2File().start().bitmapData(4, 2, 4, 1, {0x83, 7, 0xFE, 0}).end().bytes();
    const Bytes cut(sound.begin(), sound.end() - 6);  // the row repeat and the end record
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {"cut.wpg", cut, "truncated: the file ends after 1 of 2 rows (convert --salvage keeps the first row)"},
        {"bad.wpg", Wpg2File().bitmapData(2, 1, 4, 1, {0x00, 1, 0xFE, 0}).bytes(),
         "damaged: row 1 of 1 has a row repeat inside the row, at offset 28"},
        {"deep.wpg", Wpg2File().bitmapData(2, 1, 6, 0, {0}).end().bytes(),
         "unsupported depth code 6: version 2 bitmaps have codes 1, 2, 3, 4 and 8 (1, 2, 4, 8 and 24 bits)"},
        {"crypt.wpg", Wpg2File(0, 0x3030).bytes(),
         "a WPG version 2 file that is encrypted (encryption word 12,336): not read"},
        {"header.wpg", Bytes(sound.begin(), sound.begin() + 18),
         "a WPG version 2 file that ends at offset 18, inside the record at offset 16, before its bitmap"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        tooltest::writeBytes(dir.file(c.name), c.bytes);
        const ToolRun run = runTool(dir.path(), std::string("convert ") + c.name + " out.png");
        EXPECT_EQ(run.status, 1) << c.name;
        EXPECT_EQ(run.err, std::string(c.name) + ": " + c.reason + "\n");
        EXPECT_FALSE(tooltest::exists(dir.file("out.png"))) << c.name;
    }
    ScratchDir dir;
    tooltest::writeBytes(dir.file("cut.wpg"), cut);
    const ToolRun salvaged = runTool(dir.path(), "convert --salvage cut.wpg out.ppm");
    EXPECT_EQ(salvaged.status, 0) << salvaged.err;
    EXPECT_EQ(salvaged.err, "cut.wpg: salvaged 1 of 2 rows (truncated: the file ends after 1 of 2 rows); the rest "
                            "are colour index 0\n");
    // From standard input too: 4 x 2 pixels after an 11-byte header.
    const ToolRun piped = tooltest::runScriptIn(
        dir.path(), "mkdir -p tmp && cat cut.wpg | $WPG convert --salvage --from wpg - - --to ppm | wc -c");
    EXPECT_EQ(piped.out, "35\n") << piped.err;
}

}  // namespace
