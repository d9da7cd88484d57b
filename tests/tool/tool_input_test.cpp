// SPDX-License-Identifier: MIT
// What the tool takes as input on the way to WPG: PNM headers, sizes it
// refuses, the 1-bit palette, --depth with WPG input, standard input, and the
// memory that files claiming huge sizes cost.
#include <gtest/gtest.h>
#include <png.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <random>

#include "test_files.h"
#include "tool_support.h"

using tooltest::runTool;
using tooltest::ScratchDir;
using wpgtool::IndexedImage;
using wpgtool::Rgb;

namespace {

// Keeps zero bytes, since it copies by the length of the string and not up to a terminator.
std::vector<uint8_t> bytesOf(const std::string& text) { return std::vector<uint8_t>(text.begin(), text.end()); }

// Looks each index up in the palette, so that images can be compared by colour whatever the order
// of their palette entries. An index past the end of the palette reads as a default Rgb instead of
// running off the vector.
std::vector<Rgb> pixelsOf(const IndexedImage& image) {
    std::vector<Rgb> out;
    for (uint8_t index : image.indices) out.push_back(index < image.palette.size() ? image.palette[index] : Rgb{});
    return out;
}

// Integer luma scaled by 1000, used only to order colours: red (255, 0, 0) gives 76245 and blue
// (0, 0, 255) gives 29070, so blue counts as the darker.
uint32_t brightness(Rgb c) { return 299u * c.r + 587u * c.g + 114u * c.b; }

// A PPM of the given pixels, one row.
std::string ppmRow(const std::vector<Rgb>& pixels) {
    std::string text = "P6 " + std::to_string(pixels.size()) + " 1 255\n";
    // The braces build a string of exactly three chars, so a zero component stays in the raster.
    for (Rgb c : pixels) text += std::string{char(c.r), char(c.g), char(c.b)};
    return text;
}

// Status stays -1 and the peak 0 if the fork or the wait fails. Otherwise status is the exit code,
// or 128 plus the signal number when a signal ended the script.
struct ScriptRun {
    int status = -1;
    long peakKiB = 0;  // of the script and everything it ran
    std::string err;
};

// Runs a shell script in `dir` with $WPG naming the tool, and measures the
// peak resident memory of the largest process it ran.
ScriptRun runScript(const std::string& dir, const std::string& script) {
    // The directory goes into the command between single quotes, so its path must not contain one.
    const std::string err = dir + "/.script-err";
    // The newline before the closing brace ends the last command, so a script needs no semicolon
    // of its own. The redirection covers the whole group, which collects the messages of every
    // command in it.
    const std::string command = "cd '" + dir + "' && { " + script + "\n} 2>'" + err + "'";
    // Fetched before the fork, so that the child has little left to do but set its own environment
    // and exec.
    const std::string tool = tooltest::toolPath();
    const pid_t child = ::fork();
    // The child leaves through _exit if the exec fails, so it can't return into the test runner
    // and carry on as a second copy of it.
    if (child == 0) {
        ::setenv("WPG", tool.c_str(), 1);
        ::execl("/bin/sh", "sh", "-c", command.c_str(), static_cast<char*>(nullptr));
        ::_exit(127);
    }
    ScriptRun run;
    int status = 0;
    struct rusage usage {};
    // The usage wait4 reports takes in descendants the child has waited for, and the resident peak
    // is that of the largest process, not a sum. Linux gives it in KiB.
    if (child > 0 && ::wait4(child, &status, 0, &usage) == child) {
        // For example, a script ended by SIGKILL, signal 9, gives 137, as a shell would report it.
        run.status = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        run.peakKiB = usage.ru_maxrss;
    }
    // The error file is missing if the cd failed, because the redirected group then never ran; the
    // text is empty in that case.
    const std::vector<uint8_t> text = tooltest::exists(err) ? tooltest::readBytes(err) : std::vector<uint8_t>{};
    run.err.assign(text.begin(), text.end());
    ::unlink(err.c_str());
    return run;
}

// The CRC that PNG chunks carry, worked out bit by bit without a table.
uint32_t crc32Of(const uint8_t* bytes, size_t count) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < count; ++i) {
        crc ^= bytes[i];
        // Subtracting the low bit from zero gives a mask of all ones or all zeros, so the
        // polynomial is applied only when the bit shifted out was 1.
        for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1)));
    }
    return ~crc;
}

