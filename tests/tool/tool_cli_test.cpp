// SPDX-License-Identifier: MIT
// The tool as a user meets it: info, errors, exit statuses, the output
// rules and batches.
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <random>
#include <regex>
#include <thread>

#include <nlohmann/json.hpp>

#include "cli.h"
#include "test_files.h"
#include "tool_support.h"

using tooltest::exists;
using tooltest::runTool;
using tooltest::ScratchDir;
using wpgtool::IndexedImage;
using wpgtool::Rgb;

namespace {

// Builds a picture with a predictable palette and pixels. A depth of 1 gives 2 colours, 4 gives
// 16, and any other value gives 256. The resolution differs in x and y, so swapping the two would
// show in the info output.
IndexedImage smallImage(int depth, uint32_t width = 9, uint32_t height = 5) {
    IndexedImage image;
    image.width = width;
    image.height = height;
    image.depth = depth;
    const int colours = depth == 1 ? 2 : depth == 4 ? 16 : 256;
    // The casts wrap at 256, so entry 37 has red 259 - 256 = 3. The entries still differ from each
    // other, because the green value 255 - i takes a new value for each i up to 255.
    for (int i = 0; i < colours; ++i) image.palette.push_back(Rgb{uint8_t(i * 7), uint8_t(255 - i), uint8_t(i * 3)});
    // The step of 5 shares no factor with 2, 16 or 256, so the indices run through all colours
    // before one repeats. The default 9 x 5 size has 45 pixels, which use the whole palette at 1
    // and 4 bits but only 45 of its 256 entries at 8 bits.
    for (uint32_t i = 0; i < width * height; ++i) image.indices.push_back(uint8_t((i * 5) % colours));
    image.resolution = wpgtool::Resolution{300, 150, true};
    return image;
}

// A 24-bit bitmap record: the format allows it, the filter does not load it.
testfiles::Bytes depth24File() {
    testfiles::WpgBuilder builder;
    // The codes are a count of 6 and six literal bytes, which is exactly two pixels of three
    // bytes. The data is therefore complete, and the depth is the only reason to refuse the file.
    builder.start(2, 1).bitmap(2, 1, 24, testfiles::hex("06 00 00 00 00 00 00")).end();
    return builder.bytes();
}

// 8 rows of 4 8-bit pixels, cut after `rows` whole rows of literal codes.
testfiles::Bytes truncatedFile(int rows) {
    // Each row is a count of 4 followed by four literal indices, so a file with 3 rows carries 15
    // bytes of codes. The bitmap record still claims 8 rows, so values from 0 to 7 give a
    // truncated image, and 0 gives a bitmap with no data at all.
    testfiles::Bytes codes;
    for (int r = 0; r < rows; ++r) {
        const testfiles::Bytes row = testfiles::hex("04 01 02 03 04");
        codes.insert(codes.end(), row.begin(), row.end());
    }
    testfiles::WpgBuilder builder;
    builder.start(4, 8).colorMap(0, {{0, 0, 0}, {255, 255, 255}, {255, 0, 0}, {0, 255, 0}, {0, 0, 255}})
        .bitmap(4, 8, 8, codes);
    return builder.bytes();
}

// A command line given as its arguments joined by '|'.
wpgtool::CommandLine parse(const std::string& line) {
    std::vector<std::string> args;
    // The loop runs while start <= size, not <, so that a trailing bar yields a last empty
    // argument. For "a|" it pushes "a", then start is 2, find returns npos, min turns that into 2
    // and "" is pushed. The tests of empty option values depend on this.
    for (size_t start = 0, bar; start <= line.size(); start = bar + 1) {
        bar = std::min(line.find('|', start), line.size());
        args.push_back(line.substr(start, bar - start));
    }
    return wpgtool::parseCommandLine(args);
}

// Looks for the marker anywhere in an entry's name, not only at its start. It reports on leftovers
// of a run, so call it after runTool has returned.
bool hasTemporaries(const ScratchDir& dir) {
    const std::vector<std::string> names = dir.entries();
    return std::any_of(names.begin(), names.end(),
                       [](const std::string& n) { return n.find(".wpgtmp-") != std::string::npos; });
}

}  // namespace

