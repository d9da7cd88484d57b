// SPDX-License-Identifier: MIT
#include "wpg2_drawing.h"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

#include "byte_source.h"
#include "path_builder.h"
#include "records.h"
#include "text.h"
#include "wpg2_bitmaps.h"
#include "wpg2_format.h"

namespace wpgdraw {
namespace {

constexpr double Pi = 3.14159265358979323846;
// 4/3 tan(pi/8): a cubic's controls for a quarter of a circle, in radii.
constexpr double QuarterArcControl = 0.5522847498307936;

// The version 2 records a drawing is made of, beside the framing's own in
// wpg2_format.h.
enum RecordType : uint8_t {
    Layer = 0x06,
    PenStyleDefinition = 0x08,
    DpColorPalette = 0x0D,
    TextData = 0x0F,
    ChartData = 0x11,
    ObjectImage = 0x12,
    Polyline = wpg2::RecordPolyline,
    Polyspline = 0x16,
    Polycurve = 0x17,
    Rectangle = 0x18,
    Arc = 0x19,
    CompoundPolygon = wpg2::RecordCompoundPolygon,
    TextLine = wpg2::RecordTextLine,
    TextBlock = 0x1D,
    TextPath = wpg2::RecordTextPath,
    Chart = 0x1F,
    Group = 0x20,
    ObjectCapsule = 0x21,
    PenForeColor = 0x25,
    DpPenForeColor = 0x26,
    PenBackColor = 0x27,
    DpPenBackColor = 0x28,
    PenStyle = 0x29,
    PenPattern = 0x2A,
    PenSize = 0x2B,
    DpPenSize = 0x2C,
    LineCapRecord = 0x2D,
    LineJoinRecord = 0x2E,
    BrushGradient = 0x2F,
    DpBrushGradient = 0x30,
    BrushForeColor = 0x31,
    DpBrushForeColor = 0x32,
    BrushBackColor = 0x33,
    DpBrushBackColor = 0x34,
    BrushPattern = 0x35,
    LastKnownType = 0x3F,
};

// Matrix entries and angles are 16.16 fixed point.
constexpr double FixedOne = 65536.0;

// The pen styles a file starts with, as pairs of dash and gap in 1/218 of a
// pen style unit (3.6 points at a pen of a point); Pen_Style_Definition
// replaces them one by one.
constexpr double PenStyleUnit = 3.6 / 218.0;
constexpr size_t PenStyles = 64;
struct DashStyle {
    uint8_t count = 0;                   // on, off, ...; 0: solid
    std::array<double, MaxDashes> lengths{};
};
constexpr uint16_t DefaultPenDashes[16][MaxDashes] = {
    {291, 0},          {218, 73},          {145, 73},          {73, 73},
    {36, 36},          {18, 18},           {18, 55},           {18, 55, 18, 55, 18, 127},
    {164, 55, 18, 55}, {145, 36, 18, 36, 18, 36}, {91, 55, 91, 55, 18, 55}, {91, 36, 91, 36, 18, 36, 18, 36},
    {182, 73, 73, 73}, {182, 36, 55, 36, 55, 36}, {255, 73, 266, 73, 73, 73}, {273, 36, 273, 36, 55, 36, 55, 36},
};

// Text_Data holds the word processor's text: characters, one-byte codes,
// and functions of a fixed or a declared length, which carry no characters.
constexpr uint8_t Wp6SoftSpace = 0x80;
constexpr uint8_t Wp6HardSpace = 0x81;
constexpr uint8_t Wp6HardHyphen = 0x84;
constexpr uint8_t Wp6HardReturn = 0xCC;
constexpr uint8_t Wp6FirstVariable = 0xD0;
constexpr uint8_t Wp6FirstFixed = 0xF0;
constexpr uint8_t Wp6ExtendedCharacter = 0xF0;  // F0 character set F0
constexpr uint8_t Wp6AttributeOn = 0xF2;        // F2 attribute F2
constexpr uint8_t Wp6AttributeOff = 0xF3;
constexpr uint8_t Wp6Undo = 0xF1;               // F1 type word F1

// Type that stands when a file names no size: the model's default.
constexpr double LineSpacing = 1.2;

void appendLatin1(std::string& text, uint8_t byte) {
    if (byte < 0x80) {
        text.push_back(static_cast<char>(byte));
        return;
    }
    text.push_back(static_cast<char>(0xC0 | (byte >> 6)));
    text.push_back(static_cast<char>(0x80 | (byte & 0x3F)));
}

// The lines of a Text_Data record's text, in UTF-8.
std::vector<std::string> wp6Lines(const uint8_t* bytes, size_t size) {
    std::vector<std::string> lines(1);
    size_t i = 0;
    while (i < size) {
        const uint8_t code = bytes[i];
        if (code >= 0x20 && code < 0x7F) {
            lines.back().push_back(static_cast<char>(code));
            ++i;
        } else if (code == Wp6SoftSpace || code == Wp6HardSpace) {
            lines.back().push_back(' ');
            ++i;
        } else if (code == Wp6HardHyphen) {
            lines.back().push_back('-');
            ++i;
        } else if (code == Wp6HardReturn) {
            lines.emplace_back();
            ++i;
        } else if (code < Wp6FirstVariable) {
            ++i;  // other one-byte codes place nothing
        } else if (code < Wp6FirstFixed) {
            // Group byte, subgroup, the function's whole length (a word), ...
            if (size - i < 4) break;
            const size_t length = bytes[i + 2] | (bytes[i + 3] << 8);
            if (length < 4 || length > size - i) break;
            i += length;
        } else if (code == Wp6ExtendedCharacter) {
            if (size - i < 4) break;
            // Character set 0 is ASCII, 1 the multinational set of Latin-1's letters.
            const uint8_t character = bytes[i + 1];
            const uint8_t set = bytes[i + 2];
            if ((set == 0 && character >= 0x20 && character < 0x7F) || (set == 1 && character >= 0xA0)) {
                appendLatin1(lines.back(), character);
            }
            i += 4;
        } else if (code == Wp6AttributeOn || code == Wp6AttributeOff) {
            i += 3;
        } else if (code == Wp6Undo) {
            i += 5;
        } else {
            break;  // a function whose length is not known: the rest is not read
        }
    }
    while (!lines.empty() && lines.back().empty()) lines.pop_back();
    return lines;
}

// What an object characterization says of a shape.
struct Characterization {
    uint16_t flags = 0;
    Transform matrix;                    // in the file's units
    bool filled() const { return flags & wpg2::FlagFilled; }
    bool closed() const { return flags & wpg2::FlagClosed; }
    bool framed() const { return flags & wpg2::FlagFramed; }
    bool winding() const { return flags & wpg2::FlagWinding; }
};

// What the attribute records have set so far.
struct State {
    Colour penColour{0, 0, 0};
    Colour brushColour{0, 0, 0};
    double penWidth = 0;                 // points
    uint16_t penStyle = 0;
    LineCap cap = LineCap::Butt;
    LineJoin join = LineJoin::Miter;
};

// A record whose extension holds the records after it.
struct OpenGroup {
    uint32_t left = 0;                   // of its records not yet read
    uint8_t type = 0;
    // A compound polygon gathers its shapes' outlines into one path.
    bool gathering = false;
    Characterization compound;
    uint32_t firstSegment = 0;
    uint32_t firstPoint = 0;
};

// Where a Bitmap record puts the bitmap of the Bitmap_Data after it.
struct Placement {
    bool placed = false;
    Point topLeft;                       // of the box before it is turned
    double width = 0;
    double height = 0;
    double angle = 0;                    // degrees, counterclockwise about the box's centre
    bool mirrored = false;               // as ImageShape::mirrored
};

// Text_Line and Text_Block say where the Text_Data after them goes.
struct PendingText {
    bool waiting = false;
    Point origin;                        // on the page
    double angle = 0;
    TextAnchor anchor = TextAnchor::Start;
    uint32_t record = 0;
};

class Reader {
public:
    Reader(const uint8_t* data, size_t size, const DrawingLimits& limits)
        : bytes_(data), source_(data, size), limits_(limits) {
        drawing_.version = 2;
        for (size_t style = 0; style < std::size(DefaultPenDashes); ++style) {
            const uint16_t* lengths = DefaultPenDashes[style];
            DashStyle& dash = dashStyles_[style];
            while (dash.count < MaxDashes && lengths[dash.count] != 0) {
                dash.lengths[dash.count] = lengths[dash.count] * PenStyleUnit;
                ++dash.count;
            }
            if (dash.count % 2 != 0) dash.count = 0;  // a gap of nothing is a solid line
        }
    }

