// SPDX-License-Identifier: MIT
// Writes the generated drawings of the differential test and the benchmark:
//
//   make_drawings DIR             the differential test's drawings, DIR/NAME.wpg
//   make_drawings --records N F   one drawing of N records (polygons, lines,
//                                 ellipses, curves and their attributes)
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>

#include "wpg1_builder.h"

namespace {

using wpgtest::Wpg1Builder;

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

bool write(const std::string& path, const Wpg1Builder& file) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(file.bytes().data()), static_cast<std::streamsize>(file.bytes().size()));
    return static_cast<bool>(out);
}

}  // namespace

int main(int argc, char** argv) {
    if (argc == 4 && std::string(argv[1]) == "--records") {
        Wpg1Builder file = manyRecords(std::atol(argv[2]));
        return write(argv[3], file.end()) ? 0 : 1;
    }
    if (argc != 2) {
        std::fprintf(stderr, "usage: make_drawings DIR | make_drawings --records N FILE\n");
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
    return 0;
}