TEST(ToolInfo, ReportsEachFileAndFailsForAnyBadOne) {
    ScratchDir dir;
    tooltest::saveWpgFile(dir.file("a.wpg"), smallImage(4, 33, 7));
    tooltest::writeBytes(dir.file("deep.wpg"), depth24File());
    tooltest::writeBytes(dir.file("text.wpg"), {'h', 'e', 'l', 'l', 'o'});

    // The 24-bit file counts as a success here: info describes a bitmap from its record, even one
    // that convert refuses to load. The status is 0 although the colours are unknown.
    tooltest::ToolRun ok = runTool(dir.path(), "info a.wpg deep.wpg");
    EXPECT_EQ(ok.status, 0) << ok.err;
    EXPECT_NE(ok.out.find("a.wpg: 33 x 7 pixels, 4 bits, 16 colours, 300 x 150 dpi, 140 image bytes, Run Length"),
              std::string::npos) << ok.out;
    EXPECT_NE(ok.out.find("deep.wpg: 2 x 1 pixels, 24 bits, colours unknown"), std::string::npos) << ok.out;

    // Three bad inputs follow a good one. Each must get its own message, so the first failure may
    // not end the run, and the good file is still described on standard output while the status
    // becomes 1.
    tooltest::ToolRun bad = runTool(dir.path(), "info a.wpg text.wpg missing.wpg .");
    EXPECT_EQ(bad.status, 1);
    EXPECT_NE(bad.out.find("a.wpg: 33 x 7"), std::string::npos);
    EXPECT_NE(bad.err.find("text.wpg: not a WPG file\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find("missing.wpg: cannot open: No such file or directory\n"), std::string::npos) << bad.err;
    EXPECT_NE(bad.err.find(".: a directory, not an image file\n"), std::string::npos) << bad.err;

    tooltest::ToolRun json = runTool(dir.path(), "info --json a.wpg text.wpg");
    EXPECT_EQ(json.status, 1);
    // Both sides are parsed before they are compared, so spacing and key order are free, while the
    // order of the files is not. The failed file is an object inside the array, which keeps the
    // output valid JSON. The offset 78 is 16 bytes of file header, 8 of start record and 54 of
    // colour map, 48 of them for the 16 colours.
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"([
        {"file": "a.wpg", "width": 33, "height": 7, "depth": 4, "colours": 16, "xResolution": 300,
         "yResolution": 150, "imageBytes": 140, "compression": "Run Length", "loadable": true,
         "bitmaps": [{"index": 0, "offset": 78, "width": 33, "height": 7, "depth": 4, "colours": 16,
                      "xResolution": 300, "yResolution": 150, "imageBytes": 140, "compression": "Run Length",
                      "loadable": true}]},
        {"file": "text.wpg", "error": "text.wpg: not a WPG file"}])")) << json.out;
}

// Every number a line shows, in a message or in the text of a command, is
// written one way: with its thousands separated.
// Every command that reads files says the same of a directory given as one,
// whatever format --from names, and fails with the status of a bad file;
// check keeps its own rule (-r).
TEST(ToolInfo, ADirectoryAsAnInputIsRefusedInOneWordingByEveryCommand) {
    ScratchDir dir;
    ::mkdir(dir.file("folder").c_str(), 0777);
    const char* const commands[] = {
        "info folder",
        "info --json folder",
        "info --records folder",
        "info --records --json folder",
        "convert folder out.png",
        "convert --from wpg folder out.png",
        "convert --from png folder out.wpg",
        "convert --from wpg folder -o out --to png",
        "thumbnail -s 8 folder out.png",
        "thumbnail -s 8 folder -o out",
    };
    for (const char* command : commands) {
        const tooltest::ToolRun run = runTool(dir.path(), command);
        EXPECT_EQ(run.status, 1) << command;
        // rfind with position 0 can match only at the very start, so this is a prefix test. Lines
        // after the message, such as a batch summary, are left open.
        EXPECT_EQ(run.err.rfind("folder: a directory, not an image file\n", 0), 0u) << command << ": " << run.err;
    }
}

TEST(ToolMessages, EveryNumberOfALineHasItsThousandsSeparated) {
    ScratchDir dir;
    // Both sides have four digits, so the plain image size is enough to need separators. The
    // height 1,100 also turns up in the messages about missing rows.
    tooltest::saveWpgFile(dir.file("wide.wpg"), smallImage(8, 1500, 1100));
    std::vector<uint8_t> bytes = tooltest::readBytes(dir.file("wide.wpg"));
    // Half of the bytes are dropped, which cuts the pixel data while the records ahead of it keep
    // their claimed sizes.
    bytes.resize(bytes.size() / 2);
    tooltest::writeBytes(dir.file("cut.wpg"), bytes);
    const std::regex ungrouped("[0-9]{4}");
    // The order matters for out.png. The plain conversion of cut.wpg must fail before the
    // salvaging one can create that file, since an existing output is refused without --force and
    // that message would hold no 1,100.
    for (const char* args : {"info wide.wpg", "info --records wide.wpg cut.wpg", "check cut.wpg",
                             "convert cut.wpg out.png", "convert --salvage --progress cut.wpg out.png",
                             "convert --max-pixels 1000 wide.wpg big.png", "convert -o out --to png cut.wpg"}) {
        const tooltest::ToolRun run = runTool(dir.path(), args);
        const std::string text = run.out + run.err;
        // Demanding "1,100" shows that a large number was really printed. Without it the search
        // for four digits in a row would also pass on empty output.
        EXPECT_NE(text.find("1,100"), std::string::npos) << args << ": " << text;
        EXPECT_FALSE(std::regex_search(text, ungrouped)) << args << ": " << text;
    }
}