// A PNG of a few rows whose header claims `height`.
void writeClaimingPng(const std::string& path, uint32_t width, uint32_t rows, uint32_t height, int colorType,
                      bool interlaced) {
    // First writes a valid PNG with the rows it really has, then patches the height in the
    // finished file, so the compressed data ends long before the claimed last row.
    tooltest::PngSpec png;
    png.width = width;
    png.height = rows;
    png.colorType = colorType;
    png.interlaced = interlaced;
    // One sample per pixel for grey and four for anything else, so only grey and RGBA colour types
    // suit this helper.
    png.samples.assign(static_cast<size_t>(width) * rows * (colorType == PNG_COLOR_TYPE_GRAY ? 1 : 4), 0x80);
    tooltest::writePng(path, png);
    std::vector<uint8_t> bytes = tooltest::readBytes(path);
    // The IHDR chunk: its data from byte 16, its CRC over type and data.
    for (int i = 0; i < 4; ++i) bytes[20 + i] = uint8_t(height >> (24 - 8 * i));
    // The 17 bytes are the 4 of the chunk type and the 13 of IHDR data. Without a fresh CRC a
    // decoder would reject the header itself and never get to the short image data.
    const uint32_t crc = crc32Of(bytes.data() + 12, 17);
    // Stored high byte first, right after the data: 16 + 13 = 29.
    for (int i = 0; i < 4; ++i) bytes[29 + i] = uint8_t(crc >> (24 - 8 * i));
    tooltest::writeBytes(path, bytes);
}

// One 1-bit row of 65,535 white pixels as byte runs: 64 runs of 127 and one of 64.
testfiles::Bytes wideOneBitRow() {
    // The high bit of a code marks a run and the low seven bits its length. 64 x 127 + 64 = 8192
    // bytes, which is 65,535 bits rounded up to whole bytes.
    testfiles::Bytes codes;
    for (int i = 0; i < 64; ++i) codes.insert(codes.end(), {0xFF, 0xFF});
    codes.insert(codes.end(), {0xC0, 0xFF});
    return codes;
}

}  // namespace

TEST(ToolInput, PnmHeadersFollowTheNetpbmRules) {
    ScratchDir dir;
    struct Case {
        const char* header;     // then the two samples 0x10 0x20 (0x10 0x20 0x30 per pixel for P6)
        const char* error;      // empty: converts
    };
    const Case cases[] = {
        {"P5 2 1 255#c\n", ""},                 // a comment right after maxval ends at its line end
        {"P5#c\n2#d\r1\n#e\n255\n", ""},        // comments wherever white space may stand
        {"P5\t2\f1\v255\r", ""},
        {"P5 2 1 25x\n", "damaged PNM header"},
        {"P5 0 1 255\n", "has no pixels (0 x 1 pixels)"},
        {"P5 2 0 255\n", "has no pixels (2 x 0 pixels)"},
        {"P1 0 0\n", "has no pixels"},
        {"P5 2 1 31\n", "sample 32 is above the maximum value 31"},
    };
    for (const Case& c : cases) {
        std::string text = std::string(c.header) + "\x10\x20";
        tooltest::writeBytes(dir.file("in.pgm"), bytesOf(text));
        const tooltest::ToolRun run = runTool(dir.path(), "convert --force in.pgm out.wpg");
        if (*c.error == '\0') {
            ASSERT_EQ(run.status, 0) << c.header << run.err;
            EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("out.wpg"))),
                      (std::vector<Rgb>{{16, 16, 16}, {32, 32, 32}}))
                << c.header;
        } else {
            EXPECT_EQ(run.status, 1) << c.header;
            EXPECT_NE(run.err.find(c.error), std::string::npos) << c.header << ": " << run.err;
            EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        }
    }
    // Only one byte of white space stands before the raster.
    tooltest::writeBytes(dir.file("in.pgm"), bytesOf("P5 2 1 255\n\n\x10"));
    ASSERT_EQ(runTool(dir.path(), "convert --force in.pgm out.wpg").status, 0);
    EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("out.wpg"))), (std::vector<Rgb>{{10, 10, 10}, {16, 16, 16}}));
    // Plain samples are checked too, their faults named as the raster's, and so are 16-bit ones.
    const Case plainCases[] = {
        {"P2 2 1 255 12 256", "p2.pgm: damaged PNM data: sample 256 is above the maximum value 255\n"},
        {"P2 2 1 255 12", "p2.pgm: truncated PNM data\n"},
        {"P2 2 1 255 12 x", "p2.pgm: damaged PNM data\n"},
        {"P2 2 1 255 12 4294967296", "p2.pgm: damaged PNM data: number too large\n"},
        {"P2 2 1", "p2.pgm: truncated PNM header\n"},
    };
    for (const Case& c : plainCases) {
        tooltest::writeBytes(dir.file("p2.pgm"), bytesOf(c.header));
        EXPECT_EQ(runTool(dir.path(), "convert --force p2.pgm out.wpg").err, c.error) << c.header;
    }
    tooltest::writeBytes(dir.file("p16.ppm"), bytesOf(std::string("P6 1 1 1000\n\x03\xE8\x03\xE9\x00\x00", 18)));
    EXPECT_NE(runTool(dir.path(), "convert --force p16.ppm out.wpg").err.find("sample 1,001 is above"),
              std::string::npos);
}

