// SPDX-License-Identifier: MIT
#include "drawing_convert.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <vector>

#include "cairo_plugin.h"
#include "drawing_file.h"
#include "failure.h"
#include "png_plugin.h"
#include "pnm_io.h"
#include "record_walk.h"
#include "svg_writer.h"
#include "text.h"

namespace wpgtool {
namespace {

// A FILE* over a growing buffer in memory, closed with the buffer freed.
class MemoryStream {
public:
    // open_memstream keeps the addresses of data_ and size_ and writes to them at each flush and
    // at the close. The object must therefore stay where it was built, which is why copying is
    // deleted below.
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
    // Closes before reading, because data_ and size_ are current only after a flush or a close.
    // Setting file_ to null keeps the destructor from closing it again, while the buffer is still
    // freed there. Call it once: a second call would hand fclose a null pointer.
    std::string take() {
        std::fclose(file_);
        file_ = nullptr;
        return std::string(data_, size_);
    }

private:
    char* data_ = nullptr;
    size_t size_ = 0;
    // Declared last, so that data_ and size_ have their initial values before open_memstream
    // receives their addresses. Members are initialised in the order of declaration.
    std::FILE* file_;
};

// Rendered rows, on white, to an RGB writer (RgbPngOutput, RgbPpmWriter).
template <class Writer>
void writeRaster(const wpgdraw::Drawing& drawing, wpgdraw::RasterSize size, double dpi, Writer& writer) {
    // One row buffer serves the whole picture, so a row is valid only until the next one arrives.
    std::vector<uint8_t> rgb(size_t{size.width} * 3);
    const double scale = dpi / wpgdraw::PointsPerInch;
    wpgdraw::cairoRenderer().renderRaster(drawing, size, scale, true, [&](const uint8_t* rgba, uint32_t) {
        // Drops the fourth byte of each pixel: pixel 2 is read from bytes 8 to 10 and stored at
        // bytes 6 to 8.
        for (uint32_t x = 0; x < size.width; ++x) std::copy_n(rgba + size_t{x} * 4, 3, rgb.data() + size_t{x} * 3);
        writer.row(rgb.data());
    });
    writer.end();
}

// Multiplies in 64 bits, since two 32-bit sides can pass 2^32: 70,000 x 70,000 is 4,900,000,000
// pixels. A zero side is reported as a drawing too large to render.
wpgdraw::RasterSize checkedRasterSize(const wpgdraw::Drawing& drawing, double dpi, const ReadLimits& limits,
                                      const std::string& inDisplay) {
    const wpgdraw::RasterSize size = wpgdraw::cairoRenderer().rasterSizeAt(drawing, dpi);
    const uint64_t pixels = uint64_t{size.width} * size.height;
    const std::string at = " at " + withThousands(static_cast<uint64_t>(std::lround(dpi))) + " dpi";
    if (pixels == 0) throw Failure(inDisplay, "a drawing too large to render" + at);
    // A limit of 0 means none, and a drawing of exactly the limit passes.
    if (limits.maxPixels != 0 && pixels > limits.maxPixels) {
        throw Failure(inDisplay, "renders to " + withThousands(size.width) + " x " + withThousands(size.height) +
                                     " pixels" + at + ", over the limit of " + withThousands(limits.maxPixels) +
                                     " pixels (--max-pixels)");
    }
    return size;
}

// Makes its refusals, on the format and on the raster size, before the OutputFile exists, so a
// refused drawing never gets as far as an output.
void writeDrawing(const wpgdraw::Drawing& drawing, const std::string& inDisplay, const Endpoint& out,
                  const ConvertOptions& options) {
    const std::string outDisplay = displayName(out, true);
    if (out.format == Format::Pbm || out.format == Format::Pgm) {
        throw Failure(inDisplay, std::string("a drawing renders in colour: convert it to PNG or PPM, not ") +
                                     extensionOf(out.format));
    }
    wpgdraw::RasterSize size;
    // For SVG and PDF the size stays at its default and is not read.
    if (!isVectorFormat(out.format)) size = checkedRasterSize(drawing, options.dpi, options.limits, inDisplay);
    auto output = std::make_unique<OutputFile>(out.path, outDisplay, options.output);
    if (out.format == Format::Svg) {
        if (!wpgdraw::writeSvg(drawing, output->stream(), encodePng)) {
            throw systemFailure(outDisplay, "cannot write", errno);
        }
    } else if (out.format == Format::Pdf) {
        if (!wpgdraw::cairoRenderer().writePdf(drawing, output->stream())) throw systemFailure(outDisplay, "cannot write", errno);
    } else if (out.format == Format::Png) {
        const std::unique_ptr<RgbPngOutput> png = pngCodec().rgbWriter(output->stream(), outDisplay);
        // The file records whole dots per inch, while the rendering uses the exact value: 150.4 is
        // recorded as 150 but scales by 150.4.
        const auto dpi = static_cast<uint32_t>(std::lround(options.dpi));
        png->begin(size.width, size.height, Resolution{dpi, dpi, true});
        writeRaster(drawing, size, options.dpi, *png);
    } else {
        RgbPpmWriter ppm(output->stream(), outDisplay);
        ppm.begin(size.width, size.height);
        writeRaster(drawing, size, options.dpi, ppm);
    }
    // Reached only when no step above has thrown. Otherwise the OutputFile is destroyed without
    // its commit.
    commitOutput(std::move(output));
}

}  // namespace

// With options.render set this is true for WPG output too, and convertDrawing then refuses that
// pair with a message.
bool convertsAsDrawing(bool drawing, Format out, const ConvertOptions& options) {
    return isVectorFormat(out) || options.render || (out != Format::Wpg && drawing);
}

// True-colour bitmaps go out as 3 bytes a pixel, the others as palette indices.
std::string encodePng(const wpgdraw::ImageShape& image) {
    if (image.trueColour()) {
        MemoryStream stream;
        {
            // The inner block destroys the writer before take() closes the stream it writes to.
            const std::unique_ptr<RgbPngOutput> writer = pngCodec().rgbWriter(stream.get(), "a bitmap of the drawing");
            writer->begin(image.columns, image.rows);
            for (uint32_t y = 0; y < image.rows; ++y) writer->row(image.rgb.data() + size_t{y} * image.columns * 3);
            writer->end();
        }
        return stream.take();
    }
    WpgImage layout;
    layout.width = image.columns;
    layout.height = image.rows;
    // Eight bits even for a small palette, since image.indices holds one byte an index. A packed
    // row is then exactly `columns` bytes and needs no repacking.
    layout.depth = 8;
    for (const wpgdraw::Colour& colour : image.palette) layout.palette.push_back(Rgb{colour.r, colour.g, colour.b});
    layout.hasColourMap = true;
    MemoryStream stream;
    {
        const std::unique_ptr<IndexedRowSink> writer =
            pngCodec().indexedWriter(stream.get(), "a bitmap of the drawing", PngCompression::Fast);
        writer->begin(layout);
        for (uint32_t y = 0; y < image.rows; ++y) writer->packedRow(image.indices.data() + size_t{y} * image.columns, y);
        writer->finish();
    }
    return stream.take();
}

void convertDrawing(const std::string& inPath, const std::string& inDisplay, const Endpoint& out,
                    const ConvertOptions& options, const NoteSink& note) {
    if (out.format == Format::Wpg) throw Failure(inDisplay, "--render draws into PNG and PPM, not WPG");
    const wpgdraw::Drawing drawing =
        wpgdraw::loadDrawing(inPath, inDisplay, wpgdraw::limitsToDraw(options.limits.maxPixels));
    writeDrawing(drawing, inDisplay, out, options);
    // Comes after the commit, so a conversion that failed gives no such note.
    const std::string leftOut = wpgdraw::leftOutSummary(drawing);
    if (!leftOut.empty()) note(inDisplay + ": left out " + leftOut);
}

void drawingThumbnail(const std::string& inPath, const std::string& inDisplay, std::FILE* out,
                      const std::string& outDisplay, uint32_t longest) {
    const wpgdraw::Drawing drawing = wpgdraw::loadDrawing(inPath, inDisplay);
    const double longer = std::max(drawing.width, drawing.height);
    // Drawing sizes are in points. With `longest` 256 and a longer side of 512 points, dpi is half
    // of PointsPerInch, the scale 0.5 and the side 256 pixels. A drawing without extent avoids the
    // division by zero.
    const double dpi = longer > 0 ? longest * wpgdraw::PointsPerInch / longer : wpgdraw::PointsPerInch;
    wpgdraw::RasterSize size = wpgdraw::cairoRenderer().rasterSizeAt(drawing, dpi);
    // Holds both sides to `longest`, however rasterSizeAt rounds.
    size.width = std::min(size.width, longest);
    size.height = std::min(size.height, longest);
    const std::unique_ptr<RgbPngOutput> png = pngCodec().rgbWriter(out, outDisplay);
    png->begin(size.width, size.height);
    writeRaster(drawing, size, dpi, *png);
}

}  // namespace wpgtool