TEST(ToolUsage, WrongCommandLinesExitWithTwoAndHelpNamesTheStatuses) {
    ScratchDir dir;
    // The files named here do not exist in the scratch directory. A status of 2 instead of 1
    // therefore shows that the command line is judged before an input is opened.
    for (const char* args : {"", "frobnicate", "info", "convert a.png", "convert a b c", "convert a.png -o out",
                             "convert --depth 3 a.png b.wpg", "convert -j 0 a.png b.wpg", "info --bogus x.wpg",
                             "check", "thumbnail a.wpg b.png", "thumbnail -s 0 a.wpg b.png",
                             "thumbnail -s 4 a.wpg", "thumbnail -s 4 a.wpg b.png c.png", "thumbnail -s 4 a.wpg b",
                             "thumbnail -s 4 -o out", "thumbnail -s 4 a.wpg - -o out",
                             "convert --force --skip-existing a.png b.wpg", "info --records=yes a.wpg",
                             "convert - y", "convert a.wpg -o - --to png", "thumbnail -s 4 a.wpg --output-dir=-"}) {
        tooltest::ToolRun run = runTool(dir.path(), args);
        EXPECT_EQ(run.status, 2) << args;
        // A wrong command line is reported under the tool's own name, whereas a failure of one
        // file starts with the name of that file. Scripts can tell the two apart by this prefix as
        // well as by the status.
        EXPECT_EQ(run.err.rfind("wpg: ", 0), 0u) << args << ": " << run.err;
    }
    tooltest::ToolRun help = runTool(dir.path(), "--help");
    EXPECT_EQ(help.status, 0);
    EXPECT_NE(help.out.find("Exit status:"), std::string::npos);
    EXPECT_NE(help.out.find("  2    the command line was wrong"), std::string::npos);
}

// Digits and nothing else, up to the most the option's type holds: a sign,
// a space or a number past the range is refused, not read as a part of it or
// as the largest value.
TEST(ToolUsage, NumbersAreDigitsWithinTheirRange) {
    // Both prefixes end in a bar, so whatever is appended starts a new argument.
    const std::string convert = "convert|a.wpg|b.png|";
    const std::string thumbnail = "thumbnail|a.wpg|b.png|";
    // These are the accepted ends of the ranges: the largest 64-bit value for pixels, 1 and 256
    // for jobs, 1 and 4096 for the thumbnail size. Leading zeros are allowed, and the value may
    // follow as the next argument, after an equals sign or directly after the letter.
    EXPECT_EQ(parse(convert + "--max-pixels|18446744073709551615").maxPixels, UINT64_MAX);
    EXPECT_EQ(parse(convert + "--max-pixels=007").maxPixels, 7u);
    EXPECT_EQ(parse(convert + "-j|256").jobs, 256u);
    EXPECT_EQ(parse("check|a.wpg|-j1").jobs, 1u);
    EXPECT_EQ(parse(thumbnail + "-s|4096").thumbnailSize, 4096u);
    EXPECT_EQ(parse(thumbnail + "--size=1").thumbnailSize, 1u);

    // The first value is one more than a 64-bit number can hold. The zero is refused because the
    // ranges start at 1. The empty string reaches the parser as an empty argument, or as nothing
    // after the equals sign of --jobs.
    for (const char* value : {"18446744073709551616", "99999999999999999999999", " 5", "5 ", "+5", "-5", "5x",
                              "0x10", "", "0", "1e3", "5\n"}) {
        for (const std::string& option :
             {convert + "--max-pixels|", convert + "-j|", std::string("check|a.wpg|--jobs="), thumbnail + "-s|"}) {
            EXPECT_THROW(parse(option + value), wpgtool::UsageError) << option << "[" << value << "]";
        }
    }
    // 257 is one past the limit. The other two are 2^32 + 1 and 2^64 + 1, which would both turn
    // into a valid 1 if the number were cut to 32 or 64 bits before the range check.
    for (const char* value : {"257", "4294967297", "18446744073709551617"}) {
        EXPECT_THROW(parse(convert + "-j|" + value), wpgtool::UsageError) << value;
    }
    EXPECT_THROW(parse(thumbnail + "-s|4097"), wpgtool::UsageError);
    // Dots per inch take a decimal point too, and nothing else strtod reads.
    EXPECT_EQ(parse(convert + "--dpi|72.5").dpi, 72.5);
    EXPECT_EQ(parse(convert + "--dpi=9600").dpi, 9600);
    // strtod alone would accept many of these: "0x60" as 96, "1e2" as 100, and also "nan", "inf"
    // and a leading space. A decimal point needs digits on both sides, and 9600.5 is past the
    // upper limit even though its whole part is not.
    for (const char* value : {" 96", "96 ", "+96", "0x60", "1e2", "96.", ".5", "1..5", "nan", "inf", "", "0", "9600.5"}) {
        EXPECT_THROW(parse(convert + "--dpi|" + value), wpgtool::UsageError) << "[" << value << "]";
    }

    ScratchDir dir;
    // The same refusal through the real program, to pin its status and wording. The limits are
    // printed with separators, but the rejected argument is quoted just as it was typed.
    const tooltest::ToolRun run = runTool(dir.path(), "convert --max-pixels 18446744073709551616 a.wpg b.png");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "wpg: --max-pixels: expected a number from 1 to 18,446,744,073,709,551,615, got "
                       "\"18446744073709551616\"\n");
    EXPECT_EQ(runTool(dir.path(), "convert --depth=2 a.png b.wpg").err, "wpg: --depth: expected 1, 4 or 8, got \"2\"\n");
}

