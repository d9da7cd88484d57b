// SPDX-License-Identifier: MIT
// What the tool loads: libpng and zlib only for a PNG, libimagequant and its
// OpenMP run-time only for a quantization, cairo only to render or write a
// drawing as PDF; the rest of its runs load none of them.
#include <gtest/gtest.h>
#include <png.h>

#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "test_files.h"
#include "tool_support.h"

namespace {

using tooltest::ScratchDir;

// The sonames the loader initialised for the script (LD_DEBUG=libs).
std::set<std::string> librariesLoaded(const ScratchDir& dir, const std::string& args) {
    const tooltest::ToolRun run =
        tooltest::runScriptIn(dir.path(), "LD_DEBUG=libs $WPG " + args + " 2>&1 >/dev/null | grep 'calling init:'");
    std::set<std::string> loaded;
    std::istringstream lines(run.out);
    for (std::string line; std::getline(lines, line);) loaded.insert(line.substr(line.rfind('/') + 1));
    return loaded;
}

bool loads(const std::set<std::string>& loaded, const std::string& library) {
    for (const std::string& name : loaded) {
        if (name.rfind(library + ".so", 0) == 0) return true;
    }
    return false;
}

class Inputs : public ScratchDir {
public:
    Inputs() {
        tooltest::saveWpgFile(file("small.wpg"), tooltest::noiseImage(9, 5));
        tooltest::PngSpec twoColours;
        twoColours.width = 8;
        twoColours.height = 2;
        twoColours.colorType = PNG_COLOR_TYPE_PALETTE;
        twoColours.palette = {{0, 0, 0}, {255, 255, 255}};
        twoColours.samples.assign(16, 1);
        tooltest::writePng(file("few.png"), twoColours);
        // 4,096 pixels of noise: more colours than a palette holds.
        const std::string header = "P6\n64 64\n255\n";
        std::vector<uint8_t> ppm(header.begin(), header.end());
        std::mt19937 random(7);
        for (int i = 0; i < 64 * 64 * 3; ++i) ppm.push_back(static_cast<uint8_t>(random()));
        tooltest::writeBytes(file("many.ppm"), ppm);
        testfiles::WpgBuilder drawing;
        drawing.start(100, 100).record(0x01, testfiles::hex("01 02"))
            .record(0x08, testfiles::hex("02 00 00 00 00 00 10 00 10 00")).end();
        tooltest::writeBytes(file("drawing.wpg"), drawing.bytes());
    }
};

TEST(ToolLibraries, EachRunLoadsOnlyTheLibrariesItUses) {
    Inputs dir;
    struct Case {
        const char* args;
        std::vector<std::string> loaded;
        std::vector<std::string> notLoaded;
    };
    const std::vector<std::string> all = {"libpng16", "libz", "libimagequant", "libgomp", "libcairo", "libfontconfig"};
    const Case cases[] = {
        {"--version", {}, all},
        {"info small.wpg", {}, all},
        {"convert small.wpg out.pgm", {}, all},
        {"convert small.wpg out.png", {"libpng16", "libz"}, {"libimagequant", "libgomp", "libcairo", "libfontconfig"}},
        {"convert few.png out.wpg", {"libpng16", "libz"}, {"libimagequant", "libgomp", "libcairo", "libfontconfig"}},
        {"convert many.ppm out.wpg", {"libimagequant", "libgomp"}, {"libpng16", "libz", "libcairo", "libfontconfig"}},
        // cairo brings libpng and zlib itself.
        {"convert drawing.wpg out.pdf", {"libcairo", "libfontconfig"}, {"libimagequant", "libgomp"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args);
        const std::set<std::string> loaded = librariesLoaded(dir, c.args);
        ASSERT_TRUE(loads(loaded, "libstdc++")) << "LD_DEBUG says nothing here";
        for (const std::string& library : c.loaded) EXPECT_TRUE(loads(loaded, library)) << library;
        for (const std::string& library : c.notLoaded) EXPECT_FALSE(loads(loaded, library)) << library;
    }
}

// libimagequant's OpenMP threads spin while they wait: a conversion that
// quantizes starts no thread.
TEST(ToolLibraries, AQuantizationRunsOnOneThread) {
    Inputs dir;
    if (tooltest::runScriptIn(dir.path(), "strace -o /dev/null true").status != 0) {
        GTEST_SKIP() << "no working strace here";
    }
    const tooltest::ToolRun run = tooltest::runScriptIn(
        dir.path(), "ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=clone,clone3 -o /dev/stderr "
                    "$WPG convert many.ppm out.wpg 2>&1 >/dev/null | grep -cE '^[0-9]+ +clone'");
    EXPECT_EQ(run.out, "0\n");
    EXPECT_EQ(tooltest::loadWpgFile(dir.file("out.wpg")).width, 64u);
}

// The plugins are looked for beside the module's library, as the loader
// found it: a copy of the module in a folder without them (LD_LIBRARY_PATH
// names it) fails each file that needs one with the plugin's path and the
// reason, and nothing else; so does a plugin of another build there. A
// module found through a relative folder looks nowhere, not even in the
// current folder, which holds a plugin here.
TEST(ToolLibraries, APluginThatCannotBeLoadedFailsTheFilesThatNeedIt) {
    Inputs dir;
    const std::string libs = dir.file("libs");
    const tooltest::ToolRun copied = tooltest::runScriptIn(
        dir.path(), std::string("mkdir libs wpg && cp -L '") + WPG_MODULE_SONAME_FILE + "' '" + WPG_KERNEL_SONAME_FILE +
                        "' libs/ && cp '" + WPG_PLUGIN_OF_ANOTHER_BUILD + "' wpg/png.so");
    ASSERT_EQ(copied.status, 0) << copied.err;
    struct Case {
        const char* setUp;
        const char* libraryPath;
        const char* args;
        std::string err;   // empty: converted
    };
    const std::string missing = "small.wpg: cannot load " + libs + "/wpg/png.so: ";
    const Case cases[] = {
        {"", "$PWD/libs", "convert small.wpg out.png", missing + "cannot open shared object file: No such file or directory\n"},
        {"", "$PWD/libs", "thumbnail -s 4 small.wpg out.png", missing + "cannot open shared object file: No such file or directory\n"},
        {"", "$PWD/libs", "convert small.wpg out.ppm", ""},
        {"mkdir libs/wpg && cp wpg/png.so libs/wpg/ && ", "$PWD/libs", "convert small.wpg out.png",
         missing + "not a plugin of this build of wpg\n"},
        {"", "libs", "convert small.wpg out.png", "small.wpg: cannot find the plugin png: the module's folder is not known\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.setUp) + c.libraryPath + ": " + c.args);
        const tooltest::ToolRun run = tooltest::runScriptIn(
            dir.path(), std::string("rm -rf libs/wpg out.* && ") + c.setUp + "LD_LIBRARY_PATH=" + c.libraryPath + " $WPG " + c.args);
        EXPECT_EQ(run.status, c.err.empty() ? 0 : 1);
        EXPECT_EQ(run.err, c.err);
        EXPECT_EQ(tooltest::exists(dir.file("out.png")), false);
    }
}

}  // namespace