    Drawing read() {
        readHeader();
        wpg2::RecordReader records(source_, header_);
        groups_.reserve(limits_.maxNesting);
        for (wpg2::Record record; records.next(record);) {
            if (!readRecord(records, record)) break;
        }
        if (records.stop() == wpg2::WalkStop::CutHeader) {
            throw DrawingError("the file ends at offset " + wpgtool::withThousands(source_.size()) +
                               ", inside the header of the record at offset " +
                               wpgtool::withThousands(records.stopOffset()));
        }
        if (records.stop() == wpg2::WalkStop::OffsetLimit) {
            throw DrawingError("a record at offset " + wpgtool::withThousands(records.stopOffset()) +
                               " lies past the 4 GiB that WPG offsets reach");
        }
        if (!started_) throw DrawingError("a WPG version 2 file without a Start_WPG record");
        while (!groups_.empty()) closeGroup();
        return std::move(drawing_);
    }

private:
    void readHeader() {
        switch (wpg2::readFileHeader(source_, header_)) {
        case wpg2::HeaderFault::None: return;
        case wpg2::HeaderFault::Encrypted: throw DrawingError("an encrypted WPG version 2 file");
        case wpg2::HeaderFault::DataOffsetInHeader:
            throw DrawingError("a WPG version 2 file whose records would begin inside its header");
        default: throw DrawingError("not a WPG version 2 file");
        }
    }