// Letters after one dash are options of their own; one that takes a value
// takes the rest of the bundle, or the next argument when nothing is left.
TEST(ToolUsage, ShortOptionsBundle) {
    using wpgtool::Verbosity;
    // When -q and -v are both given the later one wins, inside a bundle too, and the bundle does
    // not swallow the file name after it.
    const wpgtool::CommandLine quietThenVerbose = parse("check|-qv|a.wpg");
    EXPECT_EQ(quietThenVerbose.verbosity, Verbosity::Verbose);
    EXPECT_EQ(quietThenVerbose.files, std::vector<std::string>{"a.wpg"});
    // The letters are read from left to right until one takes a value. In -rqj4 the r and q are
    // switches, then j takes the remaining "4". In -rj nothing remains, so j takes the next
    // argument.
    const wpgtool::CommandLine walk = parse("check|-rqj4|a");
    EXPECT_TRUE(walk.recursive);
    EXPECT_EQ(walk.verbosity, Verbosity::Quiet);
    EXPECT_EQ(walk.jobs, 4u);
    EXPECT_EQ(parse("check|-rj|3|a").jobs, 3u);
    const wpgtool::CommandLine batch = parse("convert|-fo|out|--to|png|a.wpg");
    EXPECT_TRUE(batch.force);
    EXPECT_EQ(batch.outputDirectory, "out");
    // Here o takes "out" from its own bundle, so the argument reads as q, then o with its value.
    EXPECT_EQ(parse("convert|-qoout|--to|png|a.wpg").outputDirectory, "out");
    EXPECT_EQ(parse("thumbnail|-vs64|a.wpg|b.png").thumbnailSize, 64u);
    // Help wins even inside a bundle, and it lifts the demand for a file that info otherwise
    // makes. After a bare -- the same kind of text is a file name instead.
    EXPECT_EQ(parse("info|-qh").command, wpgtool::Command::Help);
    EXPECT_EQ(parse("info|--|-qv").files, std::vector<std::string>{"-qv"});

    // The four ways to fail are an unknown letter, a value that is missing, a value "4q" that is
    // not all digits, and a letter that belongs to another command.
    for (const char* line : {"info|-qx|a.wpg", "check|-qj", "check|-j4q|a.wpg", "info|-qr|a.wpg"}) {
        EXPECT_THROW(parse(line), wpgtool::UsageError) << line;
    }
    ScratchDir dir;
    const tooltest::ToolRun run = runTool(dir.path(), "info -qx a.wpg");
    EXPECT_EQ(run.status, 2);
    // The message names the single letter -x and not the whole bundle, so the user sees which part
    // was wrong.
    EXPECT_EQ(run.err, "wpg: unknown option -x for info (see wpg --help)\n");
}

