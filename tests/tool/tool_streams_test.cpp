// SPDX-License-Identifier: MIT
// Inputs that are not plain files: streams that may never end, FIFOs met in a
// directory walk or a batch, and bitmaps without pixels, of which check and
// convert must say the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "input_kind.h"
#include "test_files.h"
#include "tool_support.h"
#include "wpg2_files.h"

using testfiles::WpgBuilder;
using tooltest::ScratchDir;
using tooltest::ToolRun;

namespace {

// A folder with tmp/ as TMPDIR, where shell scripts run with $WPG the tool.
class Folder : public ScratchDir {
public:
    Folder() { ::mkdir(file("tmp").c_str(), 0777); }
    ToolRun script(const std::string& text) const { return tooltest::runScriptIn(path(), text); }
    bool tmpIsEmpty() const {
        const std::string tmp = file("tmp");
        return std::system(("[ -z \"$(ls -A '" + tmp + "')\" ]").c_str()) == 0;
    }
};

testfiles::Bytes soundFile() {
    WpgBuilder builder;
    builder.start(4, 2).bitmap(4, 2, 8, testfiles::hex("84 07 84 07")).end();
    return builder.bytes();
}

}  // namespace

// Every stream here goes on for ever; a copy of it would stop only at the
// file-size limit the script sets.
TEST(ToolStreams, AStreamThatDoesNotBeginAsAWpgFileIsRefusedFromItsFirstBytes) {
    Folder dir;
    tooltest::writeBytes(dir.file("none"), {});
    struct Case {
        const char* head;  // what comes before the zeros
        const char* args;
        int status;
        const char* out;
        const char* err;
    };
    const Case cases[] = {
        {"none", "info -", 1, "", "standard input: not a WPG file\n"},
        {"none", "info --records -", 1, "", "standard input: not a WPG file\n"},
        {"none", "check -", 1, "standard input: bad: not a WPG file\n", "1 file checked: 1 bad\n"},
        {"none", "convert - out.png", 1, "",
         "standard input: not a WPG, PNG or PNM image (--from names its format)\n"},
        {"none", "info /dev/zero", 1, "", "/dev/zero: not a WPG file\n"},
        {"none", "check /dev/zero", 1, "/dev/zero: bad: not a WPG file\n", "1 file checked: 1 bad\n"},
    };
    for (const Case& c : cases) {
        const auto started = std::chrono::steady_clock::now();
        const ToolRun run = dir.script(std::string("ulimit -f 2048 && cat ") + c.head +
                                       " /dev/zero | timeout 20 $WPG " + c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.out, c.out) << c.args;
        EXPECT_EQ(run.err, c.err) << c.args;
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10)) << c.args;
        EXPECT_TRUE(dir.tmpIsEmpty()) << c.args;
        EXPECT_FALSE(tooltest::exists(dir.file("out.png"))) << c.args;
    }
}

// Standard input is read as a file by path is, whatever the version: a
// version 1 drawing and a version 2 bitmap of the corpus, and a version 2
// drawing, give the same output and text from a pipe as by name.
TEST(ToolStreams, StandardInputTakesEveryFileAPathTakes) {
    Folder dir;
    const std::string corpus = WPG_CORPUS_DIR;
    const auto copy = [&](const std::string& from, const std::string& to) {
        tooltest::writeBytes(dir.file(to), tooltest::readBytes(corpus + "/" + from));
    };
    copy("neg_exiftool_WPG_vector.wpg", "drawing1.wpg");
    copy("neg_gm_input2_4_wpg2.wpg", "bitmap2.wpg");
    wpgtest::Wpg2File drawing2;
    drawing2.start().record(0x15, testfiles::hex("00 80 02 00 00 00 00 00 10 00 10 00")).end();
    tooltest::writeBytes(dir.file("drawing2.wpg"), drawing2.bytes());
    struct Case {
        const char* input;
        const char* command;   // IN and OUT stand for the input and the output
        const char* output;    // its extension; "" for standard output
    };
    const Case cases[] = {
        {"drawing1", "convert IN OUT", "svg"}, {"drawing1", "convert IN OUT", "png"},
        {"drawing2", "convert IN OUT", "svg"}, {"drawing2", "thumbnail -s 8 IN OUT", "png"},
        {"bitmap2", "convert IN OUT", "png"},  {"bitmap2", "thumbnail -s 8 IN OUT", "png"},
        {"drawing2", "info IN", ""},           {"bitmap2", "info --records IN", ""},
    };
    for (const Case& c : cases) {
        std::string byPath, byPipe;
        for (std::string* run : {&byPath, &byPipe}) {
            const bool piped = run == &byPipe;
            const std::string out = std::string(piped ? "piped." : "named.") + c.output;
            std::string command = c.command;
            command.replace(command.find("IN"), 2, piped ? "-" : c.input + std::string(".wpg"));
            if (command.find("OUT") != std::string::npos) command.replace(command.find("OUT"), 3, out);
            const ToolRun result = dir.script((piped ? "cat " + std::string(c.input) + ".wpg | $WPG " : "$WPG ") +
                                              command);
            EXPECT_EQ(result.status, 0) << command << ": " << result.err;
            const std::vector<uint8_t> written =
                *c.output != '\0' && tooltest::exists(dir.file(out)) ? tooltest::readBytes(dir.file(out))
                                                                      : std::vector<uint8_t>();
            *run = *c.output != '\0' ? std::string(written.begin(), written.end()) : result.out;
        }
        const std::string named = std::string(c.input) + ".wpg";
        for (size_t at = byPath.find(named); at != std::string::npos; at = byPath.find(named)) {
            byPath.replace(at, named.size(), "standard input");
        }
        EXPECT_FALSE(byPath.empty()) << c.input << ": " << c.command;
        EXPECT_EQ(byPipe, byPath) << c.input << ": " << c.command;
        ::unlink(dir.file(std::string("named.") + c.output).c_str());
        ::unlink(dir.file(std::string("piped.") + c.output).c_str());
    }
    EXPECT_TRUE(dir.tmpIsEmpty());
}