    // One record; false after End_WPG.
    bool readRecord(wpg2::RecordReader& records, const wpg2::Record& record) {
        offset_ = record.offset;
        type_ = record.type;
        recordLength_ = record.length;
        ++drawing_.records;
        ++drawing_.recordCounts[type_];
        if (record.end() > source_.size()) {
            throw DrawingError(where() + " holds " + bytes(record.length) + " but the file ends after " +
                               bytes(records.presentLength(record)));
        }
        if (type_ == wpg2::RecordEndWpg) return false;
        if (!started_ && type_ != wpg2::RecordStartWpg) throw DrawingError(where() + " comes before Start_WPG");
        if (!groups_.empty()) --groups_.back().left;
        wpg2::BoundedReader data = records.data(record);
        dispatch(data);
        // A group holds the records its extension counts and everything
        // those hold in turn; it closes with the last of them.
        if (record.extension > 0) openGroup(record.extension);
        while (!groups_.empty() && groups_.back().left == 0) closeGroup();
        return true;
    }

    void dispatch(wpg2::BoundedReader& data) {
        if (type_ >= PenForeColor && type_ <= BrushPattern) {
            // Attributes inside a compound polygon or the page's own are not those of the shapes.
            if (gatheringGroup() || (!groups_.empty() && groups_.back().type == wpg2::RecordStartWpg)) return;
            return attribute(data);
        }
        switch (type_) {
        case wpg2::RecordStartWpg: return start(data);
        case wpg2::RecordColorPalette: return palette(data, 1);
        case DpColorPalette: return palette(data, 2);
        case Layer: return (void)need16(data);
        case PenStyleDefinition: return penStyleDefinition(data);
        case Polyline:
        case Polyspline: return polyline(data);
        case Polycurve: return polycurve(data);
        case Rectangle: return rectangle(data);
        case Arc: return arc(data);
        case CompoundPolygon: return compoundPolygon(data);
        case wpg2::RecordBitmap: return bitmapPlacement(data);
        case wpg2::RecordBitmapData: return bitmapData();
        case TextLine: return textLine(data);
        case TextBlock: return textBlock(data);
        case TextPath:
            pending_.waiting = false;
            return drawing_.leaveOut("text path (its text not drawn)", "text paths (their text not drawn)");
        case TextData: return textData(data);
        case Group:
        case ObjectCapsule: characterization(data); return;
        case ObjectImage: return drawing_.leaveOut("embedded picture of another format", "embedded pictures of other formats");
        case Chart:
        case ChartData: return drawing_.leaveOut("chart record", "chart records");
        default:
            if (type_ > LastKnownType || wpg2::recordTypeName(type_) == "unknown") {
                drawing_.leaveOut("record of an unknown type", "records of unknown types");
            }
            return;  // settings, comments, guides and textures draw nothing of their own
        }
    }

    void openGroup(uint32_t extension) {
        if (groups_.size() >= limits_.maxNesting) {
            throw DrawingError(where() + " nests groups more than " + std::to_string(limits_.maxNesting) + " deep");
        }
        OpenGroup group;
        group.left = extension;
        group.type = type_;
        // A compound polygon inside another adds its outlines to the outer one's path.
        if (type_ == CompoundPolygon && !gatheringGroup()) {
            group.gathering = true;
            group.compound = compound_;
            group.firstSegment = static_cast<uint32_t>(drawing_.segments.size());
            group.firstPoint = static_cast<uint32_t>(drawing_.points.size());
        }
        groups_.push_back(group);
    }

    // A compound polygon's outlines, gathered since it opened, become one shape.
    void closeGroup() {
        const OpenGroup group = groups_.back();
        groups_.pop_back();
        if (!group.gathering) return;
        if (drawing_.segments.size() == group.firstSegment) return;
        if (group.compound.closed()) {
            reservePoints(0);
            drawing_.segments.push_back(Segment::Close);
        }
        PathShape shape;
        shape.firstSegment = group.firstSegment;
        shape.segmentCount = static_cast<uint32_t>(drawing_.segments.size()) - group.firstSegment;
        shape.firstPoint = group.firstPoint;
        shape.fill = fillOf(group.compound);
        shape.stroke = strokeOf(group.compound);
        drawing_.order.push_back({ShapeKind::Path, static_cast<uint32_t>(drawing_.paths.size())});
        drawing_.paths.push_back(shape);
    }

