// SPDX-License-Identifier: MIT
// The version 2 reader on drawings made record by record.
#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstdlib>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

#include "cairo_render.h"
#include "drawing_file.h"
#include "drawing_svg.h"
#include "wpg2_builder.h"

namespace {

using wpgdraw::Drawing;
using wpgtest::Bytes;
using wpgtest::Closed;
using wpgtest::Filled;
using wpgtest::Framed;
using wpgtest::shapesOf;
using wpgtest::Wpg2Builder;

// A page of 2 x 1 inches in 1/1200 inch: a unit is 0.06 points and y = 1200
// is the top of the page. A black pen of 1.2 points: a fixed point file's
// pen sizes are 16.16, and the DP pen size's 1/256 of that.
Wpg2Builder page(uint8_t precision = 0) {
    Wpg2Builder file(2400, 1200, precision);
    // The builder's methods return a reference to the builder itself, here a local, so the return
    // by value is needed to copy it out before the local ends.
    if (precision == 0) return file.penSize(20);
    Bytes size;
    // 20 units in 16.16 are 20 << 16; the other 8 bits of the shift undo the division by 256. The
    // pen is then 1.2 points wide at both precisions, and one expected string can serve both.
    wpgtest::putLong(size, 20u << 24);
    return file.record(0x2C, size);
}

Drawing read(const Bytes& bytes) { return wpgdraw::readDrawing(bytes.data(), bytes.size()); }
// bytes() puts the end record on a copy of the file, so reading a builder does not close it to
// further records.
Drawing read(const Wpg2Builder& file) { return read(file.bytes()); }

// The message of the refusal, or an empty string when the file was read. Since the expected
// reasons are never empty, a file wrongly accepted shows up as a mismatch. An exception of another
// type is not caught and fails the test.
std::string readError(const Bytes& bytes) {
    try {
        read(bytes);
    } catch (const wpgdraw::DrawingError& error) {
        return error.what();
    }
    return "";
}

TEST(Wpg2Drawing, PageIsTheImageBoxInTheStartRecordsUnits) {
    // 2400 x 1200 units at 1200 to the inch are 2 x 1 inches, and at 72 points to the inch the
    // view box is 144 x 72.
    const std::string svg = wpgtest::svgOf(read(page()));
    EXPECT_NE(svg.find(R"(width="2in" height="1in" viewBox="0 0 144 72")"), std::string::npos) << svg;
}

struct ShapeCase {
    const char* name;
    // Held by value: a chain such as page().polyline(...) yields a reference into a temporary,
    // which would dangle once the table is built.
    Wpg2Builder file;
    const char* svg;
};

const char* const Pen = R"(stroke="#000000" stroke-width="1.2")";

TEST(Wpg2Drawing, EveryShapeRecordAtBothPrecisions) {
    for (uint8_t precision : {0, 1}) {
        // The table is built anew for each precision, as a builder takes its precision in the
        // constructor. Expected points are x * 0.06 and 72 - y * 0.06, so (100, 200) becomes (6,
        // 60). The whole ellipse has its centre at (36, 36) and radii of 6 and 3; its first and
        // last points are the same, which means a full turn and not an empty arc. Its control
        // points lie 0.5523 of a radius along: 36 + 3.31 = 39.31 and 36 - 1.66 = 34.34.
        const ShapeCase cases[] = {
            {"open polyline", page(precision).polyline(Framed, {{0, 0}, {100, 200}, {300, 0}}),
             "<path d=\"M0 72L6 60L18 72\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n"},
            {"filled polyline, closed, even-odd",
             page(precision).brushColour(0xFF, 0, 0).polyline(Filled, {{0, 0}, {100, 200}, {300, 0}}),
             "<path d=\"M0 72L6 60L18 72Z\" fill=\"#ff0000\" fill-rule=\"evenodd\"/>\n"},
            {"polyspline as its points", page(precision).polyline(Framed, {{0, 0}, {100, 200}}, {}, 0x16),
             "<path d=\"M0 72L6 60\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n"},
            {"polycurve", page(precision).polycurve(Framed, {{0, 0}, {0, 0}, {100, 0}, {200, 100}, {300, 100}, {0, 0}}),
             "<path d=\"M0 72C6 72 12 66 18 66\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n"},
            {"rectangle from any two corners", page(precision).rectangle(Framed, 300, 200, 100, 0),
             "<path d=\"M6 72L18 72L18 60L6 60Z\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n"},
            {"whole ellipse", page(precision).arc(Framed, 600, 600, 100, 50, 100, 0, 100, 0),
             "<path d=\"M42 36C42 34.34 39.31 33 36 33C32.69 33 30 34.34 30 36C30 37.66 32.69 39 36 39C39.31 39 42 "
             "37.66 42 36Z\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n"},
            {"arc counterclockwise from its first point",
             page(precision).arc(Framed, 600, 600, 100, 100, 100, 0, 0, 100),
             "<path d=\"M42 36C42 32.69 39.31 30 36 30\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n"},
            {"closed arc through its centre", page(precision).arc(Closed, 600, 600, 100, 100, 100, 0, 0, 100),
             "<path d=\"M36 36L42 36C42 32.69 39.31 30 36 30Z\" fill=\"none\"/>\n"},
        };
        for (const ShapeCase& c : cases) {
            // The precision is a uint8_t, which a stream would print as a character, hence the
            // conversion to int.
            EXPECT_EQ(shapesOf(read(c.file)), c.svg) << c.name << " at precision " << int{precision};
        }
    }
}

TEST(Wpg2Drawing, RoundedRectangleCornersAreQuarterEllipses) {
    // 1000 x 500 units are 60 x 30 points and the radii 6 x 3, so the straight bottom edge runs
    // from x = 6 to 54. With flags of 0 the shape is neither stroked nor filled, but its path is
    // still written.
    const std::string svg = shapesOf(read(page().rectangle(0, 0, 0, 1000, 500, 100, 50)));
    EXPECT_EQ(svg, "<path d=\"M6 72L54 72C57.31 72 60 70.66 60 69L60 45C60 43.34 57.31 42 54 42L6 42C2.69 42 0 43.34 "
                   "0 45L0 69C0 70.66 2.69 72 6 72Z\" fill=\"none\"/>\n");
}

TEST(Wpg2Drawing, PenAndBrushRecordsStyleTheShapesAfterThem) {
    Wpg2Builder file = page();
    // The pen of 40 units is 40 * 0.06 = 2.4 points wide and replaces the one page() set. These
    // records draw nothing; they change the state that the next shape takes.
    file.penColour(0x12, 0x34, 0x56).penSize(40).lineCap(1).lineJoin(2).penStyle(3).brushColour(0, 0x80, 0);
    file.polyline(Framed | Filled | Closed | wpgtest::Winding, {{0, 0}, {100, 0}, {0, 100}});
    // The pen set above still holds, but without Framed the rectangle gets no stroke. Without
    // Winding its fill rule is even-odd, where the first shape, which has the flag, carries no
    // fill-rule attribute.
    file.brushGradient({1, 2, 3}, {4, 5, 6}).rectangle(Filled, 0, 0, 10, 10);
    const Drawing drawing = read(file);
    EXPECT_EQ(shapesOf(drawing),
              "<path d=\"M0 72L6 72L0 66Z\" fill=\"#008000\" stroke=\"#123456\" stroke-width=\"2.4\" "
              "stroke-dasharray=\"2.8932 2.8932\" stroke-linecap=\"round\" stroke-linejoin=\"bevel\"/>\n"
              "<path d=\"M0 72L0.6 72L0.6 71.4L0 71.4Z\" fill=\"#010203\" fill-rule=\"evenodd\"/>\n");
    // A gradient is not lost silently: the shape is filled with its first colour, {1, 2, 3}, and
    // the summary counts the approximation.
    EXPECT_EQ(wpgdraw::leftOutSummary(drawing), "1 gradient (filled in its first colour)");
}

TEST(Wpg2Drawing, PenStyleDefinitionReplacesAStyle) {
    Wpg2Builder file = page();
    // The definition comes before the penStyle that selects it. Its pair of 218 on and 109 off
    // keeps its proportion of two to one in the expected dashes, 4.32 and 2.16.
    file.penStyleDefinition(3, {{218, 109}}).penStyle(3).polyline(Framed, {{0, 0}, {100, 0}});
    EXPECT_NE(shapesOf(read(file)).find("stroke-dasharray=\"4.32 2.16\""), std::string::npos);
}

TEST(Wpg2Drawing, CompoundPolygonIsOnePathOfItsShapesInItsStyle) {
    Wpg2Builder file = page();
    // The count is of records, not of shapes: the brush colour, the polyline and the rectangle
    // below make up the three. Leaving out the brush record without lowering the count would draw
    // the last polyline into the compound.
    file.brushColour(0, 0, 0xFF).compound(Filled | Closed, 3);
    file.brushColour(0xFF, 0, 0);  // inside the compound: not the compound's colour
    // Framed here and Filled on the rectangle have no effect on the result: the joined path has
    // the compound's blue fill and no stroke.
    file.polyline(Framed, {{0, 0}, {100, 0}, {100, 100}});
    file.rectangle(Filled, 20, 20, 40, 40);
    file.polyline(Framed, {{0, 0}, {100, 0}});  // after it: a shape of its own
    EXPECT_EQ(shapesOf(read(file)),
              "<path d=\"M0 72L6 72L6 66M1.2 70.8L2.4 70.8L2.4 69.6L1.2 69.6ZZ\" fill=\"#0000ff\" "
              "fill-rule=\"evenodd\"/>\n"
              "<path d=\"M0 72L6 72\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.2\"/>\n");
}

TEST(Wpg2Drawing, CharacterizationMatrixPlacesTheShape) {
    Wpg2Builder file = page();
    // The scale comes first, then the offset: (100, 0) goes to (200, 0) and on to (1200, 500),
    // which is (72, 42) on the page. Moving first would give (2200, 1500), off the page. The pen
    // keeps its 1.2 points, unscaled.
    file.polyline(Framed | wpgtest::Scaled | wpgtest::Translated, {{0, 0}, {100, 0}},
                  wpgtest::scaleAndTranslate(2, 3, 1000, 500));
    EXPECT_EQ(shapesOf(read(file)), std::string("<path d=\"M60 42L72 42\" fill=\"none\" ") + Pen + "/>\n");
}

TEST(Wpg2Drawing, GroupsAndLayersDrawTheirShapesInOrder) {
    Wpg2Builder file = page();
    // The outer group's two records are the first polyline and the inner group, whose one record
    // is the second polyline. The polyline on the next line therefore stands outside both groups.
    file.layer(1).group(2).polyline(Framed, {{0, 0}, {100, 0}}).group(1).polyline(Framed, {{0, 0}, {0, 100}});
    file.polyline(Framed, {{100, 0}, {100, 100}});
    const Drawing drawing = read(file);
    EXPECT_EQ(drawing.paths.size(), 3u);
    EXPECT_EQ(drawing.recordCounts[0x20], 2u);
}

// Text_Line and Text_Block place the text of their Text_Data, whose word
// processor codes are spaces, hyphens, line ends and functions of their own.
TEST(Wpg2Drawing, EveryTextRecordIsTextWithItsStringPositionAndSize) {
    Wpg2Builder file = page();
    file.penColour(0xA0, 0, 0);
    Bytes line = wpgtest::textOf("Fish");
    // 0x80 and 0x81 each come out as a space and 0x84 as a hyphen. The characters &, < and > are
    // there to be escaped in the SVG.
    line.insert(line.end(), {0x80, '&', 0x81, '<', 0x84, '>'});
    // The length 9 counts the whole function, from the first 0xD4 to the last. Its inner bytes
    // include values that could pass for characters, so a reader has to skip by the length and not
    // look for the next printable byte.
    line.insert(line.end(), {0xD4, 0x1B, 9, 0, 1, 2, 9, 0, 0xD4});  // a function of 9 bytes: no text
    line.insert(line.end(), {0xF0, 0xE9, 1, 0xF0, 0xCC, 'x'});     // e acute, a line end
    // The line end splits this into two texts. The next line lies 1.2 * 12 = 14.4 points below the
    // first, and as the text is turned 90 degrees counterclockwise, below means to the right: x
    // goes from 72 to 86.4 while y stays 36. SVG angles run clockwise, hence rotate(-90).
    file.textLine(1200, 600, 2, line, 90);
    // The box's top, y = 1200, is the top of the page, and the baseline lies one font size beneath
    // it, at y = 12.
    file.textBlock(0, 1200, 600, 900, wpgtest::textOf("block"));
    file.record(0x0F, wpgtest::textOf("lost"));  // Text_Data of no text record
    const Drawing drawing = read(file);
    EXPECT_EQ(shapesOf(drawing),
              "<text x=\"72\" y=\"36\" font-family=\"Arial, 'Liberation Sans', sans-serif\" font-size=\"12\" fill=\"#a00000\" "
              "text-anchor=\"end\" transform=\"rotate(-90 72 36)\" xml:space=\"preserve\">Fish &amp; &lt;-&gt;\xC3\xA9"
              "</text>\n"
              "<text x=\"86.4\" y=\"36\" font-family=\"Arial, 'Liberation Sans', sans-serif\" font-size=\"12\" fill=\"#a00000\" "
              "text-anchor=\"end\" transform=\"rotate(-90 86.4 36)\" xml:space=\"preserve\">x</text>\n"
              "<text x=\"0\" y=\"12\" font-family=\"Arial, 'Liberation Sans', sans-serif\" font-size=\"12\" fill=\"#a00000\" "
              "xml:space=\"preserve\">block</text>\n");
    ASSERT_EQ(drawing.texts.size(), 3u);
    // Both lines of the Text_Line come from one record and keep its number, though each is a text
    // of its own.
    EXPECT_EQ(drawing.texts[0].record, drawing.texts[1].record);
}

TEST(Wpg2Drawing, RecordsItDoesNotDrawAreSaid) {
    Wpg2Builder file = page();
    // The 14 zero bytes are a complete Bitmap record at precision 0: 2 of flags, 8 for the box and
    // 4 for the two resolutions. Its extension of 1 makes the 0x0E record after it the content of
    // that box.
    file.record(0x1B, {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, 1).record(0x0E, {1, 0, 1, 0, 1, 0, 0});
    file.record(0x1E, {0, 0}).record(0x12, {}).record(0x40, {});
    EXPECT_EQ(wpgdraw::leftOutSummary(read(file)),
              "1 text path (its text not drawn), 1 embedded picture of another format, "
              "1 record of an unknown type");
}

// An 8-bit bitmap of 2 x 2 over colours 0 to 2 in the page's left half, a
// 24-bit one of a pixel in its right half.
const wpgtest::Rgb8 Teal{0, 128, 128};
Wpg2Builder twoBitmaps(uint8_t precision) {
    Wpg2Builder file = page(precision);
    file.palette(0, {{0, 0, 0}, Teal, {255, 255, 0}});
    // Pixels are stored top row first: 0 and 1 above 2 and 1.
    file.bitmap(0, {0, 0, 1200, 1200}, 2, 2, 4, {0, 1, 2, 1});
    // The box is given from its top right corner to its bottom left. The bitmap still stands
    // upright at x = 72, since the order of the corners does not mirror it.
    return file.bitmap(0, {2400, 1200, 1200, 0}, 1, 1, 8, {200, 30, 90});
}

TEST(Wpg2Drawing, PlacedBitmapsFillTheirBoxesAtBothPrecisions) {
    for (uint8_t precision : {0, 1}) {
        const Drawing drawing = read(twoBitmaps(precision));
        ASSERT_EQ(drawing.images.size(), 2u) << int(precision);
        const wpgdraw::ImageShape& indexed = drawing.images[0];
        EXPECT_EQ(indexed.indices, (std::vector<uint8_t>{0, 1, 2, 1}));
        // The file defines three colours, but an 8-bit pixel can hold any index up to 255, so the
        // palette is filled out to 256 entries and no index can reach past it.
        ASSERT_EQ(indexed.palette.size(), 256u) << "every index of the depth has a colour";
        EXPECT_EQ(indexed.palette[1], (wpgdraw::Colour{Teal.r, Teal.g, Teal.b}));
        const wpgdraw::ImageShape& rgb = drawing.images[1];
        EXPECT_TRUE(rgb.trueColour());
        EXPECT_EQ(rgb.rgb, (std::vector<uint8_t>{200, 30, 90}));
        EXPECT_TRUE(drawing.leftOut.empty()) << wpgdraw::leftOutSummary(drawing);
        EXPECT_EQ(shapesOf(drawing),
                  "<image x=\"0\" y=\"0\" width=\"72\" height=\"72\" preserveAspectRatio=\"none\" "
                  "xlink:href=\"data:image/png;base64,UE5H\"/>\n"
                  "<image x=\"72\" y=\"0\" width=\"72\" height=\"72\" preserveAspectRatio=\"none\" "
                  "xlink:href=\"data:image/png;base64,UE5H\"/>\n")
            << int(precision);
    }
}

TEST(Wpg2Drawing, PlacedBitmapsRenderInTheirColours) {
    const Drawing drawing = read(twoBitmaps(0));
    // At 72 dpi a pixel is one point, so the 144 x 72 page gives positions that can be read
    // straight off the drawing's coordinates.
    const wpgdraw::RasterSize size = wpgdraw::rasterSizeAt(drawing, 72);
    ASSERT_EQ(size.width, 144u);
    std::vector<std::array<uint8_t, 3>> bottomRow;
    wpgdraw::renderRaster(drawing, size, 1, true, [&](const uint8_t* rgba, uint32_t y) {
        // Row 66 lies in the lower half of the left bitmap, whose pixels meet at x = 36 and y =
        // 36. If the row were never delivered, bottomRow would stay empty and the comparison would
        // fail.
        if (y != 66) return;
        for (uint32_t x : {4u, 68u, 108u}) bottomRow.push_back({rgba[4 * x], rgba[4 * x + 1], rgba[4 * x + 2]});
    });
    // The bottom row of the left bitmap is indices 2 and 1; away from where
    // its pixels meet, so that smoothing does not mix them.
    const std::vector<std::array<uint8_t, 3>> expected = {{255, 255, 0}, {0, 128, 128}, {200, 30, 90}};
    EXPECT_EQ(bottomRow, expected);
}

TEST(Wpg2Drawing, ABitmapTurnsWithItsMatrix) {
    // A quarter turn counterclockwise, then 1200 across and 300 up: the box
    // 600 x 300 from the origin lands on x 900 to 1200 and y 300 to 900.
    Bytes fields;
    // The fields follow the flags in the order angle, four matrix entries, offsets. The entries 0,
    // 0, -1, 1 give x' = 1200 - y and y' = 300 + x, so the corner (600, 0) lands on (1200, 900).
    wpgtest::putLong(fields, 90u << 16);
    // An entry of -1 becomes -65536, stored as 0xFFFF0000, which is -1 in 16.16.
    for (int32_t entry : {0, 0, -1, 1}) wpgtest::putLong(fields, static_cast<uint32_t>(entry * 65536));
    for (int32_t offset : {1200, 300}) {
        wpgtest::putWord(fields, 0);
        wpgtest::putLong(fields, static_cast<uint32_t>(offset));
    }
    const Drawing drawing =
        read(page().bitmap(wpgtest::Rotated | wpgtest::Translated, {0, 0, 600, 300}, 1, 1, 8, {1, 2, 3}, fields));
    ASSERT_EQ(drawing.images.size(), 1u);
    const wpgdraw::ImageShape& image = drawing.images[0];
    EXPECT_DOUBLE_EQ(image.width, 36);
    EXPECT_DOUBLE_EQ(image.height, 18);
    EXPECT_DOUBLE_EQ(image.angle, 90);
    // The position is that of the box before it is turned about its centre. The centre is (1050,
    // 600), or (63, 36) in points, and half of 36 x 18 taken from it gives (45, 27), not a corner
    // of the turned picture.
    EXPECT_DOUBLE_EQ(image.topLeft.x, 45);
    EXPECT_DOUBLE_EQ(image.topLeft.y, 27);
}

// A negative scale mirrors a placed bitmap across that axis; both negative
// are a half turn. A 2 x 2 bitmap of four colours in the page's left half,
// drawn at 72 dpi: the colour at the middle of each quarter, top row first.
TEST(Wpg2Drawing, ANegativeScaleMirrorsABitmapAndTwoAreAHalfTurn) {
    const std::vector<wpgtest::Rgb8> colours = {{255, 0, 0}, {0, 255, 0}, {0, 0, 255}, {255, 255, 0}};
    using Quarters = std::array<uint8_t, 4>;   // indices seen top left, top right, bottom left, bottom right
    struct Case {
        double sx, sy;
        bool mirrored;
        double angle;
        Quarters seen;
        const char* transform;
    };
    // An image is described as a left-to-right mirroring followed by a turn, so a mirroring from
    // top to bottom is both: 0 1 2 3 mirrored is 1 0 3 2, and a half turn reverses that to 2 3 0
    // 1, as in the third case. Two negative scales cancel the mirroring and leave the half turn.
    const Case cases[] = {
        {1, 1, false, 0, {0, 1, 2, 3}, ""},
        {-1, 1, true, 0, {1, 0, 3, 2}, R"x( transform="translate(72 0) scale(-1 1)")x"},
        {1, -1, true, 180, {2, 3, 0, 1}, R"x( transform="rotate(-180 36 36) translate(72 0) scale(-1 1)")x"},
        {-1, -1, false, 180, {3, 2, 1, 0}, nullptr},   // rotate(180) or rotate(-180)
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::to_string(c.sx) + " x " + std::to_string(c.sy));
        Wpg2Builder file = page();
        file.palette(0, colours);
        // The box from the origin, moved back onto the page's left half.
        const Bytes fields = wpgtest::scaleAndTranslate(c.sx, c.sy, c.sx < 0 ? 1200 : 0, c.sy < 0 ? 1200 : 0);
        const Drawing drawing =
            read(file.bitmap(wpgtest::Scaled | wpgtest::Translated, {0, 0, 1200, 1200}, 2, 2, 4, {0, 1, 2, 3}, fields));
        ASSERT_EQ(drawing.images.size(), 1u);
        const wpgdraw::ImageShape& image = drawing.images[0];
        EXPECT_EQ(image.mirrored, c.mirrored);
        // The remainder compares angles modulo 360: -180 against 180 differs by -360, which leaves
        // 0. Either sign of a half turn passes.
        EXPECT_NEAR(std::remainder(image.angle - c.angle, 360), 0, 1e-9);
        EXPECT_NEAR(image.topLeft.x, 0, 1e-9);
        EXPECT_NEAR(image.topLeft.y, 0, 1e-9);
        // The last case has no fixed string, as its half turn can be written with either sign; its
        // pixels are still checked below.
        if (c.transform != nullptr) {
            EXPECT_EQ(shapesOf(drawing), std::string("<image x=\"0\" y=\"0\" width=\"72\" height=\"72\" "
                                                     "preserveAspectRatio=\"none\"") +
                                             c.transform + " xlink:href=\"data:image/png;base64,UE5H\"/>\n");
        }
        // Each pixel as the colour it is nearest, the smoothing of the
        // scaled image aside.
        const auto nearest = [&](const uint8_t* rgb) {
            uint8_t best = 0;
            // The start value is above the largest possible distance, 3 * 255 = 765, so the first
            // colour is always taken. The comparison is strict, so on a tie the lower index stays.
            int bestDistance = 1 << 30;
            for (uint8_t i = 0; i < colours.size(); ++i) {
                const int distance = std::abs(rgb[0] - colours[i].r) + std::abs(rgb[1] - colours[i].g) +
                                     std::abs(rgb[2] - colours[i].b);
                if (distance < bestDistance) std::tie(best, bestDistance) = std::make_pair(i, distance);
            }
            return best;
        };
        Quarters seen{};
        size_t next = 0;
        wpgdraw::renderRaster(drawing, wpgdraw::rasterSizeAt(drawing, 72), 1, true, [&](const uint8_t* rgba, uint32_t y) {
            // 18 and 54 are the middles of the two halves of the 72 point square. The index next
            // only counts up, so the order in seen relies on the rows arriving from the top down,
            // each once: two rows of two samples fill its four places.
            if (y != 18 && y != 54) return;
            for (uint32_t x : {18u, 54u}) seen[next++] = nearest(rgba + 4 * x);
        });
        EXPECT_EQ(seen, c.seen);
    }
}

TEST(Wpg2Drawing, BitmapsItCannotDrawAreSaidAndABitmapAloneStandsAtItsResolution) {
    wpgtest::Wpg2File file(0);
    // These Bitmap_Data records stand in no Bitmap record, so no box gives a size. The first is
    // drawn at 150 / 75 = 2 inches, or 144 points; the second has depth code 9, which is left out
    // and counted.
    file.start(0).palette(0, {Teal}).bitmapData(150, 1, 4, 0, Bytes(150, 0)).bitmapData(1, 1, 9, 0, {0});
    const Drawing alone = read(file.end().bytes());
    ASSERT_EQ(alone.images.size(), 1u);
    EXPECT_EQ(alone.images[0].width, 144) << "150 pixels at 75 dpi";
    EXPECT_EQ(wpgdraw::leftOutSummary(alone), "1 bitmap of an unknown depth or compression");

    wpgdraw::DrawingLimits limits;
    // The limit is on the sum over the drawing and may be reached: the first two bitmaps take 4 +
    // 1 = 5 pixels and are kept, and the third would bring the sum to 9.
    limits.maxImagePixels = 5;
    const Bytes big = twoBitmaps(0).bitmap(0, {0, 0, 10, 10}, 2, 2, 4, {0, 0, 0, 0}).bytes();
    const Drawing limited = wpgdraw::readDrawing(big.data(), big.size(), limits);
    EXPECT_EQ(limited.images.size(), 2u);
    EXPECT_EQ(wpgdraw::leftOutSummary(limited), "1 bitmap over the pixel limit");
    try {
        // The same limit from limitsToDraw turns the omission into an error. The offset in the
        // message is that of the third bitmap's data; its Bitmap record starts 18 bytes earlier,
        // at 130, with 4 bytes of header and 14 of data.
        wpgdraw::readDrawing(big.data(), big.size(), wpgdraw::limitsToDraw(5));
        ADD_FAILURE() << "a drawing to be drawn kept going without its bitmap";
    } catch (const wpgdraw::DrawingError& error) {
        EXPECT_STREQ(error.what(), "the bitmap data record at offset 148 takes the drawing's bitmaps past the limit of 5 "
                                   "pixels (--max-pixels)");
    }
}

TEST(Wpg2Drawing, BadFilesAreRefusedWithTheRecordAndItsOffset) {
    // The polyline's header takes offsets 47 to 50 and its 12 bytes of data start at 51: 2 of
    // flags, 2 of count and 8 for two points. Cutting at 52 leaves 1 byte of data, and cutting at
    // 48 leaves 1 byte of the header.
    const Bytes whole = page().polyline(Framed, {{0, 0}, {1, 1}}).bytes();
    // The start record and the pen size take offsets 16 to 46, the polyline 47 on.
    const Bytes cut(whole.begin(), whole.begin() + 52);
    // The data says 9 points, which need 36 bytes at precision 0, but only 2 bytes follow the
    // count.
    Bytes shortPolyline = page().record(0x15, {0, 0x80, 9, 0, 1, 0}).bytes();
    Bytes badPrecision = Wpg2Builder(10, 10).bytes();
    // Past the 16 bytes before the first record come its 4 byte header and the two resolution
    // words, which puts the precision at offset 24.
    badPrecision[16 + 4 + 4] = 7;
    wpgtest::Wpg2File noStart;
    noStart.record(0x15, {0, 0, 0, 0});
    struct {
        const char* name;
        Bytes bytes;
        const char* reason;
    } cases[] = {
        {"cut data", cut, "the polyline record at offset 47 holds 12 bytes but the file ends after 1 byte"},
        {"too few points", shortPolyline, "the polyline record at offset 47 holds 6 bytes, too few for its 9 points"},
        {"precision", badPrecision,
         "the start WPG record at offset 16 gives a precision of 7: 0 (16-bit integers) and 1 (32-bit fixed "
         "point) are read"},
        {"before start", noStart.end().bytes(), "the polyline record at offset 16 comes before Start_WPG"},
        {"cut header", Bytes(whole.begin(), whole.begin() + 48),
         "the file ends at offset 48, inside the header of the record at offset 47"},
    };
    for (const auto& c : cases) EXPECT_EQ(readError(c.bytes), c.reason) << c.name;
}

TEST(Wpg2Drawing, LimitsHoldBeforeAllocating) {
    wpgdraw::DrawingLimits limits;
    limits.maxNesting = 3;
    limits.maxPoints = 100;
    Wpg2Builder nested = page();
    // Each group record takes 6 bytes, a 4 byte header and the flags, so the four start at 47, 53,
    // 59 and 65. The fourth is the first to go deeper than 3, which is the offset in the expected
    // message.
    for (int i = 0; i < 4; ++i) nested.group(1);
    const Bytes deep = nested.polyline(Framed, {{0, 0}, {1, 1}}).bytes();
    // The file really holds its 200 points, so the refusal comes from the limit of 100 and not
    // from missing data.
    std::vector<std::pair<double, double>> many(200, {1, 1});
    const Bytes wide = page().polyline(Framed, many).bytes();
    // As readError, but with the limits above, captured by reference; an empty string again means
    // that the file was read.
    const auto error = [&limits](const Bytes& bytes) {
        try {
            wpgdraw::readDrawing(bytes.data(), bytes.size(), limits);
        } catch (const wpgdraw::DrawingError& e) {
            return std::string(e.what());
        }
        return std::string();
    };
    EXPECT_EQ(error(deep), "the group record at offset 65 nests groups more than 3 deep");
    EXPECT_EQ(error(wide), "the polyline record at offset 47 takes the drawing past 100 points");
}

}  // namespace
