// SPDX-License-Identifier: MIT
// The drawing model: what a WPG file's vector records draw, in the order they
// draw it, on a page measured in points (1/72 inch) with the origin at the
// top left and y pointing down. The readers of both versions fill it; the SVG
// writer and the cairo renderer draw it. The points and path segments of all
// shapes live in two flat arrays, so that a drawing of a million records costs
// a few allocations, not a million.
#ifndef WPG_DRAWING_DRAWING_H
#define WPG_DRAWING_DRAWING_H

#include <array>
#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

#include "raster_rows.h"

namespace wpgdraw {

constexpr double PointsPerInch = 72.0;
// The resolution of a bitmap whose file gives none.
constexpr double DefaultBitmapDpi = 75.0;

struct Point {
    double x = 0;
    double y = 0;
};

struct Colour {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

inline bool operator==(Colour a, Colour b) { return a.r == b.r && a.g == b.g && a.b == b.b; }

// A path is a run of segments over the drawing's points: Move and Line take
// one point, Cubic three (two control points and the end), Close none.
enum class Segment : uint8_t { Move, Line, Cubic, Close };

// The longest dash pattern a line style has.
constexpr size_t MaxDashes = 8;

enum class LineCap : uint8_t { Butt, Round, Square };
enum class LineJoin : uint8_t { Miter, Round, Bevel };

struct Stroke {
    bool visible = false;
    Colour colour;
    double width = 0;                    // points
    uint8_t dashCount = 0;               // 0: solid
    std::array<double, MaxDashes> dashes{};  // on, off, on, ... in points
    LineCap cap = LineCap::Butt;
    LineJoin join = LineJoin::Miter;
};

struct Fill {
    bool visible = false;
    Colour colour;
    bool evenOdd = false;                // which parts of crossing outlines are inside
};

struct PathShape {
    uint32_t firstSegment = 0;
    uint32_t segmentCount = 0;
    uint32_t firstPoint = 0;
    Fill fill;                           // only closed subpaths are filled
    Stroke stroke;
};

// The generic family a file's font falls back to.
enum class FontFamily : uint8_t { Sans, Serif, Monospace };

enum class TextAnchor : uint8_t { Start, Middle, End };

struct TextShape {
    std::string text;                    // UTF-8
    Point origin;                        // on the baseline, where the anchor puts it
    double size = 12;                    // points: the height of the type
    std::string fontName;                // as the file names it; may be empty
    FontFamily family = FontFamily::Sans;
    Colour colour;
    double angle = 0;                    // degrees, counterclockwise on the page
    TextAnchor anchor = TextAnchor::Start;
    uint32_t record = 0;                 // offset of the record it comes from
};

// A bitmap placed on the page: its colour indices, a byte each, top row
// first, and its palette, or for a bitmap of true colour its red, green and
// blue bytes; drawn into the box from `topLeft`, `width` by `height` points,
// turned by `angle` degrees counterclockwise about the box's centre.
struct ImageShape {
    uint32_t columns = 0;
    uint32_t rows = 0;
    std::vector<uint8_t> indices;        // columns * rows; empty in true colour
    std::vector<Colour> palette;         // covers every index used
    std::vector<uint8_t> rgb;            // columns * rows * 3 in true colour, else empty

    bool trueColour() const { return !rgb.empty(); }
    Point topLeft;
    double width = 0;
    double height = 0;
    double angle = 0;                    // degrees, counterclockwise about the box's centre
    bool mirrored = false;               // its columns right to left (a mirror image) before it is turned
};

enum class ShapeKind : uint8_t { Path, Text, Image };

struct ShapeRef {
    ShapeKind kind;
    uint32_t index;                      // into paths, texts or images
};

// What a reader met that the drawing does not show: a kind of record and how
// many there were (2, "PostScript data record", "PostScript data records").
struct LeftOut {
    const char* one;
    const char* many;
    uint64_t count = 0;
};

struct Drawing {
    int version = 1;                     // of the file
    double width = 0;                    // points
    double height = 0;
    std::vector<Point> points;
    std::vector<Segment> segments;
    std::vector<PathShape> paths;
    std::vector<TextShape> texts;
    std::vector<ImageShape> images;
    std::vector<ShapeRef> order;         // drawing order, first at the bottom
    std::array<uint64_t, 256> recordCounts{};  // records met, by type
    uint64_t records = 0;
    std::vector<LeftOut> leftOut;

    // Counts a record that the drawing does not show, by its kind's names.
    void leaveOut(const char* one, const char* many);
};

// What a reader does with a bitmap that would take the drawing's bitmaps
// past their limit: a description leaves it out and says so, a conversion
// refuses the drawing rather than give it without the bitmap.
enum class OverImageLimit : uint8_t { LeaveOut, Refuse };

// The limits a reader holds a file to before it allocates anything.
struct DrawingLimits {
    uint64_t maxPoints = 1u << 26;       // path points of the whole drawing
    // Bitmap pixels of the whole drawing: the tool's limit of an image.
    uint64_t maxImagePixels = wpgtool::DefaultMaxPixels;
    uint32_t maxNesting = 64;            // figures and groups within each other
    OverImageLimit overImageLimit = OverImageLimit::LeaveOut;
};

// The limits of a drawing that is to be drawn whole, its bitmaps held to
// `maxPixels` as an image is (0: no limit).
DrawingLimits limitsToDraw(uint64_t maxPixels);

// Why a file cannot be read as a drawing, in one line that names the record
// and its offset.
class DrawingError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// "the polygon record at offset 1,234".
std::string recordAt(const std::string& recordName, uint64_t offset);

// A bitmap of the record `where` (as recordAt names it) that takes the
// drawing's bitmaps past `limits.maxImagePixels`: left out, or the drawing
// refused with DrawingError, as `limits.overImageLimit` says.
void bitmapOverLimit(Drawing& drawing, const DrawingLimits& limits, const std::string& where);

}  // namespace wpgdraw

#endif
