// SPDX-License-Identifier: MIT
// PNG -> WPG -> PNG through the tool's own conversions on arbitrary bytes:
// an input the tool accepts comes back with its size and, unless its colours
// were quantized, exactly its pixels (alpha composited onto white, 16-bit
// samples reduced, as the first conversion says).
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "convert.h"
#include "failure.h"
#include "png_io.h"
#include "tool_rows.h"
#include "wpg_host.h"

namespace {

std::vector<wpgtool::Rgb> pixelsOf(const wpgtool::RasterImage& image) {
    std::vector<wpgtool::Rgb> out;
    const size_t pixels = size_t{image.width} * image.height;
    for (size_t p = 0; p < pixels; ++p) {
        if (image.kind == wpgtool::PixelKind::Rgb) {
            out.push_back({image.samples[3 * p], image.samples[3 * p + 1], image.samples[3 * p + 2]});
        } else if (image.kind == wpgtool::PixelKind::Gray) {
            out.push_back({image.samples[p], image.samples[p], image.samples[p]});
        } else {
            const uint8_t index = image.samples[p];
            out.push_back(index < image.palette.size() ? image.palette[index] : wpgtool::Rgb{});
        }
    }
    return out;
}

wpgtool::RasterImage readPngPath(const std::string& path) {
    std::FILE* in = std::fopen(path.c_str(), "rb");
    if (in == nullptr) std::abort();
    wpgtool::RasterImage image = wpgtool::readPng(in, path);
    std::fclose(in);
    return image;
}

// A directory of this process's own on a memory file system where there is one.
const std::string& workDirectory() {
    static const std::string dir = [] {
        std::string pattern = (access("/dev/shm", W_OK) == 0 ? "/dev/shm" : "/tmp") + std::string("/wpgfuzz-XXXXXX");
        if (mkdtemp(&pattern[0]) == nullptr) std::abort();
        wpgtool::startModule();
        return pattern;
    }();
    return dir;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const std::string dir = workDirectory();
    const std::string in = dir + "/in.png", mid = dir + "/mid.wpg", out = dir + "/out.png";
    std::ofstream(in, std::ios::binary).write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
    unlink(mid.c_str());
    unlink(out.c_str());
    wpgtool::ConvertOptions options;
    options.limits.maxPixels = 1u << 16;  // quantization is slow on large images
    options.output.force = true;
    bool quantized = false;
    try {
        wpgtool::convertFile({in, wpgtool::Format::Png}, {mid, wpgtool::Format::Wpg}, options,
                             [&](const std::string& note) { quantized |= note.find(": reduced ") != std::string::npos &&
                                                                         note.find(" colours to ") != std::string::npos; });
    } catch (const wpgtool::Failure&) {
        return 0;
    }
    wpgtool::convertFile({mid, wpgtool::Format::Wpg}, {out, wpgtool::Format::Png}, options, nullptr);
    const wpgtool::RasterImage before = readPngPath(in);
    const wpgtool::RasterImage after = readPngPath(out);
    if (before.width != after.width || before.height != after.height) std::abort();
    if (!quantized && pixelsOf(before) != pixelsOf(after)) std::abort();
    return 0;
}