TEST(ToolInput, OneBitFilesAreDarkFirstAndOnlyForBlackAndWhite) {
    ScratchDir dir;
    const Rgb red{255, 0, 0}, blue{0, 0, 255}, grey1{100, 100, 100}, grey2{150, 150, 150};
    const Rgb nearWhite{250, 240, 230}, nearBlack{10, 20, 5}, white{255, 255, 255};
    struct Case {
        std::vector<Rgb> pixels;
        const char* options;
        int depth;
    };
    // Without an option two colours take 1 bit only if they are near black or near white; red with
    // blue, or two greys, need --depth 1. A single colour follows the same rule.
    const Case cases[] = {
        {{red, blue, red}, "", 4},
        {{red, blue, red}, "--depth 1", 1},
        {{grey2, grey1}, "", 4},
        {{grey2, grey1}, "--depth 1", 1},
        {{nearWhite, nearBlack, nearWhite}, "", 1},
        {{white, white}, "", 1},
        {{red}, "", 4},
        {{nearBlack}, "", 1},
    };
    for (const Case& c : cases) {
        tooltest::writeBytes(dir.file("in.ppm"), bytesOf(ppmRow(c.pixels)));
        const tooltest::ToolRun run = runTool(dir.path(), std::string("convert --force ") + c.options + " in.ppm out.wpg");
        ASSERT_EQ(run.status, 0) << run.err;
        const IndexedImage wpg = tooltest::loadWpgFile(dir.file("out.wpg"));
        EXPECT_EQ(wpg.depth, c.depth) << c.options << " " << c.pixels.size();
        // Colours must survive exactly, so near white stays (250, 240, 230) and isn't rounded to
        // pure white.
        EXPECT_EQ(pixelsOf(wpg), c.pixels) << c.options;
        // The greys show the reordering: the first pixel is the lighter one, yet 100 must become
        // entry 0 and 150 entry 1. One-colour images also need a second entry of different
        // brightness.
        if (wpg.depth == 1) {
            EXPECT_LT(brightness(wpg.palette[0]), brightness(wpg.palette[1])) << c.options;
        }
    }

    // A 1-bit palette PNG with its light colour first keeps its pixels and
    // goes dark first; one of two other colours takes 4 bits, indices kept.
    tooltest::PngSpec png;
    png.width = 4;
    png.height = 1;
    png.colorType = PNG_COLOR_TYPE_PALETTE;
    png.bitDepth = 1;
    png.samples = {0, 1, 1, 0};
    for (const std::vector<Rgb>& palette : {std::vector<Rgb>{white, {0, 0, 0}}, std::vector<Rgb>{red, blue}}) {
        png.palette = palette;
        tooltest::writePng(dir.file("in.png"), png);
        ASSERT_EQ(runTool(dir.path(), "convert --force in.png out.wpg").status, 0);
        const IndexedImage wpg = tooltest::loadWpgFile(dir.file("out.wpg"));
        EXPECT_EQ(pixelsOf(wpg), (std::vector<Rgb>{palette[0], palette[1], palette[1], palette[0]}));
        EXPECT_EQ(wpg.depth, palette[0] == red ? 4 : 1);
        if (palette[0] == red) {
            // Checked only at 4 bits. With white first, going dark first turns the indices 0, 1,
            // 1, 0 into 1, 0, 0, 1.
            EXPECT_EQ(wpg.indices, png.samples);
        }
    }
}

