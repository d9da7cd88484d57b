// SPDX-License-Identifier: MIT
#include "tool_support.h"

#include <dirent.h>
#include <png.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "png_io.h"
#include "wpg_host.h"

namespace tooltest {
namespace {

// Runs the tool in a shell and makes or reads back the files that tests compare. A run goes
// through runCaptured, which sends both output streams to files in the scratch directory, reads
// them with slurp, and returns the exit status as data rather than as an error. PNG inputs are
// written by libpng directly, while WPG files pass through the tool's own reader and writer. slurp
// gives an empty string for a file it cannot open.
std::string slurp(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

class CollectRows : public wpgtool::IndexedRowSink {
public:
    void begin(const wpgtool::WpgImage& source) override {
        image.width = source.width;
        image.height = source.height;
        image.depth = source.depth;
        image.palette = source.palette;
        image.resolution = source.resolution;
    }
    // Needs begin first, for the width and depth. The second argument is ignored: each row is
    // appended after the last, unpacked to one byte per pixel, so call order is row order.
    void packedRow(const uint8_t* packed, uint32_t) override {
        const size_t at = image.indices.size();
        image.indices.resize(at + image.width);
        wpgtool::unpackRow(packed, image.depth, image.width, image.indices.data() + at);
    }
    void finish() override {}
    wpgtool::IndexedImage image;
};

}  // namespace

ScratchDir::ScratchDir() {
    // mkdtemp replaces the X's in place, so this must be a writable array.
    char pattern[] = "/tmp/wpg-tool-test-XXXXXX";
    if (::mkdtemp(pattern) == nullptr) throw std::runtime_error("mkdtemp failed");
    path_ = pattern;
}

ScratchDir::~ScratchDir() {
    const std::string command = "rm -rf '" + path_ + "'";
    if (std::system(command.c_str()) != 0) std::fprintf(stderr, "could not remove %s\n", path_.c_str());
}

std::vector<std::string> ScratchDir::entries() const {
    std::vector<std::string> names;
    DIR* dir = ::opendir(path_.c_str());
    if (dir == nullptr) return names;
    while (dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        // Dropping only these two keeps other dot files in the list. A directory that cannot be
        // opened gives an empty list.
        if (name != "." && name != "..") names.push_back(name);
    }
    ::closedir(dir);
    return names;
}

std::string toolPath() { return WPG_TOOL_PATH; }

namespace {

// Runs the shell commands `group` in `dir`, what they write caught in files there.
ToolRun runCaptured(const std::string& dir, const std::string& group) {
    const std::string out = dir + "/.run-out";
    const std::string err = dir + "/.run-err";
    // The newline before the brace ends the last command, so a group needs no closing semicolon.
    // Braces start no subshell, so an exit in the group sets the status returned here.
    const std::string command = "cd '" + dir + "' && { " + group + "\n} >'" + out + "' 2>'" + err + "'";
    const int raw = std::system(command.c_str());
    ToolRun run;
    // Follows the shell's own convention: a shell killed by signal 9 gives 137, as it would report
    // for a command killed that way.
    run.status = WIFEXITED(raw) ? WEXITSTATUS(raw) : 128 + WTERMSIG(raw);
    run.out = slurp(out);
    run.err = slurp(err);
    ::unlink(out.c_str());
    ::unlink(err.c_str());
    return run;
}

}  // namespace

ToolRun runTool(const std::string& dir, const std::string& args) {
    return runCaptured(dir, "'" + toolPath() + "' " + args);
}

ToolRun runScriptIn(const std::string& dir, const std::string& text) {
    // Exported so that the tool inherits TMPDIR. The tmp folder is not made here; the caller
    // creates it.
    return runCaptured(dir, "export TMPDIR='" + dir + "/tmp' WPG='" + toolPath() + "' && " + text);
}

wpgtool::IndexedImage noiseImage(uint32_t width, uint32_t height) {
    wpgtool::IndexedImage image;
    image.width = width;
    image.height = height;
    image.depth = 8;
    for (int i = 0; i < 256; ++i) image.palette.push_back(wpgtool::Rgb{uint8_t(i), uint8_t(255 - i), uint8_t(i / 2)});
    image.indices.resize(size_t{width} * height);
    // Keeps bits 24 to 31 of the product, so index 1 gives 158 and index 2 gives 60, the same on
    // every run.
    for (size_t i = 0; i < image.indices.size(); ++i) image.indices[i] = uint8_t((i * 2654435761u) >> 24);
    image.resolution = wpgtool::Resolution{300, 300, true};
    return image;
}

void writePng(const std::string& path, const PngSpec& layout) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) throw std::runtime_error("cannot create " + path);
    png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, nullptr, nullptr, nullptr);
    png_infop info = png_create_info_struct(png);
    // With no error handler given, libpng jumps back here on failure, so this must precede the
    // calls that write.
    if (setjmp(png_jmpbuf(png))) {
        png_destroy_write_struct(&png, &info);
        std::fclose(file);
        throw std::runtime_error("libpng failed writing " + path);
    }
    png_init_io(png, file);
    png_set_IHDR(png, info, layout.width, layout.height, layout.bitDepth, layout.colorType,
                 layout.interlaced ? PNG_INTERLACE_ADAM7 : PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
                 PNG_FILTER_TYPE_DEFAULT);
    std::vector<png_color> colours;
    for (const wpgtool::Rgb& c : layout.palette) colours.push_back(png_color{c.r, c.g, c.b});
    // The palette must be set before its transparency, and both before png_write_info.
    if (!colours.empty()) png_set_PLTE(png, info, colours.data(), static_cast<int>(colours.size()));
    if (!layout.paletteAlpha.empty()) {
        png_set_tRNS(png, info, layout.paletteAlpha.data(), static_cast<int>(layout.paletteAlpha.size()), nullptr);
    }
    if (layout.pHYs) png_set_pHYs(png, info, layout.xPerMetre, layout.yPerMetre, PNG_RESOLUTION_METER);
    png_write_info(png, info);
    // Samples come one per byte; libpng packs them, so three 4-bit pixels take three bytes here
    // and two in the file.
    if (layout.bitDepth < 8) png_set_packing(png);
    const int channels = png_get_channels(png, info);
    // Five 16-bit RGB pixels take 5 x 3 x 2 = 30 bytes.
    const size_t rowBytes = static_cast<size_t>(layout.width) * channels * (layout.bitDepth == 16 ? 2 : 1);
    // Adam7 takes seven passes, each given every full row; libpng picks the pixels that belong to
    // the pass.
    const int passes = layout.interlaced ? png_set_interlace_handling(png) : 1;
    for (int pass = 0; pass < passes; ++pass) {
        for (uint32_t y = 0; y < layout.height; ++y) png_write_row(png, layout.samples.data() + y * rowBytes);
    }
    png_write_end(png, info);
    png_destroy_write_struct(&png, &info);
    std::fclose(file);
}

wpgtool::RasterImage readPngFile(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    try {
        wpgtool::RasterImage image = wpgtool::readPng(file, path);
        std::fclose(file);
        return image;
    } catch (...) {
        // readPng reports failure by throwing, so the file is closed on this path too.
        std::fclose(file);
        throw;
    }
}

wpgtool::IndexedImage loadWpgFile(const std::string& path) {
    wpgtool::startModule();
    CollectRows rows;
    wpgtool::loadWpg(path, path, rows);
    return rows.image;
}

void saveWpgFile(const std::string& path, const wpgtool::IndexedImage& image) {
    wpgtool::startModule();
    // The filter does not shorten an existing file.
    ::unlink(path.c_str());
    wpgtool::saveWpg(path, path, image);
}

// A missing file and an empty one both give an empty vector; exists tells them apart.
std::vector<uint8_t> readBytes(const std::string& path) {
    const std::string text = slurp(path);
    return std::vector<uint8_t>(text.begin(), text.end());
}

// Replaces any earlier content; no bytes leaves an empty file.
void writeBytes(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

bool exists(const std::string& path) {
    struct stat st {};
    // lstat does not follow links, so a dangling symlink counts as existing.
    return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace tooltest