    // The compound polygon whose path the shapes read now join, if any.
    const OpenGroup* gatheringGroup() const {
        for (const OpenGroup& group : groups_) {
            if (group.gathering) return &group;
        }
        return nullptr;
    }

    // Units across and down, precision, the viewport and the image's box.
    void start(wpg2::BoundedReader& data) {
        if (started_) throw DrawingError(where() + " is a second Start_WPG record");
        const uint16_t across = need16(data);
        const uint16_t down = need16(data);
        precision_ = need8(data);
        if (precision_ != wpg2::PrecisionInteger16 && precision_ != wpg2::PrecisionFixed32) {
            throw DrawingError(where() + " gives a precision of " + std::to_string(precision_) +
                               ": 0 (16-bit integers) and 1 (32-bit fixed point) are read");
        }
        // A unit of nothing would put the drawing nowhere: such files are read in 1/1200 inch.
        const double unitsAcross = across ? across : 1200;
        const double unitsDown = down ? down : 1200;
        for (int i = 0; i < 4; ++i) coordinate(data);  // viewport
        const double x1 = coordinate(data), y1 = coordinate(data);
        const double x2 = coordinate(data), y2 = coordinate(data);
        const double width = std::fabs(x2 - x1);
        const double height = std::fabs(y2 - y1);
        drawing_.width = width * PointsPerInch / unitsAcross;
        drawing_.height = height * PointsPerInch / unitsDown;
        pointsPerUnit_ = PointsPerInch / unitsAcross;
        // y up in the file, down on the page, from the image box's corner.
        toPage_.a = PointsPerInch / unitsAcross;
        toPage_.d = -PointsPerInch / unitsDown;
        toPage_.e = -std::min(x1, x2) * toPage_.a;
        toPage_.f = (std::min(y1, y2) + height) * PointsPerInch / unitsDown;
        started_ = true;
    }

    // First index and count, then each entry's red, green, blue and
    // transparency, in bytes or, in the DP form, words.
    void palette(wpg2::BoundedReader& data, uint32_t bytesEach) {
        need16(data);
        const uint16_t count = need16(data);
        if (data.remaining() < uint64_t{count} * 4 * bytesEach) {
            throw DrawingError(where() + " names " + wpgtool::withThousands(count) + " colours in " +
                               bytes(recordLength_));
        }
        // Colours of bitmaps, which the drawing does not draw yet.
        needSkip(data, uint64_t{count} * 4 * bytesEach);
    }

    // A style number and pairs of dash and gap in the precision's positions.
    void penStyleDefinition(wpg2::BoundedReader& data) {
        const uint16_t style = need16(data);
        const uint16_t pairs = need16(data);
        DashStyle dash;
        for (uint16_t i = 0; i < pairs; ++i) {
            const double on = unsignedLength(data);
            const double off = unsignedLength(data);
            if (dash.count + 2u <= MaxDashes) {
                dash.lengths[dash.count++] = on * PenStyleUnit;
                dash.lengths[dash.count++] = off * PenStyleUnit;
            }
        }
        bool gaps = false;
        for (uint8_t i = 1; i < dash.count; i += 2) gaps = gaps || dash.lengths[i] > 0;
        if (!gaps) dash.count = 0;
        if (style < PenStyles) dashStyles_[style] = dash;
    }

    void attribute(wpg2::BoundedReader& data) {
        switch (type_) {
        case PenForeColor: state_.penColour = colour(data, false); return;
        case DpPenForeColor: state_.penColour = colour(data, true); return;
        case PenBackColor: colour(data, false); return;  // patterned pens are drawn in the fore colour
        case DpPenBackColor: colour(data, true); return;
        case PenStyle: state_.penStyle = need16(data); return;
        case PenPattern: return;
        case PenSize: state_.penWidth = length(need16(data)); return;
        case DpPenSize: state_.penWidth = length(need32(data)) / 256.0; return;
        case LineCapRecord: {
            const uint8_t cap = need8(data);
            state_.cap = cap == 1 ? LineCap::Round : cap == 2 ? LineCap::Square : LineCap::Butt;
            return;
        }
        case LineJoinRecord: {
            const uint8_t join = need8(data);
            state_.join = join == 1 ? LineJoin::Round : join == 2 ? LineJoin::Bevel : LineJoin::Miter;
            return;
        }
        case BrushGradient:
        case DpBrushGradient: return;  // the angle and centre of a gradient, drawn in one colour
        case BrushForeColor: return brushForeColour(data, false);
        case DpBrushForeColor: return brushForeColour(data, true);
        case BrushBackColor:
        case DpBrushBackColor: return;  // patterns are drawn in the fore colour
        case BrushPattern: need16(data); return;
        default: return;
        }
    }

