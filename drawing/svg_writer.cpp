// SPDX-License-Identifier: MIT
#include "svg_writer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <string>

#include "fonts.h"
#include "text.h"

namespace wpgdraw {
namespace {

// The document goes out in blocks of this many bytes.
constexpr size_t BlockBytes = 64 * 1024;

// `value` with `decimals` places, the same in every locale; the end of the
// digits. Where the C++ library has no to_chars for floating point (the
// libc++ of the WebAssembly build), snprintf gives the same digits under the
// "C" locale, which a program that never calls setlocale keeps.
char* fixedDigits(char* text, size_t size, double value, int decimals) {
#if defined(__cpp_lib_to_chars)
    // The digits end at the returned pointer, since to_chars writes no terminating null.
    return std::to_chars(text, text + size, value, std::chars_format::fixed, decimals).ptr;
#else
    // snprintf returns the length the whole text would have, even when it had to cut it. The
    // minimum keeps the end inside the buffer, whose last byte is the null.
    const int written = std::snprintf(text, size, "%.*f", decimals, value);
    return text + std::min(static_cast<size_t>(written), size - 1);
#endif
}

// Collects the document in a string and hands it to the C stream a block at a time. A failed write
// is only remembered, so the writers below can chain calls without checking them. Call finish()
// last: there is no destructor that sends out the remainder, and its result is the one report of
// failure.
class SvgOut {
public:
    // Spilling comes after appending, so the buffer may pass a block by the last piece; the extra
    // 1024 bytes let short pieces do so without a reallocation.
    explicit SvgOut(std::FILE* out) : out_(out) { buffer_.reserve(BlockBytes + 1024); }

    // Goes out as it stands, so it is meant for markup. Text from a drawing goes through
    // escaped().
    SvgOut& operator<<(const char* text) {
        buffer_ += text;
        return spill();
    }
    SvgOut& operator<<(const std::string& text) {
        buffer_ += text;
        return spill();
    }
    // Single characters, numbers and colours do not spill; the next string appended, or finish(),
    // does it for them.
    SvgOut& operator<<(char c) {
        buffer_ += c;
        return *this;
    }
    // A length or coordinate to a hundredth of a point (or `decimals`
    // places), without trailing zeros.
    SvgOut& number(double value, int decimals = 2) {
        // A value that would round to zero becomes plain 0, so -0.004 does not come out as "-0".
        // NaN and infinity have no SVG spelling and also become 0.
        if (!std::isfinite(value) || std::fabs(value) < 0.5 * std::pow(10.0, -decimals)) value = 0;
        // The largest double has 309 digits before its point, so sign, point and a few decimals
        // fit as well.
        char text[400];
        char* end = fixedDigits(text, sizeof text, value, decimals);
        while (end[-1] == '0') --end;
        // The point stops the loop above: 12.50 becomes 12.5, and 100.00 becomes 100 with its own
        // zeros kept. That needs `decimals` to be at least 1.
        if (end[-1] == '.') --end;
        buffer_.append(text, end);
        return *this;
    }
    SvgOut& colour(Colour c) {
        static const char digits[] = "0123456789abcdef";
        const uint8_t parts[] = {c.r, c.g, c.b};
        buffer_ += '#';
        // Two digits a channel with the leading zero kept: 10, 255, 0 gives #0aff00.
        for (uint8_t part : parts) {
            buffer_ += digits[part >> 4];
            buffer_ += digits[part & 15];
        }
        return *this;
    }
    SvgOut& escaped(const std::string& text) {
        // Going byte by byte, an inserted ampersand is not escaped again, and the bytes of a UTF-8
        // sequence pass through unchanged.
        for (char c : text) {
            switch (c) {
            case '&': buffer_ += "&amp;"; break;
            case '<': buffer_ += "&lt;"; break;
            case '>': buffer_ += "&gt;"; break;
            case '"': buffer_ += "&quot;"; break;
            default: buffer_ += c;
            }
        }
        return spill();
    }
    bool finish() {
        flush();
        // fwrite may only have filled the stream's own buffer, so an error such as a full disk can
        // first show in fflush. The stream stays open for the caller.
        return ok_ && std::fflush(out_) == 0;
    }

private:
    SvgOut& spill() {
        if (buffer_.size() >= BlockBytes) flush();
        return *this;
    }
    void flush() {
        // The buffer is emptied even after a failure, which keeps memory bounded while the rest of
        // the drawing is written; ok_ never turns true again.
        if (!buffer_.empty() && std::fwrite(buffer_.data(), 1, buffer_.size(), out_) != buffer_.size()) ok_ = false;
        buffer_.clear();
    }

