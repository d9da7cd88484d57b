// SPDX-License-Identifier: MIT
// A drawing reader on arbitrary bytes, built once for each version
// (WPG_DRAWING_VERSION): a drawing it accepts has every shape within the
// drawing's points and segments, and goes out whole as SVG; a file it
// refuses is refused with a reason. A target passes over files of the other
// version, which the other target reads.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "drawing_file.h"
#include "svg_writer.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "drawing%d target: %s\n", WPG_DRAWING_VERSION, what);
    std::abort();
}

void checkShapes(const wpgdraw::Drawing& drawing) {
    uint64_t points = 0;
    for (const wpgdraw::PathShape& path : drawing.paths) {
        if (uint64_t{path.firstSegment} + path.segmentCount > drawing.segments.size()) fail("segments past the end");
        if (path.firstPoint != points) fail("a path's points do not follow the one before");
        for (uint32_t i = 0; i < path.segmentCount; ++i) {
            const wpgdraw::Segment segment = drawing.segments[path.firstSegment + i];
            points += segment == wpgdraw::Segment::Cubic ? 3 : segment == wpgdraw::Segment::Close ? 0 : 1;
        }
    }
    if (points != drawing.points.size()) fail("points that no path uses");
    for (const wpgdraw::ImageShape& image : drawing.images) {
        const uint64_t pixels = image.trueColour() ? image.rgb.size() / 3 : image.indices.size();
        if (pixels != uint64_t{image.columns} * image.rows) fail("a bitmap of the wrong size");
    }
    if (drawing.order.size() != drawing.paths.size() + drawing.texts.size() + drawing.images.size()) {
        fail("shapes out of the drawing order");
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // Byte 10 of the file header is the major version.
    constexpr size_t MajorVersionOffset = 10;
    if (size > MajorVersionOffset && data[MajorVersionOffset] != WPG_DRAWING_VERSION) return 0;
    wpgdraw::DrawingLimits limits;
    limits.maxPoints = 1u << 20;
    limits.maxImagePixels = 1u << 22;
    try {
        const wpgdraw::Drawing drawing = wpgdraw::readDrawing(data, size, limits);
        checkShapes(drawing);
        std::FILE* sink = std::fopen("/dev/null", "w");
        if (sink == nullptr) return 0;
        const bool written = wpgdraw::writeSvg(drawing, sink, [](const wpgdraw::ImageShape& image) {
            const std::vector<uint8_t>& pixels = image.trueColour() ? image.rgb : image.indices;
            return std::string(reinterpret_cast<const char*>(pixels.data()), std::min<size_t>(pixels.size(), 64));
        });
        std::fclose(sink);
        if (!written) fail("the SVG did not go out whole");
    } catch (const wpgdraw::DrawingError& error) {
        if (std::strlen(error.what()) == 0) fail("a refusal without a reason");
    }
    return 0;
}