// A FIFO has no writer here: a reader that opened it would wait for ever
// (timeout). One found by a walk was not asked for and is passed over; one
// named in a batch fails as a directory named there does, and the rest are
// converted all the same.
TEST(ToolStreams, AWalkOrABatchPassesFifosWithoutOpeningThem) {
    Folder dir;
    ::mkdir(dir.file("tree").c_str(), 0777);
    ::mkdir(dir.file("tree/sub").c_str(), 0777);
    tooltest::writeBytes(dir.file("tree/a.wpg"), soundFile());
    ASSERT_EQ(::mkfifo(dir.file("tree/f.wpg").c_str(), 0666), 0);
    ASSERT_EQ(::mkfifo(dir.file("tree/sub/g.WPG").c_str(), 0666), 0);
    ASSERT_EQ(::symlink("f.wpg", dir.file("tree/link.wpg").c_str()), 0);

    const ToolRun check = dir.script("timeout 20 $WPG check -r tree");
    EXPECT_EQ(check.status, 0) << check.err;
    EXPECT_EQ(check.out, "tree/a.wpg: ok, 4 x 2 pixels, 8 bits\n");
    EXPECT_EQ(check.err,
              "tree/f.wpg: a FIFO, not a file: skipped\n"
              "tree/link.wpg: a FIFO, not a file: skipped\n"
              "tree/sub/g.WPG: a FIFO, not a file: skipped\n"
              "1 file checked: 1 ok; 3 skipped (not files)\n");
    const ToolRun json = dir.script("timeout 20 $WPG check -r -q --json tree");
    EXPECT_EQ(json.status, 0) << json.err;
    EXPECT_EQ(nlohmann::json::parse(json.out),
              nlohmann::json::parse(R"([{"file": "tree/a.wpg", "status": "ok", "width": 4, "height": 2, "depth": 8}])"))
        << json.out;
    EXPECT_EQ(json.err, "");

    const ToolRun batch = dir.script("timeout 20 $WPG convert tree/*.wpg -o out --to png");
    EXPECT_EQ(batch.status, 1);
    const std::string refusal = ", which a batch does not read (convert it on its own to read it as a stream)\n";
    EXPECT_NE(batch.err.find("tree/f.wpg: a FIFO" + refusal), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("tree/link.wpg: a FIFO" + refusal), std::string::npos) << batch.err;
    EXPECT_NE(batch.err.find("1 converted, 2 failed: see above\n"), std::string::npos) << batch.err;
    EXPECT_EQ(tooltest::readPngFile(dir.file("out/a.png")).width, 4u);

    // Named alone, a FIFO is read as a stream once it has a writer; but one
    // whose name does not tell its format is not read to find it, which
    // would take its first bytes from the conversion.
    const ToolRun unnamed = dir.script(
        "mkfifo in && { cat tree/a.wpg >in & } && timeout 20 $WPG convert in out.png; s=$?; "
        "exec 3<>in; wait; exit $s");
    EXPECT_EQ(unnamed.status, 1);
    EXPECT_EQ(unnamed.err, "in: a FIFO, whose name does not tell its format (--from names it)\n");
}

// A walk and a batch look at a file before they read it; what takes its name
// in between is not what they read.
TEST(ToolStreams, AHeldInputIsTheFileItWasWhenFirstSeen) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("a.wpg"), {'a'});
    tooltest::writeBytes(dir.file("b.wpg"), {'b'});
    const wpgtool::HeldInput held(dir.file("a.wpg"), "a.wpg", "refused");
    ASSERT_EQ(::rename(dir.file("b.wpg").c_str(), dir.file("a.wpg").c_str()), 0);
    EXPECT_EQ(tooltest::readBytes(held.path()), std::vector<uint8_t>{'a'});

    ASSERT_EQ(::mkfifo(dir.file("f.wpg").c_str(), 0666), 0);
    try {
        const wpgtool::HeldInput fifo(dir.file("f.wpg"), "f.wpg", "refused");
        ADD_FAILURE() << "a FIFO was taken for a file";
    } catch (const wpgtool::Failure& failure) {
        EXPECT_STREQ(failure.what(), "f.wpg: a FIFO, refused");
    }
}

// Convert refuses a bitmap without pixels, as its rows begin: no output
// format holds one. Check says the same, as not checked: the file is sound.
TEST(ToolCheck, ABitmapWithoutPixelsGetsTheVerdictOfConvert) {
    Folder dir;
    const struct {
        uint16_t width, height;
    } sizes[] = {{0, 0}, {0, 5}, {5, 0}};
    for (const auto& size : sizes) {
        WpgBuilder builder;
        builder.start(size.width, size.height).bitmap(size.width, size.height, 8, {}).end();
        tooltest::writeBytes(dir.file("empty.wpg"), builder.bytes());
        const std::string reason = "has no pixels (" + std::to_string(size.width) + " x " +
                                   std::to_string(size.height) + " pixels)";
        const ToolRun convert = dir.script("$WPG convert empty.wpg out.png");
        EXPECT_EQ(convert.status, 1);
        EXPECT_EQ(convert.err, "empty.wpg: " + reason + "\n");
        const ToolRun check = dir.script("$WPG check empty.wpg");
        EXPECT_EQ(check.status, 0) << reason;
        EXPECT_EQ(check.out, "empty.wpg: unsupported: " + reason + "\n");
        EXPECT_EQ(check.err, "1 file checked: 1 unsupported\n");
    }
}