    std::FILE* out_;
    std::string buffer_;
    bool ok_ = true;
};

// Segments and points lie in arrays shared by the drawing's paths. A move or line takes one point,
// a cubic three and a close none, so the two runs must agree or the walk drifts into another
// path's points.
void writePathData(SvgOut& svg, const Drawing& drawing, const PathShape& path) {
    const Point* p = drawing.points.data() + path.firstPoint;
    auto point = [&svg](const Point& q) { svg.number(q.x) << ' '; svg.number(q.y); };
    for (uint32_t i = 0; i < path.segmentCount; ++i) {
        switch (drawing.segments[path.firstSegment + i]) {
        case Segment::Move: svg << 'M'; point(*p++); break;
        case Segment::Line: svg << 'L'; point(*p++); break;
        case Segment::Cubic:
            svg << 'C';
            point(p[0]);
            svg << ' ';
            point(p[1]);
            svg << ' ';
            point(p[2]);
            p += 3;
            break;
        case Segment::Close: svg << 'Z'; break;
        }
    }
}

void writePath(SvgOut& svg, const Drawing& drawing, const PathShape& path) {
    svg << "<path d=\"";
    writePathData(svg, drawing, path);
    svg << "\" fill=\"";
    if (path.fill.visible) {
        svg.colour(path.fill.colour);
    } else {
        svg << "none";
    }
    svg << '"';
    // Nonzero is SVG's default rule, so only even-odd is written. Likewise a path without a stroke
    // attribute has no stroke.
    if (path.fill.visible && path.fill.evenOdd) svg << " fill-rule=\"evenodd\"";
    if (path.stroke.visible) {
        svg << " stroke=\"";
        svg.colour(path.stroke.colour) << "\" stroke-width=\"";
        svg.number(path.stroke.width) << '"';
        if (path.stroke.dashCount > 0) {
            svg << " stroke-dasharray=\"";
            for (uint8_t i = 0; i < path.stroke.dashCount; ++i) {
                if (i > 0) svg << ' ';
                // Four decimals: a dash's rounding adds up along a line.
                svg.number(path.stroke.dashes[i], 4);
            }
            svg << '"';
        }
        // Indexed by the enum's value, so the order here must follow LineCap and LineJoin.
        static const char* const caps[] = {"butt", "round", "square"};
        static const char* const joins[] = {"miter", "round", "bevel"};
        if (path.stroke.cap != LineCap::Butt) svg << " stroke-linecap=\"" << caps[static_cast<int>(path.stroke.cap)] << '"';
        if (path.stroke.join != LineJoin::Miter) {
            svg << " stroke-linejoin=\"" << joins[static_cast<int>(path.stroke.join)] << '"';
        }
    }
    svg << "/>\n";
}

// Writes the bare function without its attribute, so that imageTransform can join it with a mirror
// in one list.
void rotate(SvgOut& svg, double angle, Point about) {
    // Counterclockwise on the page is a negative angle with y pointing down.
    svg << "rotate(";
    svg.number(-angle) << ' ';
    svg.number(about.x) << ' ';
    svg.number(about.y) << ')';
}

void rotation(SvgOut& svg, double angle, Point about) {
    svg << " transform=\"";
    rotate(svg, angle, about);
    svg << '"';
}

// A bitmap's turn about its centre, after its mirror image across the
// centre's vertical when it is mirrored.
void imageTransform(SvgOut& svg, const ImageShape& image) {
    if (image.angle == 0 && !image.mirrored) return;
    const Point centre = {image.topLeft.x + image.width / 2, image.topLeft.y + image.height / 2};
    svg << " transform=\"";
    // SVG applies a transform list from right to left, so the turn is written first to take effect
    // after the mirror.
    if (image.angle != 0) rotate(svg, image.angle, centre);
    if (image.angle != 0 && image.mirrored) svg << ' ';
    if (image.mirrored) {
        svg << "translate(";
        // Together these map x to 2 * centre.x - x: with the centre at 50, 10 goes to 90 and 50
        // stays.
        svg.number(2 * centre.x) << " 0) scale(-1 1)";
    }
    svg << '"';
}

void writeText(SvgOut& svg, const TextShape& text) {
    static const char* const anchors[] = {"start", "middle", "end"};
    svg << "<text x=\"";
    svg.number(text.origin.x) << "\" y=\"";
    // The family list is not escaped here, so it must already fit inside a double-quoted
    // attribute.
    svg.number(text.origin.y) << "\" font-family=\"" << fontFamilyList(text) << "\" font-size=\"";
    svg.number(text.size) << "\" fill=\"";
    svg.colour(text.colour) << '"';
    if (text.anchor != TextAnchor::Start) svg << " text-anchor=\"" << anchors[static_cast<int>(text.anchor)] << '"';
    if (text.angle != 0) rotation(svg, text.angle, text.origin);
    // Without this a viewer would collapse runs of spaces and drop those at the ends.
    svg << " xml:space=\"preserve\">";
    svg.escaped(text.text) << "</text>\n";
}

void writeImage(SvgOut& svg, const ImageShape& image, const PngEncoder& png) {
    svg << "<image x=\"";
    svg.number(image.topLeft.x) << "\" y=\"";
    svg.number(image.topLeft.y) << "\" width=\"";
    svg.number(image.width) << "\" height=\"";
    // Stretches the pixels to exactly this box, even where their proportions differ from it.
    svg.number(image.height) << "\" preserveAspectRatio=\"none\"";
    imageTransform(svg, image);
    // The encoder runs here, image by image, so one bitmap's PNG and base64 are held at a time.
    svg << " xlink:href=\"data:image/png;base64," << base64(png(image)) << "\"/>\n";
}

}  // namespace

std::string base64(const std::string& bytes) { return wpgtool::base64Of(bytes); }

bool writeSvg(const Drawing& drawing, std::FILE* out, const PngEncoder& png) {
    SvgOut svg(out);
    svg << "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
           "<svg xmlns=\"http://www.w3.org/2000/svg\" xmlns:xlink=\"http://www.w3.org/1999/xlink\" version=\"1.1\""
           " width=\"";
    // Four decimals, because a hundredth of an inch would be far coarser than a hundredth of a
    // point.
    svg.number(drawing.width / PointsPerInch, 4) << "in\" height=\"";
    svg.number(drawing.height / PointsPerInch, 4) << "in\" viewBox=\"0 0 ";
    svg.number(drawing.width) << ' ';
    svg.number(drawing.height) << "\">\n";
    // SVG paints later elements over earlier ones, so `order` is the stacking order; each entry's
    // index counts within the list of its own kind.
    for (const ShapeRef& shape : drawing.order) {
        switch (shape.kind) {
        case ShapeKind::Path: writePath(svg, drawing, drawing.paths[shape.index]); break;
        case ShapeKind::Text: writeText(svg, drawing.texts[shape.index]); break;
        case ShapeKind::Image: writeImage(svg, drawing.images[shape.index], png); break;
        }
    }
    svg << "</svg>\n";
    return svg.finish();
}

}  // namespace wpgdraw
