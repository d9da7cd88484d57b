// SPDX-License-Identifier: MIT
#include "drawing_convert.h"

#include <cstdio>
#include <cstdlib>
#include <memory>

#include "drawing_file.h"
#include "failure.h"
#include "png_io.h"
#include "record_walk.h"
#include "svg_writer.h"
#include "text.h"

namespace wpgtool {
namespace {

bool isVectorFormat(Format format) { return format == Format::Svg || format == Format::Pdf; }

// A FILE* over a growing buffer in memory, closed with the buffer freed.
class MemoryStream {
public:
    MemoryStream() : file_(::open_memstream(&data_, &size_)) {
        if (file_ == nullptr) throw std::bad_alloc();
    }
    ~MemoryStream() {
        if (file_ != nullptr) std::fclose(file_);
        std::free(data_);
    }
    MemoryStream(const MemoryStream&) = delete;
    MemoryStream& operator=(const MemoryStream&) = delete;
    std::FILE* get() { return file_; }
    std::string take() {
        std::fclose(file_);
        file_ = nullptr;
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    std::FILE* file_;
};

void writeSvgFile(const wpgdraw::Drawing& drawing, const std::string& inDisplay, const Endpoint& out,
                  const ConvertOptions& options) {
    const std::string outDisplay = displayName(out, true);
    auto output = std::make_unique<OutputFile>(out.path, outDisplay, options.output);
    if (!wpgdraw::writeSvg(drawing, output->stream(), encodePng)) {
        throw Failure(outDisplay, "cannot write: the SVG document did not go out whole");
    }
    commitOutput(std::move(output));
    (void)inDisplay;
}

}  // namespace

bool convertsAsDrawing(const std::string& path, Format out, const ConvertOptions& options) {
    if (isVectorFormat(out)) return true;
    (void)options;
    (void)path;
    return false;
}

std::string encodePng(const wpgdraw::ImageShape& image) {
    WpgImage layout;
    layout.width = image.columns;
    layout.height = image.rows;
    layout.depth = 8;
    for (const wpgdraw::Colour& colour : image.palette) layout.palette.push_back(Rgb{colour.r, colour.g, colour.b});
    layout.hasColourMap = true;
    MemoryStream stream;
    {
        PngRowWriter writer(stream.get(), "a bitmap of the drawing");
        writer.begin(layout);
        for (uint32_t y = 0; y < image.rows; ++y) writer.packedRow(image.indices.data() + size_t{y} * image.columns, y);
        writer.finish();
    }
    return stream.take();
}

void convertDrawing(const std::string& inPath, const std::string& inDisplay, const Endpoint& out,
                    const ConvertOptions& options, const NoteSink& note) {
    const wpgdraw::Drawing drawing = wpgdraw::loadDrawing(inPath, inDisplay);
    if (out.format == Format::Svg) {
        writeSvgFile(drawing, inDisplay, out, options);
    } else {
        throw Failure(inDisplay, std::string("cannot convert a drawing to ") + extensionOf(out.format) + " yet");
    }
    const std::string leftOut = wpgdraw::leftOutSummary(drawing);
    if (!leftOut.empty()) note(inDisplay + ": left out " + leftOut);
}

}  // namespace wpgtool