    // A gradient type, then one colour, or a count of colours and the
    // positions between them; a gradient is drawn in its first colour.
    void brushForeColour(wpg2::BoundedReader& data, bool wide) {
        const uint8_t gradient = need8(data);
        if (gradient == 0) {
            state_.brushColour = colour(data, wide);
            return;
        }
        const uint16_t count = need16(data);
        if (count == 0) return;
        state_.brushColour = colour(data, wide);
        drawing_.leaveOut("gradient (filled in its first colour)", "gradients (filled in their first colours)");
    }

    // Red, green, blue and transparency: bytes, or in a DP record of a fixed
    // point file words, of which the high byte counts.
    Colour colour(wpg2::BoundedReader& data, bool wide) {
        uint8_t channel[4];
        for (uint8_t& c : channel) c = wide && precision_ == wpg2::PrecisionFixed32 ? need16(data) >> 8 : need8(data);
        return {channel[0], channel[1], channel[2]};
    }

    // The flags, then the fields they name in the order the format keeps:
    // edit lock, object id, rotation, the scale and skew of the matrix, its
    // translation and taper.
    Characterization characterization(wpg2::BoundedReader& data) {
        Characterization ch;
        ch.flags = need16(data);
        if (ch.flags & wpg2::FlagEditLock) need32(data);
        if (ch.flags & wpg2::FlagObjectId) {
            if (need16(data) & wpg2::LongObjectIdFlag) need16(data);
        }
        const bool rotate = ch.flags & wpg2::FlagRotate;
        if (rotate) need32(data);  // the angle, which the matrix holds too
        if (rotate || (ch.flags & wpg2::FlagScale)) {
            ch.matrix.a = needSigned32(data) / FixedOne;
            ch.matrix.d = needSigned32(data) / FixedOne;
        }
        if (rotate || (ch.flags & wpg2::FlagSkew)) {
            ch.matrix.c = needSigned32(data) / FixedOne;
            ch.matrix.b = needSigned32(data) / FixedOne;
        }
        if (ch.flags & wpg2::FlagTranslate) {
            const double xFraction = need16(data) / FixedOne;
            ch.matrix.e = needSigned32(data) + xFraction;
            const double yFraction = need16(data) / FixedOne;
            ch.matrix.f = needSigned32(data) + yFraction;
        }
        if (ch.flags & wpg2::FlagTaper) {
            needSigned32(data);
            needSigned32(data);
            drawing_.leaveOut("taper (drawn untapered)", "tapers (drawn untapered)");
        }
        return ch;
    }

    // From a shape's own units to the page, through its compound polygon's
    // matrix when it is inside one.
    Transform shapeTransform(const Characterization& ch) const {
        const OpenGroup* compound = gatheringGroup();
        const Transform inFile = compound ? compound->compound.matrix.after(ch.matrix) : ch.matrix;
        return toPage_.after(inFile);
    }

    Fill fillOf(const Characterization& ch) const {
        if (!ch.filled()) return {};
        return {true, state_.brushColour, !ch.winding()};
    }

    Stroke strokeOf(const Characterization& ch) const {
        Stroke stroke;
        if (!ch.framed() || state_.penWidth <= 0) return stroke;
        stroke.visible = true;
        stroke.colour = state_.penColour;
        stroke.width = state_.penWidth;
        stroke.cap = state_.cap;
        stroke.join = state_.join;
        if (state_.penStyle < PenStyles) {
            const DashStyle& dash = dashStyles_[state_.penStyle];
            const double unit = std::max(stroke.width, 1.0);
            stroke.dashCount = dash.count;
            for (uint8_t i = 0; i < dash.count; ++i) stroke.dashes[i] = dash.lengths[i] * unit;
        }
        return stroke;
    }

    // A shape's path: inside a compound polygon it joins the polygon's path,
    // otherwise it is a shape of its own.
    void finishShape(PathBuilder& path, const Characterization& ch) {
        if (gatheringGroup()) return;  // the compound polygon's path takes the segments
        path.finish(fillOf(ch), strokeOf(ch));
    }

    void polyline(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        const uint16_t count = pointCount(data, 1);
        if (count == 0) return;
        PathBuilder path(drawing_, shapeTransform(ch));
        path.moveTo(point(data));
        for (uint16_t i = 1; i < count; ++i) path.lineTo(point(data));
        if (!gatheringGroup() && count > 2 && (ch.closed() || ch.filled())) path.close();
        finishShape(path, ch);
    }