TEST(ToolInput, DepthWithWpgInputIsHonouredWhenTheIndicesFit) {
    ScratchDir dir;
    IndexedImage image;
    image.width = 5;
    image.height = 2;
    image.depth = 4;
    image.palette = {{0, 0, 0}, {255, 255, 255}, {200, 10, 10}};
    image.indices = {0, 1, 1, 0, 1, 1, 0, 0, 1, 0};
    image.resolution = wpgtool::Resolution{300, 300, true};
    tooltest::saveWpgFile(dir.file("two.wpg"), image);
    image.indices[3] = 2;
    tooltest::saveWpgFile(dir.file("three.wpg"), image);

    for (int depth : {1, 4, 8}) {
        const std::string args = "convert --force --depth " + std::to_string(depth) + " two.wpg out.wpg";
        ASSERT_EQ(runTool(dir.path(), args).status, 0) << args;
        const IndexedImage out = tooltest::loadWpgFile(dir.file("out.wpg"));
        EXPECT_EQ(out.depth, depth);
        EXPECT_EQ(out.indices, (std::vector<uint8_t>{0, 1, 1, 0, 1, 1, 0, 0, 1, 0}));
        EXPECT_EQ(out.resolution.x, 300u);
    }
    tooltest::ToolRun run = runTool(dir.path(), "convert --force --depth 1 three.wpg out1.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "three.wpg: uses colour index 2, which 1 bit cannot hold (--depth)\n");
    EXPECT_FALSE(tooltest::exists(dir.file("out1.wpg")));
    run = runTool(dir.path(), "convert --depth 4 two.wpg out.png");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "two.wpg: --depth applies only to WPG output\n");
    EXPECT_FALSE(tooltest::exists(dir.file("out.png")));
}

TEST(ToolInput, ImagesWithoutPixelsOrOverTheLimitAreRefusedFirst) {
    ScratchDir dir;
    IndexedImage empty;
    empty.width = 0;
    empty.height = 3;
    empty.depth = 8;
    empty.palette = {{1, 2, 3}};
    tooltest::saveWpgFile(dir.file("empty.wpg"), empty);
    for (const char* to : {"out.png", "out.ppm", "out.wpg"}) {
        const tooltest::ToolRun run = runTool(dir.path(), std::string("convert empty.wpg ") + to);
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, "empty.wpg: has no pixels (0 x 3 pixels)\n");
    }

    // A header over the limit is refused in one line whatever follows it.
    tooltest::writeBytes(dir.file("big.pgm"), bytesOf("P5 1000 1000 255\n"));
    // The image has 1,000,000 pixels, one over the limit. The file holds no raster at all, so
    // naming the limit and not truncation shows that the size is checked first.
    tooltest::ToolRun run = runTool(dir.path(), "convert --max-pixels 999999 big.pgm big.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "big.pgm: 1,000 x 1,000 pixels is over the limit of 999,999 pixels (--max-pixels)\n");
    tooltest::writeBytes(dir.file("claim.pbm"), bytesOf("P4 65535 65535\n"));
    run = runTool(dir.path(), "convert claim.pbm claim.wpg");
    EXPECT_EQ(run.err,
              "claim.pbm: 65,535 x 65,535 pixels is over the limit of 100,000,000 pixels (--max-pixels)\n");
    // Status 2 sets a bad option value apart from refused input, which gives 1.
    EXPECT_EQ(runTool(dir.path(), "convert --max-pixels 0 big.pgm x.wpg").status, 2);

    // The default lets a 600 dpi A3 page through.
    const uint32_t width = 7016, height = 9921;
    std::string page = "P4 " + std::to_string(width) + " " + std::to_string(height) + "\n";
    // Each row is padded to whole bytes, here 877, and zero bits are white in a PBM.
    page.resize(page.size() + (width + 7) / 8 * height, '\0');
    tooltest::writeBytes(dir.file("a3.pbm"), bytesOf(page));
    run = runTool(dir.path(), "convert a3.pbm a3.wpg");
    EXPECT_EQ(run.status, 0) << run.err;
}

