// SPDX-License-Identifier: MIT
#include "wpg1_drawing.h"

#include <algorithm>
#include <cmath>
#include <iterator>
#include <string>

#include "bitmap_codes.h"
#include "byte_span.h"
#include "path_builder.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_default_palettes.h"
#include "wpg_format.h"
#include "wpg_records.h"

namespace wpgdraw {
namespace {

// The version 1 records a drawing is made of, beside the framing's own
// (start, colour map, bitmaps, end) in wpg_format.h.
enum RecordType : uint8_t {
    // These are the bytes found in the file; dispatch compares the record's type with them
    // directly.
    FillAttributes = 0x01,
    LineAttributes = 0x02,
    MarkerAttributes = 0x03,
    Polymarker = 0x04,
    Line = 0x05,
    Polyline = 0x06,
    Rectangle = 0x07,
    Polygon = 0x08,
    Ellipse = 0x09,
    GraphicsText = 0x0C,
    TextAttributes = 0x0D,
    PostScript = 0x11,
    OutputAttributes = 0x12,
    CurvedPolyline = 0x13,
    StartFigure = 0x15,
    StartChart = 0x16,
    PlanPerfectData = 0x17,
    GraphicsText2 = 0x18,
    StartType2 = 0x19,
    GraphicsText3 = 0x1A,
    PostScript2 = 0x1B,
};

// Turns coordinates, line widths and character sizes into points: 1200 units make one inch.
constexpr double PointsPerUnit = PointsPerInch / Wpg1UnitsPerInch;

// Dash patterns of the line styles from 2 on (long dash, dots, dash dot,
// medium dash, dash dot dot, short dash), in line widths of at least a point.
struct DashPattern {
    // How many of the lengths are used; the rest of the array stays zero.
    uint8_t count;
    double lengths[MaxDashes];
};
// Indexed by line style minus 2: style 4 takes the third entry, a dash of 6, a gap of 2, a dot of
// 1 and a gap of 2.
constexpr DashPattern LineStyleDashes[] = {
    {2, {9, 3}},             // 2
    {2, {1, 2}},             // 3
    {4, {6, 2, 1, 2}},       // 4
    {2, {6, 3}},             // 5
    {6, {6, 2, 1, 2, 1, 2}}, // 6
    {2, {3, 2}},             // 7
};

// The font numbers of the text attributes that name the common faces.
struct KnownFont {
    uint16_t number;
    const char* name;
    FontFamily family;
};
// A number not listed here leaves the text shape with its default font name and family.
constexpr KnownFont KnownFonts[] = {
    {0x0DF0, "Courier", FontFamily::Monospace},
    {0x1150, "Helvetica", FontFamily::Sans},
    {0x1950, "Times", FontFamily::Serif},
};

// A byte of text as Latin-1 in UTF-8; control bytes are dropped.
void appendCharacter(std::string& text, uint8_t byte) {
    if (byte < 0x20 || byte == 0x7F) return;
    if (byte < 0x80) {
        text.push_back(static_cast<char>(byte));
        return;
    }
    // Two-byte UTF-8, the top two bits in the first byte and the low six in the second: 0xE9
    // becomes 0xC3 0xA9.
    text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

struct TextStyle {
    double size = 12;                    // points
    double charWidth = 0;                // points; 0: unknown
    uint16_t font = 0;
    uint8_t colour = 0;
    uint8_t horizontalAlign = 0;         // 0 left, 1 centre, 2 right
    double angle = 0;
};

// What the attribute records have set so far.
struct State {
    // Holds 256 entries so that any colour byte from a record is a valid index. Shapes copy their
    // colours when they are drawn, so a later colour map changes only what follows it.
    Colour palette[256];
    uint8_t fillStyle = 1;
    uint8_t fillColour = 0;
    uint8_t lineStyle = 1;
    uint8_t lineColour = 0;
    // Starting at 0, it makes strokes invisible until a line attributes record sets a width.
    uint16_t lineWidth = 0;              // 1/1200 inch
    uint8_t markerColour = 0;
    uint16_t markerSize = 24;            // 1/1200 inch
    TextStyle text;
};

// Walks the records once. Attribute records change state_, and shape records read it as it stands
// at that moment, build their geometry through toPage_ and append to drawing_. offset_ and type_
// describe the current record for error messages and for limits. An instance serves one read(),
// which moves the drawing out.
class Reader {
public:
    // The limits are kept by reference and must outlive the reader.
    Reader(const uint8_t* data, size_t size, const DrawingLimits& limits)
        : file_(data, size), limits_(limits) {
        // The standard colours apply until a colour map record replaces some of them.
        for (int i = 0; i < 256; ++i) {
            state_.palette[i] = {WpgDefaultPalette8[i].red, WpgDefaultPalette8[i].green, WpgDefaultPalette8[i].blue};
        }
    }

    Drawing read() {
        readHeader();
        // Data that stops exactly between two records counts as a normal end; stopping inside one
        // throws in readRecord.
        while (file_.left() > 0) {
            if (!readRecord()) break;
        }
        // Reached when the file is only a header, or when the end record comes first.
        if (!started_) throw DrawingError("a WPG version 1 file without a start record");
        return std::move(drawing_);
    }

private:
    void readHeader() {
        // The size is tested first, so the header check looks only at bytes that exist.
        if (file_.size() < wpg::FileHeaderSize || !wpg::isVersion1Header(file_.here())) {
            throw DrawingError("not a WPG version 1 file");
        }
        file_.skip(wpg::FileHeaderSize);
    }

    // One record; false after the end record.
    bool readRecord() {
        // Taken before the type byte is read, so that messages give the record's first byte.
        offset_ = file_.position();
        wpg::RecordLength length;
        if (!file_.readByte(type_) || !wpg::readRecordLength(file_, length)) {
            throw DrawingError("the file ends at offset " + wpgtool::withThousands(file_.size()) +
                               ", inside the length of the record at offset " + wpgtool::withThousands(offset_));
        }
        // A handler gets its record's bytes only once they are known to be there; the handlers
        // then guard against reading past the record itself.
        if (length.dataLength > file_.left()) {
            throw DrawingError(where() + " holds " + bytes(length.dataLength) + " but the file ends after " +
                               bytes(file_.left()));
        }
        ByteSpan data = file_.take(length.dataLength);
        // Counted before the tests below, so the end record is included.
        ++drawing_.records;
        ++drawing_.recordCounts[type_];
        // Comes before the start test: an end record without a start stops the loop, and read()
        // reports the missing start.
        if (type_ == wpg::WpgRecordEnd) return false;
        if (!started_ && type_ != wpg::WpgRecordStart) {
            throw DrawingError(where() + " comes before the start record");
        }
        dispatch(data);
        return true;
    }

    // Each handler reads its fields from the front of `data`. Bytes it leaves unread do no harm,
    // because file_ already stands at the next record.
    void dispatch(ByteSpan& data) {
        switch (type_) {
        case wpg::WpgRecordStart: return start(data);
        case wpg::WpgRecordColorMap: return colourMap(data);
        case FillAttributes:
            state_.fillStyle = need8(data);
            state_.fillColour = need8(data);
            return;
        case LineAttributes:
            state_.lineStyle = need8(data);
            state_.lineColour = need8(data);
            state_.lineWidth = need16(data);
            return;
        case MarkerAttributes: return markerAttributes(data);
        case Polymarker: return polymarker(data);
        case Line: return line(data);
        case Polyline: return poly(data, false);
        case Polygon: return poly(data, true);
        case Rectangle: return rectangle(data);
        case Ellipse: return ellipse(data);
        case CurvedPolyline: return curvedPolyline(data);
        case wpg::WpgRecordBitmap1:
        case wpg::WpgRecordBitmap2: return bitmap(data);
        case TextAttributes: return textAttributes(data);
        case GraphicsText: return graphicsText(data);
        case GraphicsText2: return graphicsText2(data);
        case StartFigure:
        case OutputAttributes:
        case StartType2: return;  // nothing on the page of their own
        case GraphicsText3: return drawing_.leaveOut("graphics text (type 3) record", "graphics text (type 3) records");
        case PostScript:
        case PostScript2: return drawing_.leaveOut("PostScript data record", "PostScript data records");
        case StartChart: return drawing_.leaveOut("start chart record", "start chart records");
        case PlanPerfectData: return drawing_.leaveOut("PlanPerfect data record", "PlanPerfect data records");
        default: return drawing_.leaveOut("record of an unknown type", "records of unknown types");
        }
    }

    void start(ByteSpan& data) {
        // A second start would change the page size and transform under shapes already placed.
        if (started_) throw DrawingError(where() + " is a second start record");
        need8(data);  // version
        need8(data);  // flags
        const uint16_t width = need16(data);
        pageHeight_ = need16(data);
        started_ = true;
        drawing_.width = width * PointsPerUnit;
        drawing_.height = pageHeight_ * PointsPerUnit;
        // y up in the file, down on the page.
        toPage_.a = PointsPerUnit;
        toPage_.d = -PointsPerUnit;
        // The page height is added after the flip: on a page 6000 units high, y = 6000 lands at 0,
        // the top, and y = 0 at the bottom edge.
        toPage_.f = pageHeight_ * PointsPerUnit;
    }

    void colourMap(ByteSpan& data) {
        const uint16_t first = need16(data);
        const uint16_t count = need16(data);
        // Checks the whole table up front so the message can name the count; the product is taken
        // in 64 bits.
        if (data.left() < uint64_t{count} * wpg::ColorEntryBytes) {
            throw DrawingError(where() + " names " + wpgtool::withThousands(count) + " colours in " +
                               bytes(data.size()));
        }
        for (uint32_t i = 0; i < count; ++i) {
            // The braces matter: a braced list is evaluated left to right, so red, green and blue
            // are read in file order. Function arguments would have no such guarantee.
            Colour colour{need8(data), need8(data), need8(data)};
            // Entries past 255 are read and dropped: ten colours from 250 on set 250 to 255 and
            // lose the last four.
            if (first + i < 256) state_.palette[first + i] = colour;
        }
    }

    void markerAttributes(ByteSpan& data) {
        need8(data);  // marker type: every marker is drawn as a dot
        state_.markerColour = need8(data);
        state_.markerSize = need16(data);
    }

    void polymarker(ByteSpan& data) {
        const uint16_t count = pointCount(data, 4);
        Fill fill{true, state_.palette[state_.markerColour]};
        // Dividing by 2.0 keeps the half of an odd size: 25 gives 12.5. The radius is still in
        // file units, and the path's transform scales it.
        const double radius = state_.markerSize / 2.0;
        for (uint16_t i = 0; i < count; ++i) {
            const Point p = needPoint(data);
            // Each marker is a path of its own, filled in the marker colour and never stroked; the
            // line and fill attributes do not touch it.
            PathBuilder path(drawing_, toPage_);
            path.ellipse(p, radius, radius, 0, 0, 0, true, ArcClosure::Open);
            path.finish(fill, Stroke{});
        }
    }

    void line(ByteSpan& data) {
        // Without a count in the record, the points are charged to the limit by hand.
        reservePoints(2);
        PathBuilder path(drawing_, toPage_);
        path.moveTo(needPoint(data));
        path.lineTo(needPoint(data));
        path.finish(Fill{}, stroke());
    }

    void poly(ByteSpan& data, bool closed) {
        const uint16_t count = pointCount(data, 4);
        // The first point is read outside the loop, so an empty list has to leave here.
        if (count == 0) return;
        PathBuilder path(drawing_, toPage_);
        path.moveTo(needPoint(data));
        // These reads cannot run short, as pointCount has compared the count with the bytes left.
        for (uint16_t i = 1; i < count; ++i) path.lineTo(needPoint(data));
        if (closed) path.close();
        // An open polyline is stroked only, whatever fill is set.
        path.finish(closed ? fill() : Fill{}, stroke());
    }

    void rectangle(ByteSpan& data) {
        const Point corner = needPoint(data);  // lower left
        // Width and height are read as signed numbers like a point, so a negative one extends the
        // rectangle left or down from the corner.
        const Point size = needPoint(data);
        reservePoints(4);
        PathBuilder path(drawing_, toPage_);
        path.moveTo(corner);
        path.lineTo({corner.x + size.x, corner.y});
        path.lineTo({corner.x + size.x, corner.y + size.y});
        path.lineTo({corner.x, corner.y + size.y});
        path.close();
        path.finish(fill(), stroke());
    }

    // Centre, radii, rotation, start and end angle (degrees), and whether an
    // arc closes through the centre.
    void ellipse(ByteSpan& data) {
        const Point centre = needPoint(data);
        const Point radii = needPoint(data);
        const double rotation = needSigned(data);
        const uint16_t startAngle = need16(data);
        const uint16_t endAngle = need16(data);
        const uint16_t flags = need16(data);
        // A flat charge, above the 13 points an ellipse can take, made before the path is built.
        reservePoints(16);
        // Compared modulo 360, so 0 to 360 is the whole ellipse, and so are equal angles such as
        // 90 to 90.
        const bool full = startAngle % 360 == endAngle % 360;
        PathBuilder path(drawing_, toPage_);
        const ArcClosure closure = (flags & 1) ? ArcClosure::Pie : ArcClosure::Open;
        path.ellipse(centre, radii.x, radii.y, rotation, startAngle, endAngle, full, closure);
        // A whole ellipse or a pie has an inside to fill; an open arc is only stroked.
        path.finish(full || closure != ArcClosure::Open ? fill() : Fill{}, stroke());
    }

    // A word the format keeps for older versions, the point count, then a
    // start point and three points (two controls and an end) a segment.
    void curvedPolyline(ByteSpan& data) {
        needSkip(data, 4);
        const uint16_t count = pointCount(data, 4);
        if (count == 0) return;
        PathBuilder path(drawing_, toPage_);
        path.moveTo(needPoint(data));
        // Runs only while a full group of three remains. Seven points give two segments (i = 1 and
        // 4); six give one, and the last two points are ignored.
        for (uint16_t i = 1; i + 2 < count; i += 3) {
            // The controls are read into variables first because C++ leaves the order of
            // evaluating call arguments open; three reads inside the call could swap the points.
            const Point c1 = needPoint(data);
            const Point c2 = needPoint(data);
            path.cubicTo(c1, c2, needPoint(data));
        }
        path.finish(Fill{}, stroke());
    }

    void bitmap(ByteSpan& data) {
        // The second bitmap type puts a rotation and two corners ahead of the fields that both
        // types share.
        const bool placed = type_ == wpg::WpgRecordBitmap2;
        double rotation = 0;
        Point corner1, corner2;
        if (placed) {
            rotation = needSigned(data);
            corner1 = needPoint(data);
            corner2 = needPoint(data);
        }
        const uint16_t columns = need16(data);
        const uint16_t rows = need16(data);
        const uint16_t depth = need16(data);
        const uint16_t xResolution = need16(data);
        const uint16_t yResolution = need16(data);
        // Has to come before the palette is sized below, where the depth is used as a shift count.
        if (!isDrawingBitmapDepth(depth)) return drawing_.leaveOut("bitmap of an unknown depth", "bitmaps of unknown depths");
        if (columns == 0 || rows == 0) return drawing_.leaveOut("bitmap without pixels", "bitmaps without pixels");
        const uint64_t pixels = uint64_t{columns} * rows;
        // Written as a subtraction so that nothing can overflow: imagePixels_ grows only after
        // passing this test and so stays within the limit. A bitmap that is too large is left out
        // and the reading goes on, whereas too many points throw.
        if (pixels > limits_.maxImagePixels - imagePixels_) return bitmapOverLimit(drawing_, limits_, where());
        imagePixels_ += pixels;
        ImageShape image;
        image.columns = columns;
        image.rows = rows;
        // A bitmap cut short is still placed with the rows it has; the call only notes the loss.
        if (!decodeBitmapRows(data, depth, columns, rows, image.indices)) drawing_.leaveOut("bitmap cut short (its missing rows blank)", "bitmaps cut short (their missing rows blank)");
        if (depth == 1) {
            // A 1-bit bitmap is black and white whatever the colour map says.
            image.palette = {Colour{0, 0, 0}, Colour{255, 255, 255}};
        } else {
            // Copies the first 2^depth colours, 16 for depth 4, so the image keeps them when a
            // later colour map changes the state.
            image.palette.assign(state_.palette, state_.palette + (size_t{1} << depth));
        }
        if (placed) {
            const Point a = toPage_.apply(corner1);
            const Point b = toPage_.apply(corner2);
            // The corners may be any opposite pair, and the flip of y swaps upper and lower, so
            // the smaller x and y are picked after the transform. On a 6000-unit page, y of 0 and
            // 1200 lie 6000 and 4800 units down, and 4800 is the top.
            image.topLeft = {std::min(a.x, b.x), std::min(a.y, b.y)};
            image.width = std::fabs(a.x - b.x);
            image.height = std::fabs(a.y - b.y);
            image.angle = rotation;
        } else {
            // At its resolution from the page's top left.
            image.width = columns * PointsPerInch / (xResolution ? xResolution : DefaultBitmapDpi);
            image.height = rows * PointsPerInch / (yResolution ? yResolution : DefaultBitmapDpi);
        }
        // The index is the size before the push, which is where the next line puts the image.
        drawing_.order.push_back({ShapeKind::Image, static_cast<uint32_t>(drawing_.images.size())});
        drawing_.images.push_back(std::move(image));
    }

    // Character width and height, ten bytes the format keeps, the font
    // number, a byte, the horizontal and vertical alignment, the colour and
    // the angle.
    void textAttributes(ByteSpan& data) {
        TextStyle& text = state_.text;
        text.charWidth = need16(data) * PointsPerUnit;
        const uint16_t height = need16(data);
        // A height of 0 keeps the size set before.
        if (height > 0) text.size = height * PointsPerUnit;
        needSkip(data, 10);
        text.font = need16(data);
        needSkip(data, 1);
        text.horizontalAlign = need8(data);
        need8(data);  // vertical alignment: the text stands on its baseline
        text.colour = need8(data);
        text.angle = needSigned(data);
    }

    void graphicsText(ByteSpan& data) {
        const uint16_t length = need16(data);
        const Point origin = needPoint(data);
        // The loop indexes the raw bytes without the checks of need8, so the length must be tested
        // first.
        if (data.left() < length) throw DrawingError(where() + " holds fewer characters than its length says");
        std::string text;
        for (uint16_t i = 0; i < length; ++i) appendCharacter(text, data.here()[i]);
        addText(std::move(text), origin);
    }

    // The size of the text's equivalent, the angle, the length, the box and
    // scale, a type byte, then the text in the word processor's own codes: its
    // printable characters are the text.
    void graphicsText2(ByteSpan& data) {
        needSkip(data, 4);
        const double angle = needSigned(data);
        const uint16_t length = need16(data);
        const Point origin = needPoint(data);
        needSkip(data, 4 + 4 + 1);
        if (data.left() < length) throw DrawingError(where() + " holds fewer characters than its length says");
        std::string text;
        for (uint16_t i = 0; i < length; ++i) {
            const uint8_t byte = data.here()[i];
            // Stricter than graphicsText, which keeps bytes from 0x80 up as Latin-1: here those
            // count as codes and are dropped.
            if (byte >= 0x20 && byte < 0x7F) appendCharacter(text, byte);
        }
        addText(std::move(text), origin, angle);
    }

    void addText(std::string text, Point origin, double angle = 0) {
        // Also catches text that had a length but consisted only of dropped bytes.
        if (text.empty()) return;
        const TextStyle& style = state_.text;
        TextShape shape;
        shape.text = std::move(text);
        shape.origin = toPage_.apply(origin);
        shape.size = style.size;
        shape.colour = state_.palette[style.colour];
        // Zero stands for "no angle given", so a record's own angle wins only when it is not zero;
        // otherwise the text attributes' angle applies.
        shape.angle = angle != 0 ? angle : style.angle;
        // An alignment value other than 1 or 2 falls back to the left.
        shape.anchor = style.horizontalAlign == 1   ? TextAnchor::Middle
                       : style.horizontalAlign == 2 ? TextAnchor::End
                                                    : TextAnchor::Start;
        for (const KnownFont& font : KnownFonts) {
            if (font.number == style.font) {
                shape.fontName = font.name;
                shape.family = font.family;
            }
        }
        shape.record = static_cast<uint32_t>(offset_);
        // The index must be taken before the push below.
        drawing_.order.push_back({ShapeKind::Text, static_cast<uint32_t>(drawing_.texts.size())});
        drawing_.texts.push_back(std::move(shape));
    }

    Fill fill() const {
        if (state_.fillStyle == 0) return {};
        // Pattern styles are shown in their colour.
        return {true, state_.palette[state_.fillColour]};
    }

    Stroke stroke() const {
        Stroke stroke;
        // Either a style or a width of 0 returns the default stroke, the same one the markers are
        // given.
        if (state_.lineStyle == 0 || state_.lineWidth == 0) return stroke;
        stroke.visible = true;
        stroke.colour = state_.palette[state_.lineColour];
        stroke.width = state_.lineWidth * PointsPerUnit;
        // Unsigned, so styles 0 and 1 wrap to huge values; the test of the style below rules them
        // out. Styles 1 and those above 7 are drawn solid.
        const size_t dashed = state_.lineStyle - 2u;
        if (state_.lineStyle >= 2 && dashed < std::size(LineStyleDashes)) {
            const DashPattern& pattern = LineStyleDashes[dashed];
            // Dashes grow with the line but do not shrink below a point: style 3 gives 1 and 2
            // points on a half-point line, 2 and 4 on a two-point line.
            const double unit = std::max(stroke.width, 1.0);
            stroke.dashCount = pattern.count;
            for (uint8_t i = 0; i < pattern.count; ++i) stroke.dashes[i] = pattern.lengths[i] * unit;
        }
        return stroke;
    }

    // A point count, checked against what the record holds and the
    // drawing's limit before any point is stored.
    uint16_t pointCount(ByteSpan& data, size_t bytesEach) {
        const uint16_t count = need16(data);
        // A count is two bytes, so the product stays small.
        if (data.left() < count * bytesEach) {
            throw DrawingError(where() + " holds " + bytes(data.size()) + ", too few for its " +
                               wpgtool::withThousands(count) + " points");
        }
        reservePoints(count);
        return count;
    }

    // The total runs over the whole drawing, not a single record. A polymarker of 100 points is
    // charged 1300.
    void reservePoints(uint64_t count) {
        // An ellipse takes up to 13 points; a marker is an ellipse.
        points_ += count * (type_ == Polymarker ? 13 : 1);
        if (points_ > limits_.maxPoints) {
            throw DrawingError(where() + " takes the drawing past " + wpgtool::withThousands(limits_.maxPoints) +
                               " points");
        }
    }

    // This and the helpers below move `data` past what they read, so the order of calls is the
    // record's layout. Calls whose result is dropped are there to step over a field.
    uint8_t need8(ByteSpan& data) {
        uint8_t value;
        if (!data.readByte(value)) throw cut(data);
        return value;
    }
    uint16_t need16(ByteSpan& data) {
        uint16_t value;
        if (!data.readWord(value)) throw cut(data);
        return value;
    }
    int16_t needSigned(ByteSpan& data) {
        int16_t value;
        if (!data.readSigned(value)) throw cut(data);
        return value;
    }
    Point needPoint(ByteSpan& data) {
        // x comes before y in the file, so it is read in a statement of its own.
        const double x = needSigned(data);
        return {x, static_cast<double>(needSigned(data))};
    }
    void needSkip(ByteSpan& data, size_t count) {
        if (!data.skip(count)) throw cut(data);
    }

    // Returns the error rather than throwing it, so that the `throw` stands in the caller and ends
    // the branch there.
    DrawingError cut(const ByteSpan& data) const {
        return DrawingError(where() + " holds " + bytes(data.size()) + ", too few for its fields");
    }
    std::string where() const { return recordAt(wpgtool::recordTypeName(type_), offset_); }
    static std::string bytes(uint64_t count) {
        return wpgtool::withThousands(count) + (count == 1 ? " byte" : " bytes");
    }

    ByteSpan file_;
    const DrawingLimits& limits_;
    Drawing drawing_;
    State state_;
    // The identity until the start record sets it; readRecord refuses other records before that,
    // so no shape is placed with it unset.
    Transform toPage_;
    bool started_ = false;
    uint16_t pageHeight_ = 0;
    // Running totals for the whole drawing, held against maxPoints and maxImagePixels.
    uint64_t points_ = 0;
    uint64_t imagePixels_ = 0;
    size_t offset_ = 0;
    uint8_t type_ = 0;
};

}  // namespace

Drawing readWpg1Drawing(const uint8_t* data, size_t size, const DrawingLimits& limits) {
    // The reader lives only for this expression, so its reference to `limits` stays valid
    // throughout.
    return Reader(data, size, limits).read();
}

}  // namespace wpgdraw