    // Each vertex with the control point before it and the one after it.
    void polycurve(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        const uint16_t count = pointCount(data, 3);
        if (count == 0) return;
        PathBuilder path(drawing_, shapeTransform(ch));
        Point after;
        for (uint16_t i = 0; i < count; ++i) {
            const Point before = point(data);
            const Point vertex = point(data);
            const Point next = point(data);
            if (i == 0) {
                path.moveTo(vertex);
            } else {
                path.cubicTo(after, before, vertex);
            }
            after = next;
        }
        if (ch.closed()) path.close();
        finishShape(path, ch);
    }

    // Two corners and the radii of the corners' rounding.
    void rectangle(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        const Point a = point(data);
        const Point b = point(data);
        const double rx = std::fabs(coordinate(data));
        const double ry = std::fabs(coordinate(data));
        reservePoints(17);
        const double left = std::min(a.x, b.x), right = std::max(a.x, b.x);
        const double bottom = std::min(a.y, b.y), top = std::max(a.y, b.y);
        const double cornerX = std::min(rx, (right - left) / 2);
        const double cornerY = std::min(ry, (top - bottom) / 2);
        PathBuilder path(drawing_, shapeTransform(ch));
        if (cornerX <= 0 || cornerY <= 0) {
            path.moveTo({left, bottom});
            path.lineTo({right, bottom});
            path.lineTo({right, top});
            path.lineTo({left, top});
        } else {
            // Counterclockwise from the bottom edge, a quarter ellipse (one
            // cubic, its controls k of the radii along the tangents) at each corner.
            const double kx = QuarterArcControl * cornerX, ky = QuarterArcControl * cornerY;
            path.moveTo({left + cornerX, bottom});
            path.lineTo({right - cornerX, bottom});
            path.cubicTo({right - cornerX + kx, bottom}, {right, bottom + cornerY - ky}, {right, bottom + cornerY});
            path.lineTo({right, top - cornerY});
            path.cubicTo({right, top - cornerY + ky}, {right - cornerX + kx, top}, {right - cornerX, top});
            path.lineTo({left + cornerX, top});
            path.cubicTo({left + cornerX - kx, top}, {left, top - cornerY + ky}, {left, top - cornerY});
            path.lineTo({left, bottom + cornerY});
            path.cubicTo({left, bottom + cornerY - ky}, {left + cornerX - kx, bottom}, {left + cornerX, bottom});
        }
        path.close();
        finishShape(path, ch);
    }

    // The centre, the radii, and the arc's first and last points from the
    // centre; counterclockwise from the first to the last, the whole ellipse
    // when they are the same. A closed arc is closed through the centre.
    void arc(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        const Point centre = point(data);
        const Point radii = point(data);
        const Point first = point(data);
        const Point last = point(data);
        reservePoints(17);
        const double rx = std::fabs(radii.x), ry = std::fabs(radii.y);
        const bool full = first.x == last.x && first.y == last.y;
        const auto angleOf = [rx, ry](Point p) {
            return std::atan2(ry > 0 ? p.y / ry : p.y, rx > 0 ? p.x / rx : p.x) * 180.0 / Pi;
        };
        const ArcClosure closure = ch.closed() ? ArcClosure::Pie : ArcClosure::Open;
        PathBuilder path(drawing_, shapeTransform(ch));
        path.ellipse(centre, rx, ry, 0, angleOf(first), angleOf(last), full, full ? ArcClosure::Open : closure);
        if (gatheringGroup()) return;
        path.finish(full || ch.closed() || ch.filled() ? fillOf(ch) : Fill{}, strokeOf(ch));
    }

    // A Bitmap record: the box in the file's units that the bitmap after it
    // fills, through its characterization's matrix; a matrix that turns the
    // box turns the bitmap with it, and one that mirrors it (a negative
    // scale across or down) mirrors the bitmap: its first column and row
    // stay at the box's corner that was its left and top.
    void bitmapPlacement(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        const Point a = point(data);
        const Point b = point(data);
        const Transform toPage = shapeTransform(ch);
        const double left = std::min(a.x, b.x), right = std::max(a.x, b.x);
        const double bottom = std::min(a.y, b.y), top = std::max(a.y, b.y);
        const Point topLeft = toPage.apply({left, top});
        const Point topRight = toPage.apply({right, top});
        const Point bottomLeft = toPage.apply({left, bottom});
        const Point across = {topRight.x - topLeft.x, topRight.y - topLeft.y};
        const Point down = {bottomLeft.x - topLeft.x, bottomLeft.y - topLeft.y};
        placement_.placed = true;
        placement_.width = std::hypot(across.x, across.y);
        placement_.height = std::hypot(down.x, down.y);
        // On the page, whose y points down, a box that keeps its sides' order
        // has "down" a quarter turn clockwise of "across"; a mirrored one has
        // it counterclockwise, and its image turns by the angle of its top
        // edge from right to left once its columns are reversed.
        placement_.mirrored = across.x * down.y - across.y * down.x < 0;
        const double angle = placement_.mirrored ? std::atan2(across.y, -across.x) : std::atan2(-across.y, across.x);
        placement_.angle = angle * 180.0 / Pi;
        const Point centre = {(topRight.x + bottomLeft.x) / 2, (topRight.y + bottomLeft.y) / 2};
        placement_.topLeft = {centre.x - placement_.width / 2, centre.y - placement_.height / 2};
    }

