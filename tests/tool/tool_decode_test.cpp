// SPDX-License-Identifier: MIT
// WPG rows to PBM, PGM, PPM and PNG, checked pixel by pixel against the rows'
// indices: every depth, widths that end inside a byte with stray bits after
// the last pixel, colour maps shorter than the depth reaches.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <random>
#include <string>

#include "test_files.h"
#include "tool_support.h"

using tooltest::runTool;
using tooltest::ScratchDir;
using testfiles::Bytes;
using wpgtool::Rgb;

namespace {

// Builds small WPG files from random packed rows, runs the tool on each and compares what it
// writes with expectations worked out from the same rows. A Source holds both sides of the
// comparison: the file's bytes, and the indices and colour map they came from. The PNM outputs are
// compared byte for byte with files assembled here, while the PNG is read back and its indices and
// palette are compared.
struct Source {
    int depth;
    uint32_t width;
    uint32_t height;
    std::vector<Rgb> map;
    // Rows follow each other without padding, so pixel (x, y) is at y * width + x.
    std::vector<uint8_t> indices;  // one a pixel
    Bytes file;
};

// Rows of random packed bytes, each one literal code, so the bits after the
// last pixel are random too.
Source makeSource(std::mt19937& random, int depth, uint32_t width, std::vector<Rgb> map) {
    Source s{depth, width, 5, std::move(map), {}, {}};
    const uint32_t rowBytes = wpg::packedRowBytes(depth, static_cast<int32_t>(width));
    Bytes codes;
    std::vector<uint8_t> row(width);
    for (uint32_t y = 0; y < s.height; ++y) {
        Bytes packed(rowBytes);
        for (uint8_t& b : packed) b = uint8_t(random());
        // A code byte with its high bit clear is a count of literal bytes, so a row must stay
        // under 128 bytes; the widest here has 13.
        codes.push_back(uint8_t(rowBytes));
        codes.insert(codes.end(), packed.begin(), packed.end());
        // Only width indices are taken from the row. At 1 bit and width 13, two bytes are packed
        // and the last three bits are left out of the expected pixels.
        wpgtool::unpackRow(packed.data(), depth, width, row.data());
        s.indices.insert(s.indices.end(), row.begin(), row.end());
    }
    std::vector<std::array<uint8_t, 3>> entries;
    for (const Rgb& c : s.map) entries.push_back({c.r, c.g, c.b});
    testfiles::WpgBuilder builder;
    builder.start(uint16_t(width), uint16_t(s.height)).colorMap(0, entries);
    builder.bitmap(uint16_t(width), uint16_t(s.height), uint16_t(depth), codes).end();
    s.file = builder.bytes();
    return s;
}

// An index past the end of the map counts as black, the same rule the expected PNG palette
// follows.
Rgb colourOf(const Source& s, uint8_t index) { return index < s.map.size() ? s.map[index] : Rgb{}; }
// The weights add up to 1000 and the 500 rounds to nearest, so greys keep their value and white
// gives 255 without overflowing the byte.
uint8_t luminance(Rgb c) { return uint8_t((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }

std::string header(const char* magic, const Source& s, bool maxValue) {
    return std::string(magic) + "\n" + std::to_string(s.width) + " " + std::to_string(s.height) + "\n" +
           (maxValue ? "255\n" : "");
}

Bytes expectedPnm(const Source& s, char kind) {
    const std::string head = header(kind == '4' ? "P4" : kind == '5' ? "P5" : "P6", s, kind != '4');
    Bytes out(head.begin(), head.end());
    for (uint32_t y = 0; y < s.height; ++y) {
        // Starts at zero for each row, so the padding bits after the last pixel are expected
        // clear, whatever the source row had there.
        Bytes bits((s.width + 7) / 8, 0);
        for (uint32_t x = 0; x < s.width; ++x) {
            const Rgb c = colourOf(s, s.indices[y * s.width + x]);
            // In PBM a set bit is black and the leftmost pixel is the high bit: x = 9 sets 0x40 in
            // byte 1.
            if (kind == '4' && luminance(c) < 128) bits[x / 8] |= uint8_t(0x80 >> (x % 8));
            if (kind == '5') out.push_back(luminance(c));
            if (kind == '6') out.insert(out.end(), {c.r, c.g, c.b});
        }
        if (kind == '4') out.insert(out.end(), bits.begin(), bits.end());
    }
    return out;
}

std::vector<Rgb> randomColours(std::mt19937& random, size_t count) {
    std::vector<Rgb> out;
    for (size_t i = 0; i < count; ++i) out.push_back(Rgb{uint8_t(random()), uint8_t(random()), uint8_t(random())});
    return out;
}

}  // namespace

TEST(ToolDecode, EveryOutputKindShowsTheRowsPixels) {
    std::mt19937 random(8);
    const Rgb black{0, 0, 0}, white{255, 255, 255}, dark{40, 40, 40}, light{200, 200, 200};
    struct Case {
        int depth;
        uint32_t width;
        std::vector<Rgb> map;
    };
    // One generator feeds the maps and then the rows, so adding or moving a case changes the
    // random data of others.
    const Case cases[] = {
        {1, 13, {black, white}},
        {1, 16, {white, black}},
        {1, 9, {dark, black}},    // both dark: PBM all black
        {1, 7, {light, white}},   // both light: PBM all white
        {1, 11, {light}},         // a map of one colour: index 1 is black
        {4, 7, randomColours(random, 16)},
        {4, 9, randomColours(random, 5)},
        {4, 10, {white, dark, black}},
        {8, 13, randomColours(random, 256)},
        {8, 6, randomColours(random, 40)},
    };
    ScratchDir dir;
    for (const Case& c : cases) {
        const Source s = makeSource(random, c.depth, c.width, c.map);
        SCOPED_TRACE("depth " + std::to_string(c.depth) + " width " + std::to_string(c.width) + " map of " +
                     std::to_string(c.map.size()));
        tooltest::writeBytes(dir.file("in.wpg"), s.file);
        for (const char* kind : {"pbm", "pgm", "ppm"}) {
            // The output names are reused from case to case, hence --force.
            ASSERT_EQ(runTool(dir.path(), std::string("convert --force in.wpg out.") + kind).status, 0);
            // The middle letter picks the format: b gives P4, g gives P5 and p gives P6.
            EXPECT_EQ(tooltest::readBytes(dir.file(std::string("out.") + kind)), expectedPnm(s, kind[1] == 'b' ? '4' : kind[1] == 'g' ? '5' : '6'))
                << kind;
        }
        for (const char* level : {"fast", "default", "best"}) {
            ASSERT_EQ(runTool(dir.path(), std::string("convert --force --png-compression ") + level + " in.wpg out.png").status, 0);
            const wpgtool::RasterImage png = tooltest::readPngFile(dir.file("out.png"));
            ASSERT_EQ(png.kind, wpgtool::PixelKind::Indexed);
            EXPECT_EQ(png.indexBits, c.depth);
            EXPECT_EQ(png.samples, s.indices) << level;
            // The palette is the map, and black entries up to the highest index used.
            const uint8_t highest = *std::max_element(s.indices.begin(), s.indices.end());
            std::vector<Rgb> expected = std::vector<Rgb>(c.map.begin(), c.map.begin() + std::min<size_t>(c.map.size(), size_t{1} << c.depth));
            // Only ever lengthens the palette: with a map of three colours and a highest index of
            // 15, thirteen black entries are added.
            if (highest >= expected.size()) expected.resize(highest + 1u);
            EXPECT_EQ(png.palette, expected) << level;
        }
    }
}