TEST(ToolConvert, FailuresNameTheFileAndLeaveNothingBehind) {
    // One input file is written under the name input, then args is run beside it. The message may
    // be a part of the expected line, because it is searched for and not compared whole.
    struct Case {
        const char* input;
        testfiles::Bytes bytes;
        const char* args;
        const char* message;
    };
    // The hint about --salvage appears only if at least one row survived, so the file cut after 0
    // rows gets a different ending. In the last case ok.pgm exists only to keep the directory at
    // one entry, while the command names a file that is missing.
    const Case cases[] = {
        {"text.wpg", {'n', 'o', 'p', 'e'}, "convert text.wpg out.png", "text.wpg: not a WPG file\n"},
        {"deep.wpg", depth24File(), "convert deep.wpg out.png",
         "deep.wpg: unsupported bit depth 24: WPG bitmaps of 1, 4 and 8 bits are supported\n"},
        {"cut.wpg", truncatedFile(3), "convert cut.wpg out.png",
         "cut.wpg: truncated: the file ends after 3 of 8 rows (convert --salvage keeps the first 3 rows)\n"},
        {"cut.wpg", truncatedFile(0), "convert cut.wpg out.ppm", "cut.wpg: truncated: the file ends before the first of 8 rows\n"},
        {"cut.wpg", truncatedFile(5), "convert cut.wpg out.wpg",
         "cut.wpg: truncated: the file ends after 5 of 8 rows (convert --salvage keeps the first 5 rows)\n"},
        {"x.png", {'n', 'o', 't'}, "convert x.png out.wpg", "x.png: not a readable PNG file"},
        {"x.ppm", testfiles::hex("50 36 0A 34 20 34 0A 32 35 35 0A 00 00"), "convert x.ppm out.wpg",
         "x.ppm: truncated PNM data\n"},
        {"ok.pgm", testfiles::hex("50 35 20 31 20 31 20 32 35 35 20 07"), "convert ok.pgm nodir/out.wpg",
         "nodir/out.wpg: cannot create: No such file or directory\n"},
        {"ok.pgm", testfiles::hex("50 35 20 31 20 31 20 32 35 35 20 07"), "convert missing.pgm out.wpg",
         "missing.pgm: cannot open: No such file or directory\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        tooltest::writeBytes(dir.file(c.input), c.bytes);
        tooltest::ToolRun run = runTool(dir.path(), c.args);
        EXPECT_EQ(run.status, 1) << c.args;
        EXPECT_NE(run.err.find(c.message), std::string::npos) << c.args << ": " << run.err;
        // Exactly one newline means one message per failure, with no summary or second complaint
        // behind it.
        EXPECT_EQ(std::count(run.err.begin(), run.err.end(), '\n'), 1) << run.err;
        // The only entry left is the input written above. This covers a partial output, a
        // temporary and the directory nodir alike.
        EXPECT_EQ(dir.entries().size(), 1u) << c.args << ": an output or temporary was left";
    }
}

// An output's name that says one format is not given another by --to; one
// that says none takes the format --to names.
TEST(ToolConvert, AnOutputNameThatContradictsToIsRefused) {
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    // The extension is compared without regard to case, so r.TIFF is still a TIFF and r.PNG agrees
    // with png. A .pnm name covers pgm, but .ppm does not. An unknown extension such as .dat says
    // nothing about the format and is accepted.
    const Case cases[] = {
        {"in.wpg r.jpg --to png", 2,
         "wpg: r.jpg: named as a JPEG image, but --to png writes a PNG image (name it .png)\n"},
        {"in.wpg r.TIFF --to ppm", 2,
         "wpg: r.TIFF: named as a TIFF image, but --to ppm writes a PPM image (name it .ppm)\n"},
        {"in.wpg r.ppm --to pgm", 2,
         "wpg: r.ppm: named as a PPM image, but --to pgm writes a PGM image (name it .pgm)\n"},
        {"in.wpg r.pnm --to wpg", 2,
         "wpg: r.pnm: named as a PNM image, but --to wpg writes a WPG image (name it .wpg)\n"},
        {"in.wpg r.jpg", 2,
         "wpg: r.jpg: named as a JPEG image, which wpg does not write (it writes WPG, PNG, PBM, PGM, PPM, PNM, SVG "
         "and PDF)\n"},
        {"in.wpg r --to png", 0, ""},
        {"in.wpg r.dat --to png", 0, ""},
        {"in.wpg r.PNG --to png", 0, ""},
        {"in.wpg r.pnm --to pgm", 0, ""},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        tooltest::saveWpgFile(dir.file("in.wpg"), smallImage(8));
        const tooltest::ToolRun run = runTool(dir.path(), std::string("convert ") + c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.err, c.message) << c.args;
        // A success leaves the input and one output, a refusal only the input. Together with the
        // empty message of the accepted cases this also shows that a plain success is silent.
        EXPECT_EQ(dir.entries().size(), c.status == 0 ? 2u : 1u) << c.args;
    }
}

// --to names the formats written, SVG and PDF among them; --from and an
// input's name those read, which SVG and PDF are not.
TEST(ToolConvert, FormatsAreThoseTheirSideTakes) {
    struct Case {
        const char* args;
        int status;
        const char* message;
    };
    // A format named wrongly in an option is a usage error with status 2. An input whose own name
    // says svg is a failure of that file, with status 1. The list in the --from messages is
    // shorter, since it leaves out svg and pdf, and PDF is reported in lower case.
    const Case cases[] = {
        {"--to jpg in.wpg r", 2, "wpg: --to: unknown format \"jpg\" (wpg png pbm pgm ppm pnm svg pdf)\n"},
        {"--from jpg in.wpg r.png", 2, "wpg: --from: unknown format \"jpg\" (wpg png pbm pgm ppm pnm)\n"},
        {"--from svg in.wpg r.png", 2,
         "wpg: --from: svg is written from WPG drawings, not read (wpg png pbm pgm ppm pnm)\n"},
        {"--from=PDF in.wpg -o out --to wpg", 2,
         "wpg: --from: pdf is written from WPG drawings, not read (wpg png pbm pgm ppm pnm)\n"},
        {"in.svg r.wpg", 1, "in.svg: cannot convert svg to wpg: svg is written from WPG drawings, not read\n"},
        {"in.svg r.png", 1, "in.svg: cannot convert svg to png: svg is written from WPG drawings, not read\n"},
    };
    for (const Case& c : cases) {
        ScratchDir dir;
        tooltest::saveWpgFile(dir.file("in.wpg"), smallImage(8));
        tooltest::writeBytes(dir.file("in.svg"), {'<', 's', 'v', 'g', '/', '>'});
        const tooltest::ToolRun run = runTool(dir.path(), std::string("convert ") + c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.err, c.message) << c.args;
        // Two entries are the two inputs written above, so a refused batch has not created its
        // output directory either.
        EXPECT_EQ(dir.entries().size(), 2u) << c.args;
    }
}

TEST(ToolConvert, ExistingOutputsNeedForce) {
    ScratchDir dir;
    tooltest::saveWpgFile(dir.file("in.wpg"), smallImage(8));
    tooltest::writeBytes(dir.file("out.png"), {'o', 'l', 'd'});

    tooltest::ToolRun refused = runTool(dir.path(), "convert in.wpg out.png");
    // An existing output is a failure of that file and not of the command line, hence 1 and not 2.
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "out.png: already exists (use --force to overwrite)\n");
    EXPECT_EQ(tooltest::readBytes(dir.file("out.png")), (std::vector<uint8_t>{'o', 'l', 'd'}));
    EXPECT_FALSE(hasTemporaries(dir));

    tooltest::ToolRun forced = runTool(dir.path(), "convert --force in.wpg out.png");
    EXPECT_EQ(forced.status, 0) << forced.err;
    EXPECT_EQ(tooltest::readPngFile(dir.file("out.png")).width, 9u);

    // No output takes the name of a temporary, which a later run would take
    // for a leftover: it is refused before anything is made or removed.
    tooltest::writeBytes(dir.file(".wpgtmp-AbC123"), {'o'});
    // The file already exists, so without --force the plain "already exists" message could have
    // come first. Expecting the same text in both rounds shows that the name is checked earlier
    // and that --force does not lift the rule.
    for (const char* force : {"", "--force "}) {
        tooltest::ToolRun lookalike = runTool(dir.path(), std::string("convert ") + force + "in.wpg .wpgtmp-AbC123 --to png");
        EXPECT_EQ(lookalike.status, 1);
        EXPECT_EQ(lookalike.err, ".wpgtmp-AbC123: is named as the tool's temporary files are (.wpgtmp-XXXXXX): "
                                 "choose another name\n");
        EXPECT_EQ(tooltest::readBytes(dir.file(".wpgtmp-AbC123")), (std::vector<uint8_t>{'o'}));
    }
    ::unlink(dir.file(".wpgtmp-AbC123").c_str());

    // A failed conversion leaves an existing output as it was, even with --force.
    tooltest::writeBytes(dir.file("bad.wpg"), truncatedFile(2));
    // By now out.png is the image made by the forced run above, not the three bytes "old", so the
    // comparison guards a real picture.
    const std::vector<uint8_t> before = tooltest::readBytes(dir.file("out.png"));
    tooltest::ToolRun failed = runTool(dir.path(), "convert --force bad.wpg out.png");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(tooltest::readBytes(dir.file("out.png")), before);
    EXPECT_FALSE(hasTemporaries(dir));
}