    // A Bitmap_Data record: the next bitmap's pixels, decoded with the
    // others the first time one is met, in the box the Bitmap record before
    // it gave, or else at its resolution from the page's top left.
    void bitmapData() {
        if (!bitmapsDecoded_) {
            bitmaps_ = decodeWpg2Bitmaps(bytes_, source_.size(), limits_.maxImagePixels);
            bitmapsDecoded_ = true;
        }
        const Placement placement = placement_;
        placement_ = Placement{};
        if (nextBitmap_ >= bitmaps_.size()) return;
        Wpg2Bitmap& bitmap = bitmaps_[nextBitmap_++];
        switch (bitmap.outcome) {
        case Wpg2BitmapOutcome::Undecodable:
            return drawing_.leaveOut("bitmap of an unknown depth or compression",
                                     "bitmaps of unknown depths or compressions");
        case Wpg2BitmapOutcome::OverLimit:
            return bitmapOverLimit(drawing_, limits_, where());
        case Wpg2BitmapOutcome::CutShort:
            drawing_.leaveOut("bitmap cut short (its missing rows blank)", "bitmaps cut short (their missing rows blank)");
            break;
        case Wpg2BitmapOutcome::Decoded: break;
        }
        ImageShape image = std::move(bitmap.image);
        if (placement.placed) {
            image.topLeft = placement.topLeft;
            image.width = placement.width;
            image.height = placement.height;
            image.angle = placement.angle;
            image.mirrored = placement.mirrored;
        } else {
            image.width = image.columns * PointsPerInch / (bitmap.xResolution ? bitmap.xResolution : DefaultBitmapDpi);
            image.height = image.rows * PointsPerInch / (bitmap.yResolution ? bitmap.yResolution : DefaultBitmapDpi);
        }
        drawing_.order.push_back({ShapeKind::Image, static_cast<uint32_t>(drawing_.images.size())});
        drawing_.images.push_back(std::move(image));
    }

    void compoundPolygon(wpg2::BoundedReader& data) { compound_ = characterization(data); }

    // The text flags, the reference point, the alignments and the baseline's angle.
    void textLine(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        need16(data);
        const Point at = point(data);
        const uint8_t horizontal = need8(data);
        need8(data);  // vertical alignment: the text stands on its baseline
        const double angle = needSigned32(data) / FixedOne;
        pending_.waiting = true;
        pending_.origin = shapeTransform(ch).apply(at);
        pending_.angle = angle;
        pending_.anchor = horizontal == 1 ? TextAnchor::Middle : horizontal == 2 ? TextAnchor::End : TextAnchor::Start;
        pending_.record = static_cast<uint32_t>(offset_);
    }

    // A box; its text starts at the top left, the first baseline a line down.
    void textBlock(wpg2::BoundedReader& data) {
        const Characterization ch = characterization(data);
        const Transform toPage = shapeTransform(ch);
        const Point a = toPage.apply(point(data));
        const Point b = toPage.apply(point(data));
        pending_.waiting = true;
        pending_.origin = {std::min(a.x, b.x), std::min(a.y, b.y) + TextShape{}.size};
        pending_.angle = 0;
        pending_.anchor = TextAnchor::Start;
        pending_.record = static_cast<uint32_t>(offset_);
    }

    void textData(wpg2::BoundedReader& data) {
        if (!pending_.waiting) return;
        pending_.waiting = false;
        const uint64_t size = data.remaining();
        textBytes_.resize(size);
        if (!data.read(textBytes_.data(), size)) throw cut(data);
        const std::vector<std::string> lines = wp6Lines(textBytes_.data(), size);
        const double lead = TextShape{}.size * LineSpacing;
        const double turn = pending_.angle * Pi / 180.0;
        for (size_t n = 0; n < lines.size(); ++n) {
            if (lines[n].empty()) continue;
            TextShape shape;
            shape.text = lines[n];
            // Each line a line further down the baseline's perpendicular.
            shape.origin = {pending_.origin.x + n * lead * std::sin(turn), pending_.origin.y + n * lead * std::cos(turn)};
            shape.colour = state_.penColour;
            shape.angle = pending_.angle;
            shape.anchor = pending_.anchor;
            shape.record = pending_.record;
            drawing_.order.push_back({ShapeKind::Text, static_cast<uint32_t>(drawing_.texts.size())});
            drawing_.texts.push_back(std::move(shape));
        }
    }

