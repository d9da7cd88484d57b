// SPDX-License-Identifier: MIT
// Writes the generated drawings of the differential test and the benchmark:
//
//   make_drawings DIR             the differential test's drawings, DIR/NAME.wpg
//   make_drawings --records N F   one drawing of N records (polygons, lines,
//                                 ellipses, curves and their attributes)
//   make_drawings --records2 N F  the same of version 2 records
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "wpg1_builder.h"
#include "wpg2_builder.h"

namespace {

using wpgtest::Wpg1Builder;
using wpgtest::Wpg2Builder;

// Pages are 4 x 3 inches: 384 x 288 pixels at 96 dpi.
constexpr int Width = 4800;
constexpr int Height = 3600;

Wpg1Builder page() {
    Wpg1Builder file;
    file.start(Width, Height);
    return file;
}

// 256 distinct colours: red and green steps, blue from the index's parity.
Wpg1Builder& withColourMap(Wpg1Builder& file) {
    std::vector<std::array<uint8_t, 3>> colours;
    for (int i = 0; i < 256; ++i) {
        colours.push_back({static_cast<uint8_t>((i % 16) * 17), static_cast<uint8_t>((i / 16) * 17),
                           static_cast<uint8_t>(i % 2 ? 200 : 40)});
    }
    return file.colourMap(0, colours);
}

// Each shape record with solid attributes.
Wpg1Builder shapes() {
    Wpg1Builder file = page();
    withColourMap(file);
    file.fill(1, 0x2D).line(1, 0x80, 24).segment(200, 3400, 2000, 2600);
    file.fill(0, 0).line(1, 0x13, 36).polyline({{200, 2400}, {900, 3300}, {1600, 2400}, {2300, 3300}});
    file.fill(1, 0xA7).line(1, 0x01, 12).rectangle(2600, 2500, 1800, 900);
    file.fill(1, 0x5E).line(1, 0xF0, 30).polygon({{300, 300}, {1800, 500}, {1200, 2100}, {600, 1500}});
    file.fill(1, 0x3C).line(1, 0x0F, 18).ellipse(2800, 1300, 700, 500);
    file.fill(1, 0xC3).line(1, 0x90, 18).ellipse(4100, 1300, 500, 250, 40);
    return file;
}

// Every index of a 256-entry colour map, as a 16 x 16 grid of fills.
Wpg1Builder colours() {
    Wpg1Builder file = page();
    withColourMap(file);
    file.line(0, 0, 0);
    for (int i = 0; i < 256; ++i) {
        file.fill(1, static_cast<uint8_t>(i)).rectangle(150 + (i % 16) * 280, 150 + (i / 16) * 205, 240, 170);
    }
    return file;
}

// Line widths from a hair to a sixth of an inch, on lines and hollow shapes.
Wpg1Builder widths() {
    Wpg1Builder file = page();
    withColourMap(file);
    const int widths[] = {6, 12, 24, 48, 96, 200};
    for (int i = 0; i < 6; ++i) {
        file.line(1, static_cast<uint8_t>(17 + i * 37), static_cast<uint16_t>(widths[i]));
        file.segment(300, 300 + i * 400, 2200, 500 + i * 400);
    }
    file.fill(0, 0).line(1, 0x22, 150).rectangle(2700, 400, 1600, 1000);
    file.line(1, 0xB1, 80).ellipse(3500, 2600, 800, 600);
    return file;
}

// Hollow and solid fills of convex, concave and crossing outlines.
Wpg1Builder fills() {
    Wpg1Builder file = page();
    withColourMap(file);
    file.fill(1, 0x4A).line(1, 0, 12).polygon({{300, 300}, {2100, 300}, {1200, 1800}});
    file.fill(0, 0x4A).line(1, 0x70, 24).polygon({{2500, 300}, {4500, 300}, {4500, 1700}, {3500, 900}, {2500, 1700}});
    file.fill(1, 0x99).line(0, 0, 0).polygon({{1200, 3400}, {1800, 1900}, {400, 2900}, {2000, 2900}, {600, 1900}});
    file.fill(1, 0xE4).line(1, 0x33, 24).ellipse(3500, 2600, 900, 700);
    file.fill(0, 0).ellipse(3500, 2600, 500, 300);
    return file;
}

// No colour map: black and the default palette's greys.
Wpg1Builder defaults() {
    Wpg1Builder file = page();
    file.line(1, 0, 24);
    for (int i = 0; i < 16; ++i) file.fill(1, static_cast<uint8_t>(16 + i)).rectangle(200 + i * 280, 600, 240, 2400);
    return file;
}

// Dashed lines, arcs and curves of many segments: drawn as the records say.
Wpg1Builder dashes() {
    Wpg1Builder file = page();
    for (int style = 2; style <= 7; ++style) {
        file.line(static_cast<uint8_t>(style), 0, 36).segment(300, 3300 - style * 400, 4500, 3300 - style * 400);
    }
    return file;
}

Wpg1Builder arcs() {
    Wpg1Builder file = page();
    file.fill(1, 4).line(1, 0, 24);
    file.ellipse(1000, 2400, 700, 700, 0, 0, 90, 1);
    file.ellipse(2600, 2400, 700, 500, 0, 45, 300, 1);
    file.ellipse(1000, 900, 700, 500, 0, 180, 360, 0);
    file.ellipse(3900, 1500, 700, 400, 30, 90, 270, 1);
    return file;
}

// libwpg fills open lines when the fill style is solid: here it is hollow.
Wpg1Builder curves() {
    Wpg1Builder file = page();
    file.fill(0, 0).line(1, 0, 30);
    file.curvedPolyline({{300, 1800}, {800, 3300}, {1300, 3300}, {1800, 1800}, {2300, 300}, {2800, 300}, {3300, 1800},
                         {3800, 3300}, {4300, 3300}, {4500, 1800}});
    return file;
}

// An open line under a solid fill style: never filled.
Wpg1Builder openLines() {
    Wpg1Builder file = page();
    file.fill(1, 4).line(1, 0, 30).polyline({{300, 300}, {1500, 3300}, {2700, 300}, {3900, 3300}});
    return file;
}

// `records` records: attribute changes and every kind of shape in turn.
Wpg1Builder manyRecords(long records) {
    Wpg1Builder file = page();
    withColourMap(file);
    for (long i = 0; i + 3 < records; ++i) {
        const int x = static_cast<int>((i * 37) % (Width - 400));
        const int y = static_cast<int>((i * 91) % (Height - 400));
        const auto colour = static_cast<uint8_t>(i);
        switch (i % 6) {
        case 0: file.fill(static_cast<uint8_t>(i % 2), colour); break;
        case 1: file.line(1, colour, static_cast<uint16_t>(6 + i % 30)); break;
        case 2: file.polygon({{x, y}, {x + 300, y + 40}, {x + 200, y + 300}, {x + 20, y + 200}}); break;
        case 3: file.segment(x, y, x + 350, y + 120); break;
        case 4: file.ellipse(x + 150, y + 150, 150, 90, static_cast<int>(i % 90)); break;
        case 5: file.curvedPolyline({{x, y}, {x + 100, y + 300}, {x + 200, y - 100}, {x + 300, y + 200}}); break;
        }
    }
    return file;
}


// Version 2: the same page in 1/1200 inch.
// libwpg takes a pen's colour only when a pen back colour follows it, so
// each pen colour here comes with one.
Wpg2Builder& pen(Wpg2Builder& file, uint8_t r, uint8_t g, uint8_t b, uint16_t width) {
    file.penColour(r, g, b).record(0x27, {255, 255, 255, 0});
    return file.penSize(width);
}

// Every shape record of version 2, filled and framed, at either precision.
Wpg2Builder shapes2(uint8_t precision) {
    using namespace wpgtest;
    Wpg2Builder file(Width, Height, precision);
    file.layer(1);
    pen(file, 0x80, 0, 0, 24);
    file.polyline(Framed, {{200, 3400}, {900, 2500}, {1600, 3400}, {2300, 2500}});
    pen(file, 0, 0x40, 0xA0, 36).brushColour(0xF0, 0xC0, 0x20);
    file.polyline(Framed | Filled | Closed, {{300, 300}, {1800, 500}, {1200, 2100}, {600, 1500}});
    file.brushColour(0x30, 0xA0, 0x60).rectangle(Framed | Filled, 2600, 2500, 4400, 3400);
    file.brushColour(0xA0, 0x30, 0xC0).rectangle(Framed | Filled, 2000, 900, 2600, 2000, 120, 200);
    pen(file, 0x10, 0x10, 0x10, 18).brushColour(0x40, 0xC0, 0xF0);
    file.arc(Framed | Filled, 3500, 1300, 700, 500, 700, 0, 700, 0);
    file.brushColour(0xF0, 0x80, 0x80);
    file.polycurve(Framed | Filled | Closed,
                   {{300, 2200}, {500, 2400}, {700, 2600}, {900, 3000}, {1100, 2400}, {1300, 1800}});
    return file;
}

// A compound polygon with a hole, in a group with a plain shape, and a
// shape scaled and moved by its characterization.
Wpg2Builder structure2() {
    using namespace wpgtest;
    Wpg2Builder file(Width, Height);
    pen(file, 0, 0, 0, 20).brushColour(0x20, 0x60, 0xE0);
    file.group(2);
    file.compound(Framed | Filled | Closed, 2);
    file.polyline(0, {{300, 300}, {2300, 300}, {2300, 2300}, {300, 2300}, {300, 300}});
    file.polyline(0, {{800, 800}, {1800, 800}, {1800, 1800}, {800, 1800}, {800, 800}});
    file.brushColour(0xE0, 0x40, 0x40).rectangle(Framed | Filled, 2600, 300, 3200, 900);
    file.brushColour(0x40, 0xB0, 0x40);
    file.polyline(Framed | Filled | Closed | Scaled | Translated, {{0, 0}, {600, 0}, {300, 500}}, wpgtest::scaleAndTranslate(2, 2, 2800, 1500),
                  0x15);
    return file;
}

// Pen colours and widths from a hair to a sixth of an inch, round caps and joins.
Wpg2Builder widths2() {
    using namespace wpgtest;
    Wpg2Builder file(Width, Height);
    const uint16_t widths[] = {6, 12, 24, 48, 96, 200};
    for (int i = 0; i < 6; ++i) {
        pen(file, static_cast<uint8_t>(40 * i), static_cast<uint8_t>(200 - 30 * i), 0x80, widths[i]);
        file.polyline(Framed, {{300, 3300 - i * 400.0}, {2200, 3100 - i * 400.0}});
    }
    file.lineCap(1).lineJoin(1);
    pen(file, 0x22, 0x22, 0xAA, 150);
    file.polyline(Framed, {{2700, 400}, {3500, 1400}, {4300, 400}});
    return file;
}

// Dashed pens: the format's own styles and one it defines.
Wpg2Builder dashes2() {
    using namespace wpgtest;
    Wpg2Builder file(Width, Height);
    pen(file, 0, 0, 0, 24);
    file.penStyleDefinition(20, {{400, 200}});
    const uint16_t styles[] = {1, 2, 3, 12, 14, 20};
    for (int i = 0; i < 6; ++i) {
        file.penStyle(styles[i]);
        file.polyline(Framed, {{300, 3300 - i * 550.0}, {4500, 3300 - i * 550.0}});
    }
    return file;
}

// `records` records of version 2: attributes and shapes in turn.
Wpg2Builder manyRecords2(long records) {
    using namespace wpgtest;
    Wpg2Builder file(Width, Height);
    for (long i = 0; i + 2 < records; ++i) {
        const double x = static_cast<double>((i * 37) % (Width - 400));
        const double y = static_cast<double>((i * 91) % (Height - 400));
        const auto c = static_cast<uint8_t>(i);
        switch (i % 6) {
        case 0: file.brushColour(c, static_cast<uint8_t>(255 - c), 0x80); break;
        case 1: file.penColour(static_cast<uint8_t>(c / 2), 0, c).penSize(static_cast<uint16_t>(6 + i % 30)); ++i; break;
        case 2: file.polyline(Framed | Filled | Closed, {{x, y}, {x + 300, y + 40}, {x + 200, y + 300}, {x + 20, y + 200}}); break;
        case 3: file.rectangle(Framed | Filled, x, y, x + 350, y + 120); break;
        case 4: file.arc(Framed | Filled, x + 150, y + 150, 150, 90, 150, 0, 150, 0); break;
        case 5: file.polycurve(Framed, {{x, y}, {x, y}, {x + 100, y + 300}, {x + 200, y - 100}, {x + 300, y + 200}, {x + 300, y + 200}}); break;
        }
    }
    return file;
}

bool write(const std::string& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
    return static_cast<bool>(out);
}

bool write(const std::string& path, const Wpg1Builder& file) { return write(path, file.bytes()); }

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--records") {
        Wpg1Builder file = manyRecords(std::atol(argv[2]));
        return write(argv[3], file.end()) ? 0 : 1;
    }
    if (argc == 4 && std::string(argv[1]) == "--records2") {
        return write(argv[3], manyRecords2(std::atol(argv[2])).bytes()) ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_drawings DIR | make_drawings --records[2] N FILE\n");
        return 2;
    }
    const std::string dir = argv[1];
    const std::pair<const char*, Wpg1Builder> files[] = {
        {"v1-shapes", shapes()},   {"v1-colours", colours()}, {"v1-widths", widths()}, {"v1-fills", fills()},
        {"v1-defaults", defaults()}, {"v1-dashes", dashes()},  {"v1-arcs", arcs()},     {"v1-curves", curves()},
        {"v1-open-lines", openLines()},
    };
    for (const auto& [name, builder] : files) {
        Wpg1Builder file = builder;
        if (!write(dir + "/" + name + ".wpg", file.end())) return 1;
    }
    const std::pair<const char*, Wpg2Builder> files2[] = {
        {"v2-shapes", shapes2(0)}, {"v2-fixed", shapes2(1)}, {"v2-structure", structure2()},
        {"v2-widths", widths2()},  {"v2-dashes", dashes2()},
    };
    for (const auto& [name, builder] : files2) {
        if (!write(dir + "/" + name + ".wpg", builder.bytes())) return 1;
    }
    return 0;
}