TEST(ToolBatch, OneBadFileFailsAloneAndTheSummaryCountsIt) {
    ScratchDir dir;
    std::string inputs;
    for (int i = 0; i < 7; ++i) {
        const std::string name = "img" + std::to_string(i) + ".wpg";
        // Each image gets its own size, from 5 x 3 to 11 x 9, and the depths alternate. If two
        // threads mixed up their images, the size checks below would fail.
        tooltest::saveWpgFile(dir.file(name), smallImage(i % 2 ? 4 : 8, 5 + i, 3 + i));
        inputs += " " + name;
    }
    tooltest::writeBytes(dir.file("broken.wpg"), truncatedFile(4));
    // Eight inputs on three threads, with the broken one last. The directory out does not exist
    // yet, so the batch has to create it.
    tooltest::ToolRun run = runTool(dir.path(), "convert -j 3" + inputs + " broken.wpg -o out --to png");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("broken.wpg: truncated: the file ends after 4 of 8 rows "
                           "(convert --salvage keeps the first 4 rows)\n"),
              std::string::npos) << run.err;
    EXPECT_NE(run.err.find("7 converted, 1 failed: see above\n"), std::string::npos) << run.err;
    for (int i = 0; i < 7; ++i) {
        const wpgtool::RasterImage png = tooltest::readPngFile(dir.file("out/img" + std::to_string(i) + ".png"));
        EXPECT_EQ(png.width, 5u + i);
        EXPECT_EQ(png.height, 3u + i);
    }
    EXPECT_FALSE(exists(dir.file("out/broken.png")));

    // The outputs of the first run are still there, so --force is needed. With no failure and no
    // -v, the summary is the only line.
    tooltest::ToolRun again = runTool(dir.path(), "convert" + inputs + " -o out --to png --force -j 2");
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(again.err, "7 converted\n");
}

