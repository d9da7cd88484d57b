// SPDX-License-Identifier: MIT
// Running the wpg tool and making its inputs, for the tool's tests.
#ifndef WPG_TOOL_TEST_SUPPORT_H
#define WPG_TOOL_TEST_SUPPORT_H

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace tooltest {

struct ToolRun {
    int status = -1;
    std::string out;
    std::string err;
};

// A fresh directory, removed with everything in it.
class ScratchDir {
public:
    ScratchDir();
    ~ScratchDir();
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    std::vector<std::string> entries() const;  // names, hidden ones too

private:
    std::string path_;
};

std::string toolPath();

// Runs `wpg ARGS` in a shell (ARGS are shell words), in `dir`.
ToolRun runTool(const std::string& dir, const std::string& args);

// Runs a shell script in `dir` with $WPG the tool and TMPDIR `dir`/tmp; out
// and err are what the script itself writes to them.
ToolRun runScriptIn(const std::string& dir, const std::string& text);

struct PngSpec {
    uint32_t width = 0;
    uint32_t height = 0;
    int colorType = 0;              // PNG_COLOR_TYPE_...
    int bitDepth = 8;
    std::vector<uint8_t> samples;   // one sample (or index) per entry, 16-bit as two bytes big-endian
    std::vector<wpgtool::Rgb> palette;
    std::vector<uint8_t> paletteAlpha;
    bool interlaced = false;        // Adam7
    bool pHYs = false;
    uint32_t xPerMetre = 0;
    uint32_t yPerMetre = 0;
};

void writePng(const std::string& path, const PngSpec& layout);
wpgtool::RasterImage readPngFile(const std::string& path);

// What the tool's own reader decodes a WPG file to.
wpgtool::IndexedImage loadWpgFile(const std::string& path);
void saveWpgFile(const std::string& path, const wpgtool::IndexedImage& image);

// An 8-bit image of w x h pixels whose indices look like noise, with a
// 256-colour palette, at 300 dpi.
wpgtool::IndexedImage noiseImage(uint32_t width, uint32_t height);

std::vector<uint8_t> readBytes(const std::string& path);
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes);
bool exists(const std::string& path);

}  // namespace tooltest

#endif