// A PNG cut short anywhere, from its signature to its last chunk, is said to
// be truncated, not to have met a read error.
TEST(ToolInput, PngFilesThatEndEarlyAreTruncated) {
    ScratchDir dir;
    std::mt19937 random(3);
    tooltest::PngSpec png;
    png.width = 50;
    png.height = 40;
    png.colorType = PNG_COLOR_TYPE_GRAY;
    for (uint32_t i = 0; i < png.width * png.height; ++i) png.samples.push_back(uint8_t(random()));
    tooltest::writePng(dir.file("whole.png"), png);
    const std::vector<uint8_t> whole = tooltest::readBytes(dir.file("whole.png"));
    ASSERT_EQ(runTool(dir.path(), "convert whole.png whole.wpg").status, 0);
    // Within the signature; the signature alone; within IHDR; within IDAT; without IEND.
    for (const size_t kept : {size_t{4}, size_t{8}, size_t{20}, whole.size() / 2, whole.size() - 12}) {
        tooltest::writeBytes(dir.file("cut.png"), std::vector<uint8_t>(whole.begin(), whole.begin() + long(kept)));
        const tooltest::ToolRun run = runTool(dir.path(), "convert --force cut.png cut.wpg");
        EXPECT_EQ(run.status, 1) << kept;
        EXPECT_EQ(run.err, "cut.png: truncated PNG file\n") << kept;
        EXPECT_FALSE(tooltest::exists(dir.file("cut.wpg"))) << kept;
    }
    // Shorter than a signature, and not the start of one, or empty: no PNG.
    for (const std::string text : {"not", ""}) {
        tooltest::writeBytes(dir.file("cut.png"), bytesOf(text));
        EXPECT_EQ(runTool(dir.path(), "convert --force cut.png cut.wpg").err,
                  "cut.png: not a readable PNG file: Not a PNG file\n") << text;
    }
}