// Whichever thread finishes first, a batch tells of its inputs in their
// order: failures, notes and the verbose lines alike, then the summary. Two
// inputs with one output name fail the later one, naming both.
TEST(ToolBatch, MessagesComeInTheOrderOfTheInputs) {
    ScratchDir dir;
    // The largest image comes first and small ones follow, so with eight threads the later inputs
    // are likely to finish earlier. That makes a wrong order of messages show up.
    tooltest::saveWpgFile(dir.file("big.wpg"), smallImage(8, 1500, 1100));
    tooltest::saveWpgFile(dir.file("small.wpg"), smallImage(4));
    ::mkdir(dir.file("folder").c_str(), 0777);
    ::mkdir(dir.file("sub").c_str(), 0777);
    tooltest::saveWpgFile(dir.file("sub/big.wpg"), smallImage(4));
    std::string inputs = "big.wpg";
    std::string expected = "big.wpg -> out/big.png\n";
    for (int rows = 1; rows <= 6; ++rows) {
        const std::string name = "cut" + std::to_string(rows) + ".wpg";
        tooltest::writeBytes(dir.file(name), truncatedFile(rows));
        inputs += " " + name;
        // The wording has a singular form: one surviving row gives "keeps the first row", two give
        // "keeps the first 2 rows".
        expected += name + ": truncated: the file ends after " + std::to_string(rows) + " of 8 rows (convert --salvage "
                    "keeps the first " + (rows == 1 ? std::string("row") : std::to_string(rows) + " rows") + ")\n";
    }
    inputs += " folder sub/big.wpg small.wpg";
    // Output names are built from the last part of the input path, so sub/big.wpg also maps to
    // out/big.png and loses to the earlier input. Of the ten inputs big.wpg and small.wpg succeed,
    // and the six cut files, the folder and the duplicate make up the 8 failures.
    expected += "folder: a directory, not an image file\n"
                "sub/big.wpg: not converted: out/big.png is already the output of big.wpg in this batch\n"
                "small.wpg -> out/small.png\n"
                "2 converted, 8 failed: see above\n";
    // The order depends on thread timing, so the batch is repeated. --force lets the later rounds
    // replace the outputs of the first one, which would otherwise be refused.
    for (int round = 0; round < 3; ++round) {
        const tooltest::ToolRun run = runTool(dir.path(), "convert -v -j 8 --force " + inputs + " -o out --to png");
        EXPECT_EQ(run.status, 1);
        EXPECT_EQ(run.err, expected) << "round " << round;
    }
    // The width tells which input won the shared name: big.wpg is 1500 pixels wide, sub/big.wpg
    // only 9.
    EXPECT_EQ(tooltest::readPngFile(dir.file("out/big.png")).width, 1500u);
}

TEST(ToolConvert, StandardInputAndOutputGoThroughTemporaryFiles) {
    ScratchDir dir;
    tooltest::saveWpgFile(dir.file("in.wpg"), smallImage(4));
    // A dash has no extension to tell the format, so --from and --to must both be given.
    tooltest::ToolRun run = runTool(dir.path(), "convert --from wpg - --to png - <in.wpg >out.png");
    EXPECT_EQ(run.status, 0) << run.err;
    tooltest::ToolRun back = runTool(dir.path(), "convert --from png - --to wpg - <out.png >back.wpg");
    EXPECT_EQ(back.status, 0) << back.err;
    // Equal bytes are a strict test: the depth, the order of the palette, the resolution and the
    // compression must all come back unchanged after the detour through PNG.
    EXPECT_EQ(tooltest::readBytes(dir.file("back.wpg")), tooltest::readBytes(dir.file("in.wpg")));

    // On Linux each write to /dev/full fails for lack of space, which tests the error path without
    // filling a disk. The message names standard output, as there is no file name to show.
    tooltest::ToolRun full = runTool(dir.path(), "convert in.wpg - --to wpg >/dev/full");
    EXPECT_EQ(full.status, 1);
    EXPECT_EQ(full.err, "standard output: cannot write: No space left on device\n");
}

// SIGTERM while the output waits in its temporary: the temporary goes too.
TEST(ToolConvert, TerminationRemovesTemporaries) {
    ScratchDir dir;
    IndexedImage big = smallImage(8, 600, 600);
    // Spreads the indices so that runs hardly occur and the file stays large. For i = 1 the
    // product is 0x9E3779B1 and bits 24 to 31 give 158; for i = 2 they give 60. The 360,000 pixels
    // must exceed what a pipe holds, or the tool would finish before the signal.
    for (size_t i = 0; i < big.indices.size(); ++i) big.indices[i] = uint8_t((i * 2654435761u) >> 24);
    tooltest::saveWpgFile(dir.file("big.wpg"), big);
    int pipeFds[2];
    ASSERT_EQ(::pipe(pipeFds), 0);
    // The tool is started directly instead of through runTool, so that the process id belongs to
    // it and the signal reaches it. The child points TMPDIR at the scratch directory, where a
    // leftover temporary would be seen.
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(pipeFds[1], STDOUT_FILENO);
        ::close(pipeFds[0]);
        ::setenv("TMPDIR", dir.path().c_str(), 1);
        const std::string in = dir.file("big.wpg");
        ::execl(tooltest::toolPath().c_str(), "wpg", "convert", in.c_str(), "-", "--to", "wpg", (char*)nullptr);
        ::_exit(127);
    }
    ::close(pipeFds[1]);
    // The first bytes in the pipe: the output is complete in its temporary,
    // and the copy to standard output blocks, since nobody reads on.
    pollfd ready{pipeFds[0], POLLIN, 0};
    // Waits at most 10 seconds. The result is kept and checked later, because a failed assertion
    // here would leave the child running and unreaped.
    const bool sawOutput = ::poll(&ready, 1, 10000) == 1;
    ::kill(child, SIGTERM);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipeFds[0]);
    EXPECT_TRUE(sawOutput);
    // The tool must clean up and then still die of SIGTERM. An ordinary exit status would hide
    // from the caller that it was interrupted.
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM);
    EXPECT_EQ(dir.entries(), std::vector<std::string>{"big.wpg"});
}

