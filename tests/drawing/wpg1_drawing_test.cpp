// SPDX-License-Identifier: MIT
// The version 1 reader and the SVG writer on drawings made record by record.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <string>
#include <vector>

#include "cairo_render.h"
#include "drawing_file.h"
#include "drawing_svg.h"
#include "wpg1_builder.h"

namespace {

using wpgdraw::Drawing;
using wpgtest::shapesOf;
using wpgtest::svgOf;
using wpgtest::Wpg1Builder;

// A page of 2 x 1 inches: 1/1200 inch is 0.06 points, and y = 1200 is the
// top of the page.
Wpg1Builder page() {
    Wpg1Builder file;
    file.start(2400, 1200);
    return file;
}

// Reads under the reader's default limits and lets a DrawingError through to the caller. The
// builder has to live only as long as the call's full expression, so a chained temporary may be
// passed.
Drawing read(const Wpg1Builder& file) { return wpgdraw::readDrawing(file.bytes().data(), file.bytes().size()); }

// Turns a refused file into its message, so that a table of bad files can be compared as strings.
// Exceptions of other types are not caught and fail the test that called it.
std::string readError(const Wpg1Builder& file) {
    try {
        read(file);
    } catch (const wpgdraw::DrawingError& error) {
        return error.what();
    }
    return "";
}

// The start record's 2400 x 1200 units at 1200 to the inch make 2 x 1 inches, and at 72 points to
// the inch a view box of 144 x 72.
TEST(Wpg1Drawing, PageIsTheStartRecordsExtentInInchesWithAViewBoxInPoints) {
    const std::string svg = svgOf(read(page().end()));
    EXPECT_NE(svg.find(R"(width="2in" height="1in" viewBox="0 0 144 72")"), std::string::npos) << svg;
}

struct ShapeCase {
    const char* name;
    // Held by value, because the chained calls return a reference into the temporary from page(),
    // which is gone once the table is built.
    Wpg1Builder file;
    const char* svg;
};

// Compares the whole text of the shapes, so number formatting, attribute order and the absence of
// a stroke are all pinned along with the geometry. A change in how the writer prints any of these
// needs the strings here changed too.
TEST(Wpg1Drawing, EachRecordKindDrawsItsShapeWithTheAttributesBeforeIt) {
    // Expected coordinates are x * 0.06 and 72 - y * 0.06: the segment to (1200, 600) ends at 72,
    // 36, and a line width of 20 becomes 1.2. The dashes of 12.96 and 4.32 are 9 and 3 times the
    // stroke width of 1.44. Cases that set no attributes show the starting state, a solid black
    // fill without a stroke. Open arcs have no fill even when a fill style is set.
    const ShapeCase cases[] = {
        {"a line is stroked, never filled", page().line(1, 1, 20).segment(0, 0, 1200, 600),
         "<path d=\"M0 72L72 36\" fill=\"none\" stroke=\"#00a800\" stroke-width=\"1.2\"/>\n"},
        {"a polygon closes and fills; y points up in the file",
         page().fill(1, 4).line(1, 0, 12).polygon({{0, 0}, {1200, 0}, {0, 1200}}),
         "<path d=\"M0 72L72 72L0 0Z\" fill=\"#a80000\" stroke=\"#000000\" stroke-width=\"0.72\"/>\n"},
        {"a polyline stays open", page().line(1, 0, 12).polyline({{0, 0}, {100, 100}, {200, 0}}),
         "<path d=\"M0 72L6 66L12 72\" fill=\"none\" stroke=\"#000000\" stroke-width=\"0.72\"/>\n"},
        {"a rectangle grows up from its lower left corner", page().line(0, 0, 12).rectangle(100, 200, 300, 400),
         "<path d=\"M6 60L24 60L24 36L6 36Z\" fill=\"#000000\"/>\n"},
        {"hollow fill, no line", page().fill(0, 4).line(0, 1, 12).rectangle(0, 0, 10, 10),
         "<path d=\"M0 72L0.6 72L0.6 71.4L0 71.4Z\" fill=\"none\"/>\n"},
        {"a line of width 0 is not drawn", page().fill(0, 0).line(1, 1, 0).segment(0, 0, 10, 10),
         "<path d=\"M0 72L0.6 71.4\" fill=\"none\"/>\n"},
        {"line styles from 2 on are dashed", page().line(2, 0, 24).segment(0, 0, 100, 0),
         "<path d=\"M0 72L6 72\" fill=\"none\" stroke=\"#000000\" stroke-width=\"1.44\" "
         "stroke-dasharray=\"12.96 4.32\"/>\n"},
        {"a colour map replaces the default colours",
         page().colourMap(2, {{{1, 2, 3}}}).fill(1, 2).rectangle(0, 0, 10, 10),
         "<path d=\"M0 72L0.6 72L0.6 71.4L0 71.4Z\" fill=\"#010203\"/>\n"},
        {"a full ellipse is four cubics", page().ellipse(1200, 600, 600, 300),
         "<path d=\"M108 36C108 26.06 91.88 18 72 18C52.12 18 36 26.06 36 36C36 45.94 52.12 54 72 54C91.88 54 "
         "108 45.94 108 36Z\" fill=\"#000000\"/>\n"},
        {"an arc runs counterclockwise from its start to its end angle, open",
         page().fill(1, 4).line(1, 0, 12).ellipse(1200, 600, 600, 600, 0, 0, 90, 0),
         "<path d=\"M108 36C108 16.12 91.88 0 72 0\" fill=\"none\" stroke=\"#000000\" stroke-width=\"0.72\"/>\n"},
        {"an arc with flag 1 closes through the centre and fills",
         page().fill(1, 4).ellipse(1200, 600, 600, 600, 0, 90, 180, 1),
         "<path d=\"M72 36L72 0C52.12 0 36 16.12 36 36Z\" fill=\"#a80000\"/>\n"},
        {"a rotation turns the ellipse counterclockwise", page().ellipse(1200, 600, 600, 300, 90, 0, 90, 0),
         "<path d=\"M72 0C62.06 0 54 16.12 54 36\" fill=\"none\"/>\n"},
        {"a curved polyline draws every one of its cubics",
         page().line(1, 0, 12).curvedPolyline({{0, 0}, {0, 100}, {100, 100}, {100, 0}, {100, 200}, {200, 200}, {200, 0}}),
         "<path d=\"M0 72C0 66 6 66 6 72C6 60 12 60 12 72\" fill=\"none\" stroke=\"#000000\" "
         "stroke-width=\"0.72\"/>\n"},
    };
    for (const ShapeCase& c : cases) {
        // The table is const and its files lack an end record, so each is copied before end()
        // appends one.
        Wpg1Builder file = c.file;
        EXPECT_EQ(shapesOf(read(file.end())), c.svg) << c.name;
    }
}

// Attributes act on the shapes after them: the first rectangle keeps the visible default fill, and
// the hollow fill set between the two reaches only the second. The five records counted are start,
// rectangle, fill, rectangle and end, so attribute and framing records count as well as shapes.
TEST(Wpg1Drawing, ShapesAreDrawnInFileOrderAndRecordsCounted) {
    const Drawing drawing = read(page().rectangle(0, 0, 1, 1).fill(0, 0).rectangle(0, 0, 2, 2).end());
    ASSERT_EQ(drawing.paths.size(), 2u);
    EXPECT_TRUE(drawing.paths[0].fill.visible);
    EXPECT_FALSE(drawing.paths[1].fill.visible);
    EXPECT_EQ(drawing.records, 5u);
    EXPECT_EQ(drawing.recordCounts[0x07], 2u);
}

TEST(Wpg1Drawing, RecordsItDoesNotDrawAreCountedByKind) {
    Wpg1Builder file = page();
    // Four different types give three entries in the summary, because two of them share a name and
    // are added up. Two of the records have no data at all, which must not stop the reading.
    file.record(0x11, {0, 0, 0, 0, 0, 0, 0, 0, '%', '!'}).record(0x1B, {}).record(0x1A, {1}).record(0x7E, {});
    const Drawing drawing = read(file.end());
    EXPECT_EQ(wpgdraw::leftOutSummary(drawing),
              "2 PostScript data records, 1 graphics text (type 3) record, 1 record of an unknown type");
}

// Covers the way from file bytes to SVG text: markup characters are escaped, and the single byte
// E9 comes out as the UTF-8 pair C3 A9. Each text takes the attributes set last before it.
TEST(Wpg1Drawing, EveryTextRecordIsTextWithItsStringPositionSizeAndFont) {
    // 240/1200 inch is 14.4 points; Times is font 0x1950; right-aligned.
    Wpg1Builder file = page();
    file.textAttributes(240, 0x1950, 2, 4).text(1200, 600, "Fish & <chips>");
    // An angle of 90 in the file turns counterclockwise, while SVG's y axis points down and its
    // positive angles turn clockwise, hence rotate(-90) about the text's own position 0, 72.
    file.textAttributes(120, 0x0DF0, 0, 0, 90).text(0, 0, "caf\xE9");
    const std::string svg = shapesOf(read(file.end()));
    EXPECT_EQ(svg,
              "<text x=\"72\" y=\"36\" font-family=\"'Times', 'Times New Roman', 'Liberation Serif', serif\" "
              "font-size=\"14.4\" fill=\"#a80000\" text-anchor=\"end\" xml:space=\"preserve\">Fish &amp; "
              "&lt;chips&gt;</text>\n"
              "<text x=\"0\" y=\"72\" font-family=\"'Courier', 'Courier New', 'Liberation Mono', monospace\" "
              "font-size=\"7.2\" fill=\"#000000\" transform=\"rotate(-90 0 72)\" "
              "xml:space=\"preserve\">caf\xC3\xA9</text>\n");
}

TEST(Wpg1Drawing, APlacedBitmapFillsItsBoxAndOneBitIsBlackAndWhite) {
    // Rotation, corners (1/1200 inch), then 8 x 2 pixels of 1 bit at 300 dpi:
    // a literal row and a repeat.
    Wpg1Builder file = page();
    // These two near-black colours would show up in the palette if a 1-bit bitmap took its colours
    // from the map; the check on palette[1] below expects white instead.
    file.colourMap(0, {{{9, 9, 9}}, {{8, 8, 8}}});
    wpgtest::Bytes data = Wpg1Builder::fields({0, 0, 0, 1200, 600, 8, 2, 1, 300, 300});
    // 01 A5 is a literal run of one byte, and 00 01 repeats the row before it once. A5 is 10100101
    // with the leftmost pixel in the high bit, which gives the same eight indices for both rows.
    data.insert(data.end(), {0x01, 0xA5, 0x00, 0x01});
    const Drawing drawing = read(file.record(0x14, data).end());
    ASSERT_EQ(drawing.images.size(), 1u);
    const wpgdraw::ImageShape& image = drawing.images[0];
    EXPECT_EQ(image.topLeft.x, 0);
    // The box reaches up to y = 600 in the file, 36 points above the bottom, so its top edge lies
    // at 72 - 36 = 36 from the top of the page.
    EXPECT_EQ(image.topLeft.y, 36);
    EXPECT_EQ(image.width, 72);
    EXPECT_EQ(image.height, 36);
    EXPECT_EQ(image.indices, (std::vector<uint8_t>{1, 0, 1, 0, 0, 1, 0, 1, 1, 0, 1, 0, 0, 1, 0, 1}));
    EXPECT_EQ(image.palette[1], (wpgdraw::Colour{255, 255, 255}));
    EXPECT_TRUE(drawing.leftOut.empty());
}

// Offsets point at a record's type byte. The header takes 16 bytes and the start record 2 + 6, so
// the first record after page() is at 24; an empty colour map takes 2 + 4 more, which puts the
// next one at 30.
TEST(Wpg1Drawing, ABadRecordIsNamedWithItsOffset) {
    struct ErrorCase {
        Wpg1Builder file;
        const char* reason;
    };
    const ErrorCase cases[] = {
        {page().record(0x08, Wpg1Builder::fields({300, 0, 0})),
         "the polygon record at offset 24 holds 6 bytes, too few for its 300 points"},
        {page().record(0x05, {1, 2, 3}), "the line record at offset 24 holds 3 bytes, too few for its fields"},
        {Wpg1Builder().polygon({}), "the polygon record at offset 16 comes before the start record"},
        {page().start(1, 1), "the start record at offset 24 is a second start record"},
        {page().colourMap(0, {}).record(0x0E, Wpg1Builder::fields({0, 5})),
         "the colour map record at offset 30 names 5 colours in 4 bytes"},
        {page().record(0x0C, Wpg1Builder::fields({9, 0, 0})),
         "the graphics text record at offset 24 holds fewer characters than its length says"},
    };
    for (const ErrorCase& c : cases) EXPECT_EQ(readError(c.file), c.reason);
    Wpg1Builder truncated = page();
    truncated.polygon({{0, 0}, {1, 1}});
    wpgtest::Bytes bytes = truncated.bytes();
    // The polygon's data is a 2-byte count and two points of 4 bytes, 10 in all. Cutting 3 bytes
    // leaves its stated length at 10 with 7 present, so this checks the length against the end of
    // the file, unlike the table above, where the records are complete but too small for their
    // contents.
    bytes.resize(bytes.size() - 3);
    try {
        wpgdraw::readDrawing(bytes.data(), bytes.size());
        ADD_FAILURE() << "a cut record was read";
    } catch (const wpgdraw::DrawingError& error) {
        EXPECT_STREQ(error.what(), "the polygon record at offset 24 holds 10 bytes but the file ends after 7 bytes");
    }
}

TEST(Wpg1Drawing, LimitsHoldBeforeAnythingIsAllocated) {
    wpgdraw::DrawingLimits limits;
    limits.maxPoints = 5;
    Wpg1Builder file = page();
    // The point limit runs over the whole drawing: each polygon has 3 points and passes alone, but
    // the second brings the total to 6. It starts at 24 + 2 + 14 = 40, the offset in the message.
    file.polygon({{0, 0}, {1, 1}, {2, 2}}).polygon({{0, 0}, {1, 1}, {2, 2}});
    try {
        wpgdraw::readDrawing(file.bytes().data(), file.bytes().size(), limits);
        ADD_FAILURE() << "the limit did not hold";
    } catch (const wpgdraw::DrawingError& error) {
        EXPECT_STREQ(error.what(), "the polygon record at offset 40 takes the drawing past 5 points");
    }
    limits.maxImagePixels = 10;
    // 100 x 100 pixels are claimed without any pixel data, so the size has to be judged from the
    // fields. Going over this limit drops the bitmap and notes it, where going over the point
    // limit throws.
    wpgtest::Bytes bitmap = Wpg1Builder::fields({100, 100, 8, 75, 75});
    // The pointer and the size come from two separate temporaries with equal contents, and both
    // live until the call returns. Neither file has an end record, and the reader accepts that.
    const Drawing drawing = wpgdraw::readDrawing(page().record(0x0B, bitmap).bytes().data(),
                                                 page().record(0x0B, bitmap).bytes().size(), limits);
    EXPECT_TRUE(drawing.images.empty());
    EXPECT_EQ(wpgdraw::leftOutSummary(drawing), "1 bitmap over the pixel limit");
}

// The same oversized bitmap meets two policies: the default limits leave it out and report it in
// the summary, while those from limitsToDraw() throw, so that a rendering never silently lacks a
// picture. 10,001 x 10,000 is 100,010,000 pixels, one row's worth past the limit.
TEST(Wpg1Drawing, ABitmapOverTheImageLimitIsLeftOutOrRefusedBeforeItsPixelsAreTaken) {
    // 10,001 x 10,000 pixels in a few bytes: just over the default limit of an image.
    const Wpg1Builder file = page().record(0x0B, Wpg1Builder::fields({10001, 10000, 8, 75, 75}));
    const wpgtest::Bytes& bytes = file.bytes();
    const Drawing described = wpgdraw::readDrawing(bytes.data(), bytes.size());
    EXPECT_TRUE(described.images.empty());
    EXPECT_EQ(wpgdraw::leftOutSummary(described), "1 bitmap over the pixel limit");
    try {
        wpgdraw::readDrawing(bytes.data(), bytes.size(), wpgdraw::limitsToDraw(wpgtool::DefaultMaxPixels));
        ADD_FAILURE() << "a drawing to be drawn kept going without its bitmap";
    } catch (const wpgdraw::DrawingError& error) {
        EXPECT_STREQ(error.what(), "the bitmap record at offset 24 takes the drawing's bitmaps past the limit of "
                                   "100,000,000 pixels (--max-pixels)");
    }
    // Within the limit given, or with none, it is drawn.
    const wpgtest::Bytes small = page().record(0x0B, Wpg1Builder::fields({3, 2, 8, 75, 75})).bytes();
    // The bitmap has 3 x 2 = 6 pixels: a limit of 6 still admits it, 5 throws, and 0 means no
    // limit. It has no pixel data either, yet counts as an image.
    EXPECT_EQ(wpgdraw::readDrawing(small.data(), small.size(), wpgdraw::limitsToDraw(6)).images.size(), 1u);
    EXPECT_EQ(wpgdraw::readDrawing(small.data(), small.size(), wpgdraw::limitsToDraw(0)).images.size(), 1u);
    EXPECT_THROW(wpgdraw::readDrawing(small.data(), small.size(), wpgdraw::limitsToDraw(5)), wpgdraw::DrawingError);
}

TEST(Wpg1Drawing, OtherVersionsAndOtherFilesAreRefused) {
    wpgtest::Bytes version2 = page().bytes();
    // Byte 10 of the header holds the version; everything else stays a valid version 1 page.
    version2[10] = 2;
    EXPECT_THROW(wpgdraw::readDrawing(version2.data(), version2.size()), wpgdraw::DrawingError);
    // Sixteen bytes, as long as a whole WPG header, so the refusal comes from the signature and
    // not from a short file.
    const uint8_t png[] = {0x89, 'P', 'N', 'G', 13, 10, 26, 10, 0, 0, 0, 0, 0, 0, 0, 0};
    EXPECT_THROW(wpgdraw::readDrawing(png, sizeof png), wpgdraw::DrawingError);
}

// Scaling a bitmap into a box of no size gives a matrix that cannot be inverted. Cairo keeps a
// context in its error state after that and ignores later drawing, so the rectangle after the
// bitmap would vanish if the renderer passed such a box on.
TEST(Wpg1Drawing, ABitmapInABoxOfNoSizeLeavesTheShapesAfterItDrawn) {
    // A placed bitmap whose corners are one point, then a page-wide red rectangle.
    Wpg1Builder file = page();
    wpgtest::Bytes data = Wpg1Builder::fields({0, 600, 600, 600, 600, 1, 1, 8, 75, 75});
    // A run of one byte with the value 7, the single pixel of this 1 x 1 bitmap.
    data.insert(data.end(), {0x81, 0x07});
    file.record(0x14, data).fill(1, 4).line(0, 0, 0).rectangle(0, 0, 2400, 1200);
    const Drawing drawing = read(file.end());
    ASSERT_EQ(drawing.images.size(), 1u);
    const wpgdraw::RasterSize size = wpgdraw::rasterSizeAt(drawing, 72);
    std::array<uint8_t, 3> middle{};
    // At 72 dpi a pixel is a point, so the page is 144 x 72 pixels and column 72 of row 36 is its
    // middle. The row pointer is read inside the callback and the pixel copied out.
    wpgdraw::renderRaster(drawing, size, 1, true, [&](const uint8_t* rgba, uint32_t y) {
        if (y == 36) middle = {rgba[4 * 72], rgba[4 * 72 + 1], rgba[4 * 72 + 2]};
    });
    EXPECT_EQ(middle, (std::array<uint8_t, 3>{0xa8, 0, 0}));
}

TEST(Wpg1Drawing, RastersPastTheLargestCairoImageRenderWhole) {
    // Pages 28 inches long and 1/100 inch across at 1,200 dpi: 33,600
    // pixels, past the 32,767 a side of a cairo image, with a red square
    // inch at the far end of the long side, across where a first tile ends.
    struct Sample {
        uint32_t x, y;
        bool red;
    };
    struct RasterCase {
        const char* name;
        Wpg1Builder file;
        // Listed by rising y, because results are collected as rows arrive and then compared with
        // this order; samples on one row keep their order in the list.
        std::vector<Sample> samples;
    };
    const RasterCase cases[] = {
        {"wide", Wpg1Builder().start(33600, 12).fill(1, 4).line(0, 0, 0).rectangle(32400, 0, 1200, 12),
         {{100, 6, false}, {32500, 6, true}, {33000, 6, true}}},
        // y up in the file: the square at the file's y 0 is the page's last rows.
        {"tall", Wpg1Builder().start(12, 33600).fill(1, 4).line(0, 0, 0).rectangle(0, 0, 12, 1200),
         {{6, 100, false}, {6, 32500, true}, {6, 33000, true}}},
    };
    for (const RasterCase& c : cases) {
        Wpg1Builder file = c.file;
        const Drawing drawing = read(file.end());
        const wpgdraw::RasterSize size = wpgdraw::rasterSizeAt(drawing, 1200);
        ASSERT_EQ(std::max(size.width, size.height), 33600u) << c.name;
        uint32_t rowsGiven = 0;
        std::vector<bool> red;
        wpgdraw::renderRaster(drawing, size, 1200 / 72.0, true, [&](const uint8_t* rgba, uint32_t y) {
            // Rows must arrive from the top, each once and without gaps; the count is compared
            // with the full height afterwards.
            EXPECT_EQ(y, rowsGiven++) << c.name;
            for (const Sample& sample : c.samples) {
                const uint8_t* pixel = rgba + 4 * sample.x;
                if (sample.y == y) red.push_back(pixel[0] == 0xa8 && pixel[1] == 0 && pixel[2] == 0);
            }
        });
        EXPECT_EQ(rowsGiven, size.height) << c.name;
        std::vector<bool> expected;
        for (const Sample& sample : c.samples) expected.push_back(sample.red);
        EXPECT_EQ(red, expected) << c.name;
    }
}

TEST(Wpg1Drawing, BitmapsPastTheLargestCairoImageAreDrawnWholeInRastersAndPdf) {
    // 33,000 pixels on the long side, past the 32,767 of a cairo image: blue,
    // then red from column (or row) 32,800 on, in a box of 198 x 72 points.
    // Every bitmap of the drawing goes into the PDF.
    struct BitmapCase {
        const char* name;
        bool wide;
    };
    // The drawing is filled in directly, without the reader, so its sizes are in points here and
    // not in units of the file.
    for (const BitmapCase& c : {BitmapCase{"wide", true}, BitmapCase{"tall", false}}) {
        Drawing drawing;
        drawing.width = c.wide ? 198 : 72;
        drawing.height = c.wide ? 72 : 198;
        wpgdraw::ImageShape image;
        image.columns = c.wide ? 33000 : 2;
        image.rows = c.wide ? 2 : 33000;
        image.palette = {{0, 0, 255}, {255, 0, 0}};
        for (uint32_t y = 0; y < image.rows; ++y) {
            // The comparison gives 0 or 1, which serve as the palette indices for blue and red.
            for (uint32_t x = 0; x < image.columns; ++x) image.indices.push_back((c.wide ? x : y) >= 32800);
        }
        image.width = drawing.width;
        image.height = drawing.height;
        drawing.images.push_back(std::move(image));
        // Drawing follows this list, whose entries name a kind and an index into that kind's
        // vector; the image has to be entered here as well as in images.
        drawing.order.push_back({wpgdraw::ShapeKind::Image, 0});

        const wpgdraw::RasterSize size = wpgdraw::rasterSizeAt(drawing, 72);
        // At 72 dpi one output pixel covers about 166.7 bitmap pixels, so red begins at 32,800 /
        // 166.7 = 196.8. Pixel 197 is therefore wholly red, and 5 and 98 wholly blue. Alpha is
        // compared too, so a seam that lets the background through would fail.
        std::vector<std::array<uint8_t, 4>> near, far;
        wpgdraw::renderRaster(drawing, size, 1, true, [&](const uint8_t* rgba, uint32_t y) {
            const auto at = [&](uint32_t x) { return std::array<uint8_t, 4>{rgba[4 * x], rgba[4 * x + 1], rgba[4 * x + 2], rgba[4 * x + 3]}; };
            // Pixel 98 holds the edge between two pieces of the bitmap: no white shows there.
            if (c.wide && y == 36) near = {at(5), at(98)}, far = {at(197)};
            if (!c.wide && (y == 5 || y == 98)) near.push_back(at(36));
            if (!c.wide && y == 197) far = {at(36)};
        });
        EXPECT_EQ(near, (std::vector<std::array<uint8_t, 4>>{{0, 0, 255, 255}, {0, 0, 255, 255}})) << c.name;
        EXPECT_EQ(far, (std::vector<std::array<uint8_t, 4>>{{255, 0, 0, 255}})) << c.name;

        std::FILE* pdf = std::tmpfile();
        ASSERT_NE(pdf, nullptr);
        ASSERT_TRUE(wpgdraw::writePdf(drawing, pdf)) << c.name;
        // The size is taken from the stream's position, which relies on writePdf() leaving the
        // file open and positioned at its end. The rewind is also what C requires between writing
        // and reading the same stream.
        std::string bytes(static_cast<size_t>(std::ftell(pdf)), '\0');
        std::rewind(pdf);
        ASSERT_EQ(std::fread(bytes.data(), 1, bytes.size(), pdf), bytes.size());
        std::fclose(pdf);
        // A PDF stream's dictionary is written uncompressed even when its pixels are compressed,
        // so a plain byte search finds the image.
        EXPECT_NE(bytes.find("/Subtype /Image"), std::string::npos) << c.name << ": the PDF holds no image";
    }
}

TEST(Wpg1Drawing, ABitmapOverManyBandsShowsEachOfItsPixelsWhereItLies) {
    // 4 columns and 64 rows, each pixel its own colour, filling a page of
    // 4,096 x 4,096 pixels drawn in bands of 1,024 rows: each band holds a
    // part of the bitmap only, upright and turned a quarter.
    constexpr uint32_t Columns = 4, Rows = 64, Side = 4096;
    // Red and blue tell the row and green the column, so a swapped, shifted or mirrored piece
    // gives a wrong colour. The largest values are 63 * 4 = 252 and 3 * 60 = 180, which fit a
    // byte.
    const auto colourAt = [](uint32_t column, uint32_t row) {
        return std::array<uint8_t, 3>{uint8_t(row * 4), uint8_t(column * 60), uint8_t(255 - row * 4)};
    };
    for (const double angle : {0.0, 90.0}) {
        Drawing drawing;
        drawing.width = drawing.height = Side;
        wpgdraw::ImageShape image;
        image.columns = Columns;
        image.rows = Rows;
        for (uint32_t row = 0; row < Rows; ++row) {
            for (uint32_t column = 0; column < Columns; ++column) {
                const std::array<uint8_t, 3> c = colourAt(column, row);
                // Three bytes a pixel, row by row from the top, in place of the indices and
                // palette used by the bitmaps above.
                image.rgb.insert(image.rgb.end(), c.begin(), c.end());
            }
        }
        image.width = image.height = Side;
        image.angle = angle;
        drawing.images.push_back(std::move(image));
        drawing.order.push_back({wpgdraw::ShapeKind::Image, 0});

        // Turned a quarter counterclockwise, rows run left to right and
        // columns bottom to top. A cell's centre shows its pixel's colour.
        const uint32_t cellAcross = Side / Columns, cellDown = Side / Rows;
        const bool upright = angle == 0;
        uint32_t centres = 0, mismatches = 0;
        wpgdraw::renderRaster(drawing, wpgdraw::rasterSizeAt(drawing, 72), 1, true,
                              [&](const uint8_t* rgba, uint32_t y) {
            for (uint32_t row = 0; row < Rows; ++row) {
                for (uint32_t column = 0; column < Columns; ++column) {
                    // Cells are 1,024 pixels across and 64 down. Column 1, row 2 has its centre at
                    // 1536, 160 when upright; turned, the row gives x = 160 and the column y =
                    // 4096 - 1536 = 2560.
                    const uint32_t across = column * cellAcross + cellAcross / 2, down = row * cellDown + cellDown / 2;
                    const uint32_t x = upright ? across : down;
                    if (y != (upright ? down : Side - across)) continue;
                    ++centres;
                    const std::array<uint8_t, 3> expected = colourAt(column, row);
                    for (int i = 0; i < 3; ++i) {
                        // One step of difference is allowed for rounding in the resampling. The
                        // count goes up for each mismatch, but only the first five for an angle
                        // are reported one by one.
                        if (std::abs(rgba[4 * x + i] - expected[i]) > 1 && mismatches++ < 5) {
                            ADD_FAILURE() << "turned " << angle << ", pixel " << x << ", " << y << ": not row "
                                          << row << ", column " << column << "'s colour";
                        }
                    }
                }
            }
        });
        // Shows that the callback reached the centre of all 256 cells; without it, rows that never
        // arrived would leave the mismatch count at 0 and pass.
        EXPECT_EQ(centres, Rows * Columns) << "turned " << angle;
        EXPECT_EQ(mismatches, 0u) << "turned " << angle;
    }
}

}  // namespace