TEST(ToolInput, PipesGiveWhatFilesGive) {
    ScratchDir dir;
    // A fixed seed gives the same pixels on every run.
    std::mt19937 random(5);
    std::vector<Rgb> few, many;
    for (int i = 0; i < 40 * 30; ++i) {
        // At most 3 x 4 = 12 different colours, so a palette can hold them all exactly, while the
        // random colours below are far too many for one of 256.
        few.push_back(Rgb{uint8_t(random() % 3 * 100), 7, uint8_t(random() % 4 * 60)});
        many.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    }
    auto ppm = [](const std::vector<Rgb>& pixels) {
        std::string text = "P6 40 30 255\n";
        for (Rgb c : pixels) text += std::string{char(c.r), char(c.g), char(c.b)};
        return text;
    };
    tooltest::writeBytes(dir.file("few.ppm"), bytesOf(ppm(few)));
    tooltest::writeBytes(dir.file("many.ppm"), bytesOf(ppm(many)));
    tooltest::PngSpec png;
    png.width = 40;
    png.height = 30;
    png.colorType = PNG_COLOR_TYPE_RGB;
    png.interlaced = true;
    for (Rgb c : few) png.samples.insert(png.samples.end(), {c.r, c.g, c.b});
    tooltest::writePng(dir.file("few.png"), png);
    // few.png has to come last, because the check after the loop reads the file.wpg it leaves.
    for (const std::string name : {"few.ppm", "many.ppm", "few.png"}) {
        // The extension doubles as the --from value, which names the format for data that arrives
        // without a file name.
        const std::string format = name.substr(name.size() - 3);
        ASSERT_EQ(runTool(dir.path(), "convert --force " + name + " file.wpg").status, 0);
        const ScriptRun run = runScript(dir.path(), "cat " + name + " | \"$WPG\" convert --force --from " + format +
                                                        " - piped.wpg");
        ASSERT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(tooltest::readBytes(dir.file("piped.wpg")), tooltest::readBytes(dir.file("file.wpg"))) << name;
    }
    EXPECT_EQ(pixelsOf(tooltest::loadWpgFile(dir.file("file.wpg"))), few);  // the interlaced PNG

    // Standard input that does not begin as a WPG file is refused at once,
    // not copied first: the writer here keeps the pipe open for a minute.
    const ScriptRun run = runScript(dir.path(),
        "mkfifo in && { (printf 'not a WPG file..'; exec sleep 60) >in & } && "
        "timeout 20 \"$WPG\" convert --from wpg - --to png out.png <in; status=$?; kill $!; exit $status");
    // Had the tool waited for the end of the pipe, timeout would have stopped it after 20 seconds
    // with status 124. The script saves the tool's status before it kills the sleeping writer.
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "standard input: not a WPG file\n");
}

TEST(ToolInput, FilesClaimingHugeSizesCostWhatTheyHold) {
    ScratchDir dir;
    const uint32_t side = 65535;
    writeClaimingPng(dir.file("rgba.png"), side, 3, side, PNG_COLOR_TYPE_RGB_ALPHA, false);
    writeClaimingPng(dir.file("grey-adam7.png"), side, 16, side, PNG_COLOR_TYPE_GRAY, true);
    tooltest::writeBytes(dir.file("grey.pgm"), bytesOf("P5 65535 65535 255\n" + std::string(200000, '\x40')));
    tooltest::writeBytes(dir.file("colour.ppm"), bytesOf("P6 65535 65535 255\n" + std::string(200000, '\x40')));
    testfiles::WpgBuilder wpg;
    testfiles::Bytes codes;
    for (int row = 0; row < 3; ++row) {
        const testfiles::Bytes one = wideOneBitRow();
        codes.insert(codes.end(), one.begin(), one.end());
    }
    wpg.start(side, side).bitmap(side, side, 1, codes);  // no end: the rows stop after 3
    tooltest::writeBytes(dir.file("claim.wpg"), wpg.bytes());

    // Rows of the claimed width, a few at a time, and the tool itself.
    const long boundKiB = 40 * 1024 + 64 * long{side} * 4 / 1024;
    struct Case {
        const char* args;
        const char* error;
    };
    const Case cases[] = {
        {"rgba.png out.wpg", "rgba.png: damaged PNG file"},
        {"grey-adam7.png out.wpg", "grey-adam7.png: damaged PNG file"},
        {"grey.pgm out.wpg", "grey.pgm: truncated PNM data"},
        {"--from ppm - out.wpg < colour.ppm", "standard input: truncated PNM data"},
        {"claim.wpg out.png", "claim.wpg: truncated: the file ends after 3 of 65,535 rows"},
        {"claim.wpg out.wpg", "claim.wpg: truncated: the file ends after 3 of 65,535 rows"},
    };
    for (const Case& c : cases) {
        const ScriptRun run =
            runScript(dir.path(), std::string("exec \"$WPG\" convert --force --max-pixels 4294836225 ") + c.args);
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_EQ(run.err.rfind(c.error, 0), 0u) << c.args << ": " << run.err;
        EXPECT_GT(run.peakKiB, 0) << c.args;
        EXPECT_LT(run.peakKiB, boundKiB) << c.args;
    }
}