    // A point count, checked against what the record holds and the
    // drawing's limit before any point is stored; `pointsEach` a vertex.
    uint16_t pointCount(wpg2::BoundedReader& data, uint32_t pointsEach) {
        const uint16_t count = need16(data);
        const uint64_t needed = uint64_t{count} * pointsEach * 2 * coordinateBytes();
        if (data.remaining() < needed) {
            throw DrawingError(where() + " holds " + bytes(recordLength_) + ", too few for its " +
                               wpgtool::withThousands(count) + " points");
        }
        reservePoints(uint64_t{count} * pointsEach);
        return count;
    }

    void reservePoints(uint64_t count) {
        points_ += count + 1;  // and a closing segment
        if (points_ > limits_.maxPoints) {
            throw DrawingError(where() + " takes the drawing past " + wpgtool::withThousands(limits_.maxPoints) +
                               " points");
        }
    }

    uint32_t coordinateBytes() const { return precision_ == wpg2::PrecisionFixed32 ? 4 : 2; }

    // A position in the file's units: a 16-bit integer, or 16.16 fixed point.
    double coordinate(wpg2::BoundedReader& data) {
        if (precision_ == wpg2::PrecisionFixed32) return needSigned32(data) / FixedOne;
        int16_t value;
        if (!data.s16(value)) throw cut(data);
        return value;
    }
    Point point(wpg2::BoundedReader& data) {
        const double x = coordinate(data);
        return {x, coordinate(data)};
    }
    // A size in the precision's form, never negative.
    double unsignedLength(wpg2::BoundedReader& data) {
        return precision_ == wpg2::PrecisionFixed32 ? need32(data) / FixedOne : need16(data);
    }
    // A pen's width in the file's units, to points, by the precision.
    double length(uint32_t raw) const {
        const double units = precision_ == wpg2::PrecisionFixed32 ? raw / FixedOne : raw;
        return units * pointsPerUnit_;
    }

    uint8_t need8(wpg2::BoundedReader& data) {
        uint8_t value;
        if (!data.u8(value)) throw cut(data);
        return value;
    }
    uint16_t need16(wpg2::BoundedReader& data) {
        uint16_t value;
        if (!data.u16(value)) throw cut(data);
        return value;
    }
    uint32_t need32(wpg2::BoundedReader& data) {
        uint32_t value;
        if (!data.u32(value)) throw cut(data);
        return value;
    }
    int32_t needSigned32(wpg2::BoundedReader& data) {
        int32_t value;
        if (!data.s32(value)) throw cut(data);
        return value;
    }
    void needSkip(wpg2::BoundedReader& data, uint64_t count) {
        if (!data.skip(count)) throw cut(data);
    }

    DrawingError cut(const wpg2::BoundedReader&) const {
        return DrawingError(where() + " holds " + bytes(recordLength_) + ", too few for its fields");
    }
    std::string where() const { return recordAt(wpg2::recordTypeName(type_), offset_); }
    static std::string bytes(uint64_t count) {
        return wpgtool::withThousands(count) + (count == 1 ? " byte" : " bytes");
    }

    const uint8_t* bytes_;
    wpg2::MemorySource source_;
    const DrawingLimits& limits_;
    wpg2::FileHeader header_;
    Drawing drawing_;
    State state_;
    std::array<DashStyle, PenStyles> dashStyles_{};
    Transform toPage_;
    double pointsPerUnit_ = PointsPerInch / 1200.0;
    uint8_t precision_ = wpg2::PrecisionInteger16;
    bool started_ = false;
    std::vector<OpenGroup> groups_;
    Characterization compound_;          // of the last Compound_Polygon record
    PendingText pending_;
    Placement placement_;                // of the last Bitmap record, until its bitmap takes it
    std::vector<Wpg2Bitmap> bitmaps_;    // every bitmap's pixels, once the first is met
    bool bitmapsDecoded_ = false;
    size_t nextBitmap_ = 0;
    std::vector<uint8_t> textBytes_;     // one Text_Data record's, reused
    uint64_t points_ = 0;
    uint64_t offset_ = 0;
    uint32_t recordLength_ = 0;
    uint8_t type_ = 0;
};

}  // namespace

Drawing readWpg2Drawing(const uint8_t* data, size_t size, const DrawingLimits& limits) {
    return Reader(data, size, limits).read();
}

bool isWpg2Header(const uint8_t* data, size_t size) {
    return size >= wpg::FileHeaderSize && wpg::beginsWithFileIdentifier(data, size) &&
           data[wpg::MajorVersionOffset] == wpg2::MajorVersion;
}

}  // namespace wpgdraw
