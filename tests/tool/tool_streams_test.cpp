// SPDX-License-Identifier: MIT
// Bitmaps without pixels, of which check and convert must say the same.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "test_files.h"
#include "tool_support.h"

using testfiles::WpgBuilder;
using tooltest::ScratchDir;
using tooltest::ToolRun;

namespace {

std::string textOf(const std::string& path) {
    if (!tooltest::exists(path)) return "";
    const std::vector<uint8_t> bytes = tooltest::readBytes(path);
    ::unlink(path.c_str());
    return std::string(bytes.begin(), bytes.end());
}

// A folder with tmp/ as TMPDIR, where shell scripts run with $WPG the tool.
class Folder : public ScratchDir {
public:
    Folder() { ::mkdir(file("tmp").c_str(), 0777); }
    ToolRun script(const std::string& text) const {
        const std::string command = "cd '" + path() + "' && export TMPDIR='" + file("tmp") + "' WPG='" +
                                    tooltest::toolPath() + "' && { " + text + "\n} >.run-out 2>.run-err";
        const int raw = std::system(command.c_str());
        ToolRun run;
        run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
        run.out = textOf(file(".run-out"));
        run.err = textOf(file(".run-err"));
        return run;
    }
    bool tmpIsEmpty() const {
        const std::string tmp = file("tmp");
        return std::system(("[ -z \"$(ls -A '" + tmp + "')\" ]").c_str()) == 0;
    }
};

}  // namespace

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
        EXPECT_EQ(check.out, "empty.wpg: not checked: " + reason + "\n");
        EXPECT_EQ(check.err, "1 file checked: 1 unsupported\n");
    }
}
