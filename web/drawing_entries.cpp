// SPDX-License-Identifier: MIT
// The entry of the drawings' WebAssembly program, which wpg.js loads only
// when a drawing is opened: a WPG file's drawing read by the drawing
// library and written as `wpg convert` writes it to SVG, with the size that
// `wpg info` tells. The reader's reasons are the failures.
#include <emscripten/emscripten.h>

#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <vector>

#include "drawing_file.h"
#include "failure.h"
#include "image.h"
#include "stored_png.h"
#include "svg_writer.h"
#include "web_calls.h"

namespace {

using wpgweb::WebCall;

// As the tool's loadDrawing fails, its bitmaps held to the tool's default limit.
wpgdraw::Drawing drawingOf(const uint8_t* bytes, uint32_t size) {
    try {
        return wpgdraw::readDrawing(bytes, size, wpgdraw::limitsToDraw(wpgtool::DefaultMaxPixels));
    } catch (const wpgdraw::DrawingError& error) {
        throw wpgtool::Failure(wpgweb::InputName, error.what());
    }
}

// The bitmaps the drawing places, as PNG files of their own.
std::string embeddedPng(const wpgdraw::ImageShape& image) {
    if (image.trueColour()) return wpgweb::storedRgbPng(image.columns, image.rows, image.rgb);
    std::vector<wpgtool::Rgb> palette;
    for (const wpgdraw::Colour& c : image.palette) palette.push_back(wpgtool::Rgb{c.r, c.g, c.b});
    return wpgweb::storedPng(image.columns, image.rows, image.indices, palette);
}

void svg(WebCall& call, const uint8_t* bytes, uint32_t size) {
    const wpgdraw::Drawing drawing = drawingOf(bytes, size);
    char* text = nullptr;
    size_t length = 0;
    std::FILE* out = ::open_memstream(&text, &length);
    if (out == nullptr) throw std::bad_alloc();
    const bool written = wpgdraw::writeSvg(drawing, out, embeddedPng);
    std::fclose(out);
    const std::unique_ptr<char, decltype(&std::free)> held(text, &std::free);
    if (!written) throw std::bad_alloc();
    call.data.assign(text, text + length);
    const wpgdraw::DrawingSummary summary = wpgdraw::summaryOf(drawing);
    wpgweb::WebResult& record = call.record;
    record.drawing = 1;
    record.drawingVersion = summary.version;
    record.widthInches = summary.widthInches;
    record.heightInches = summary.heightInches;
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE WebCall* wpgSvg(const uint8_t* bytes, uint32_t size) {
    return wpgweb::runCall([&](WebCall& call) { svg(call, bytes, size); });
}

}  // extern "C"
