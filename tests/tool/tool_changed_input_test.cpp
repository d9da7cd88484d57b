// SPDX-License-Identifier: MIT
// A WPG input that is another file by the time the module opens it to load
// it, or was written over in place: every command refuses rows beyond the
// bitmap it described and fails that file, and a file put in the input's
// place by rename does not reach a load of the input at all. The other file
// comes from a preloaded KernelOpenFile (kernel_open_swap.c).
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

#include "tool_support.h"

using tooltest::ScratchDir;
using tooltest::ToolRun;
using wpgtool::IndexedImage;

namespace {

IndexedImage stripes(uint32_t width, uint32_t height, uint32_t dpi, bool flat = false) {
    IndexedImage image;
    image.width = width;
    image.height = height;
    image.depth = 4;
    for (int i = 0; i < 16; ++i) image.palette.push_back(wpgtool::Rgb{uint8_t(i * 16), uint8_t(255 - i * 16), 7});
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width; ++x) image.indices.push_back(flat ? 0 : uint8_t((x + 3 * y) % 16));
    }
    image.resolution = wpgtool::Resolution{dpi, dpi, true};
    return image;
}

// in.wpg, 8 x 2; tall.wpg, the same width and depth and 20,000 rows;
// moved.wpg, 8 x 2 at another resolution; flat.wpg, 8 x 2 of one colour, a
// shorter file; copy.wpg, a copy of in.wpg.
class ChangedInput : public ScratchDir {
public:
    ChangedInput() {
        tooltest::saveWpgFile(file("in.wpg"), stripes(8, 2, 300));
        tooltest::saveWpgFile(file("copy.wpg"), stripes(8, 2, 300));
        tooltest::saveWpgFile(file("tall.wpg"), stripes(8, 20000, 300));
        tooltest::saveWpgFile(file("moved.wpg"), stripes(8, 2, 72));
        tooltest::saveWpgFile(file("flat.wpg"), stripes(8, 2, 300, true));
    }
    // `wpg ARGS` with the open of in.wpg after its description (the second)
    // handed `other`, or `other` put in its place just before that open, by
    // rename or written over it (`how`, as kernel_open_swap.c takes it).
    ToolRun run(const std::string& args, const std::string& other, const std::string& how = "open") const {
        return runProgram(tooltest::toolPath(), args, other, how);
    }
    ToolRun runProgram(const std::string& program, const std::string& args, const std::string& other,
                       const std::string& how = "open") const {
        const std::string env = std::string("LD_PRELOAD='") + WPG_KERNEL_OPEN_SWAP + "' WPG_SWAP_WATCH='" +
                                file("in.wpg") + "' WPG_SWAP_OTHER='" + file(other) + "' WPG_SWAP_HOW=" + how;
        const std::string command =
            "cd '" + path() + "' && { env " + env + " '" + program + "' " + args + "; } >.run-out 2>.run-err";
        const int raw = std::system(command.c_str());
        ToolRun result;
        result.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        result.out = text(".run-out");
        result.err = text(".run-err");
        return result;
    }

private:
    std::string text(const std::string& name) const {
        const std::vector<uint8_t> bytes = tooltest::readBytes(file(name));
        return std::string(bytes.begin(), bytes.end());
    }
};

const char* const Changed = "in.wpg: the file changed while it was read";

TEST(ToolChangedInput, EveryCommandFailsTheFileInsteadOfTakingTheOthersRows) {
    struct Case {
        const char* args;
        const char* other;
        const char* how;
        const char* output;  // that must not exist afterwards
    };
    const Case cases[] = {
        {"convert in.wpg out.png", "tall.wpg", "open", "out.png"},
        {"convert in.wpg out.wpg", "tall.wpg", "open", "out.wpg"},
        {"convert in.wpg out.ppm", "tall.wpg", "open", "out.ppm"},
        {"convert --salvage in.wpg out.png", "tall.wpg", "open", "out.png"},
        {"thumbnail -s 4 in.wpg thumb.png", "tall.wpg", "open", "thumb.png"},
        {"convert in.wpg out.png", "moved.wpg", "open", "out.png"},
        {"convert in.wpg out.png", "flat.wpg", "rewrite", "out.png"},
    };
    for (const Case& c : cases) {
        ChangedInput dir;
        const ToolRun run = dir.run(c.args, c.other, c.how);
        const std::string what = std::string(c.args) + " / " + c.how + " " + c.other;
        EXPECT_EQ(run.status, 1) << what;
        EXPECT_EQ(run.err, std::string(Changed) + "\n") << what;
        EXPECT_FALSE(tooltest::exists(dir.file(c.output))) << what;
    }
}

TEST(ToolChangedInput, ABatchAndACheckFailThatFileAlone) {
    ChangedInput dir;
    ToolRun run = dir.run("convert -q in.wpg copy.wpg -o out --to png", "tall.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find(std::string(Changed) + "\n"), std::string::npos) << run.err;
    EXPECT_EQ(run.err.find("salvaged"), std::string::npos) << run.err;
    EXPECT_FALSE(tooltest::exists(dir.file("out/in.png")));
    EXPECT_TRUE(tooltest::exists(dir.file("out/copy.png")));

    run = dir.run("check --json in.wpg", "tall.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.out.find("the file changed while it was read"), std::string::npos) << run.out;
    EXPECT_EQ(run.out.find("\"ok\""), std::string::npos) << run.out;
}

#ifdef WPG_HOST_EXAMPLE
TEST(ToolChangedInput, TheHostExampleStopsAtTheRowsItDescribed) {
    ChangedInput dir;
    const ToolRun run = dir.runProgram(WPG_HOST_EXAMPLE, "in.wpg out.ppm", "tall.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, std::string(Changed) + "\n");
    EXPECT_FALSE(tooltest::exists(dir.file("out.ppm")));
}
#endif

// The load reads the file that was described, not the one now in its place.
TEST(ToolChangedInput, AFileRenamedOverTheInputAfterItsDescriptionIsNotLoaded) {
    ChangedInput dir;
    const ToolRun run = dir.run("convert in.wpg out.png", "tall.wpg", "rename");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(tooltest::exists(dir.file("tall.wpg")));  // it is in.wpg now
    const wpgtool::RasterImage out = tooltest::readPngFile(dir.file("out.png"));
    EXPECT_EQ(out.height, 2u);
    ASSERT_EQ(tooltest::runTool(dir.path(), "convert copy.wpg expected.png").status, 0);
    EXPECT_EQ(out.samples, tooltest::readPngFile(dir.file("expected.png")).samples);
}

}  // namespace