// The module's own write status on a full disk: a small tmpfs, where the
// machine lets the test mount one.
TEST(ToolConvert, AFullDiskFailsTheSaveAndLeavesNoFile) {
    ScratchDir dir;
    ::mkdir(dir.file("small").c_str(), 0777);
    const std::string mount = "mount -t tmpfs -o size=16k tmpfs '" + dir.file("small") + "' 2>/dev/null";
    // Mounting usually needs privileges, so a failure skips the test instead of failing it.
    if (std::system(mount.c_str()) != 0) GTEST_SKIP() << "cannot mount a tmpfs here";
    IndexedImage big = smallImage(8, 300, 300);
    for (size_t i = 0; i < big.indices.size(); ++i) big.indices[i] = uint8_t((i * 2654435761u) >> 24);
    tooltest::saveWpgFile(dir.file("big.wpg"), big);
    // The results of all runs are collected first and judged after the unmount. An early return in
    // between would leave the tmpfs mounted inside the scratch directory.
    tooltest::ToolRun wpg = runTool(dir.path(), "convert big.wpg small/copy.wpg");
    tooltest::ToolRun png = runTool(dir.path(), "convert big.wpg small/copy.ppm");
    // A thumbnail of noise: its PNG outgrows the stream's buffer, so the
    // failure comes from a write made while the image is encoded.
    IndexedImage noise = smallImage(8, 400, 400);
    // A fixed seed makes the noise, and with it the size of the PNG, the same in each run.
    std::mt19937 random(9);
    for (uint8_t& index : noise.indices) index = uint8_t(random());
    tooltest::saveWpgFile(dir.file("noise.wpg"), noise);
    tooltest::ToolRun thumbnail = runTool(dir.path(), "thumbnail -s 400 noise.wpg small/thumb.png");
    // An existing output, written into in place, is left empty: not part of a PNG.
    tooltest::writeBytes(dir.file("small/held.png"), {'o', 'l', 'd'});
    // There is no --force here: unlike convert, thumbnail writes over an existing output. The
    // contents are read back before the file is removed, since the removal frees the space and
    // keeps it out of the listing below.
    tooltest::ToolRun inPlace = runTool(dir.path(), "thumbnail -s 400 noise.wpg small/held.png");
    const std::vector<uint8_t> held = tooltest::readBytes(dir.file("small/held.png"));
    ::unlink(dir.file("small/held.png").c_str());
    // Standard input is kept in TMPDIR: a full one is named, not the input.
    const char* tmpdir = std::getenv("TMPDIR");
    // The value is copied into a string because setenv may overwrite the memory that getenv
    // returned. Later the old pointer is only compared with null, to choose between restoring the
    // variable and removing it.
    const std::string savedTmpdir = tmpdir != nullptr ? tmpdir : "";
    ::setenv("TMPDIR", "small", 1);
    tooltest::ToolRun spooled = runTool(dir.path(), "convert --from wpg - copy.png <noise.wpg");
    if (tmpdir != nullptr) {
        ::setenv("TMPDIR", savedTmpdir.c_str(), 1);
    } else {
        ::unsetenv("TMPDIR");
    }
    // Lists what the runs left on the small disk. The listing goes to a file outside it, as there
    // may be no room inside. The whole text becomes one string, so an empty disk gives an empty
    // vector.
    const std::vector<std::string> left = [&] {
        std::vector<std::string> names;
        const std::string list = "ls -A '" + dir.file("small") + "' > '" + dir.file("left") + "'";
        if (std::system(list.c_str()) == 0) {
            const std::vector<uint8_t> bytes = tooltest::readBytes(dir.file("left"));
            if (!bytes.empty()) names.emplace_back(bytes.begin(), bytes.end());
        }
        return names;
    }();
    const std::string unmount = "umount '" + dir.file("small") + "'";
    EXPECT_EQ(std::system(unmount.c_str()), 0);
    EXPECT_EQ(wpg.status, 1);
    EXPECT_EQ(wpg.err, "small/copy.wpg: cannot write: No space left on device\n");
    EXPECT_EQ(png.status, 1);
    EXPECT_EQ(png.err, "small/copy.ppm: cannot write: No space left on device\n");
    EXPECT_EQ(thumbnail.status, 1);
    EXPECT_EQ(thumbnail.err, "small/thumb.png: cannot write: No space left on device\n");
    EXPECT_EQ(inPlace.status, 1);
    EXPECT_EQ(inPlace.err, "small/held.png: cannot write: No space left on device\n");
    EXPECT_EQ(held, std::vector<uint8_t>());
    EXPECT_EQ(spooled.status, 1);
    EXPECT_EQ(spooled.err, "standard input (its copy in small): cannot write: No space left on device\n");
    EXPECT_FALSE(tooltest::exists(dir.file("copy.png")));
    // The streamed left[0] is evaluated only when the check fails, and then the vector has an
    // element.
    EXPECT_TRUE(left.empty()) << left[0];
}
