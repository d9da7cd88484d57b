// SPDX-License-Identifier: MIT
// The tool's writers done the plain way, a pixel at a time, from the rules
// rather than from the tool's code: PBM, PGM and PPM images of a bitmap, its
// thumbnail, and the exact palette and indices an image of few colours is
// written to WPG with. Tests and fuzz targets hold the tool's
// word-at-a-time loops, its colour census and its index tables to these.
#ifndef WPG_TEST_REFERENCE_WRITERS_H
#define WPG_TEST_REFERENCE_WRITERS_H

#include <cstdint>
#include <map>
#include <string>
#include <tuple>
#include <vector>

#include "image.h"

namespace reference {

// A bitmap as the colour of each pixel, row by row.
struct Pixels {
    uint32_t width = 0;
    uint32_t height = 0;
    std::vector<wpgtool::Rgb> colours;
};

inline wpgtool::Rgb colourAt(const Pixels& p, uint32_t x, uint32_t y) { return p.colours[size_t{y} * p.width + x]; }

// The pixels of packed rows of `depth` bits a pixel: indices of 1, 2, 4 or
// 8 bits, the first pixel in the high bits, into `palette` (past which they
// show black), or red, green and blue bytes at 24 bits. Each row holds
// (width * depth + 7) / 8 bytes.
inline Pixels pixelsOf(int depth, uint32_t width, const std::vector<wpgtool::Rgb>& palette,
                       const std::vector<const uint8_t*>& rows) {
    Pixels p{width, static_cast<uint32_t>(rows.size()), {}};
    for (const uint8_t* row : rows) {
        for (uint32_t x = 0; x < width; ++x) {
            if (depth == 24) {
                p.colours.push_back(wpgtool::Rgb{row[3 * x], row[3 * x + 1], row[3 * x + 2]});
                continue;
            }
            const uint32_t bit = x * static_cast<uint32_t>(depth);
            const uint32_t index = (row[bit / 8] >> (8 - depth - bit % 8)) & ((1u << depth) - 1);
            p.colours.push_back(index < palette.size() ? palette[index] : wpgtool::Rgb{});
        }
    }
    return p;
}

// Rec. 601 weights, rounded.
inline uint8_t luminance(wpgtool::Rgb c) {
    return static_cast<uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u);
}

enum class PnmOut { Pbm, Pgm, Ppm };

// A PBM's set bits are its dark pixels (luminance below 128), eight to a byte,
// each row padded to a byte with zeros; PGM holds luminance, PPM the colours.
inline std::vector<uint8_t> pnmOf(const Pixels& p, PnmOut kind) {
    const bool bits = kind == PnmOut::Pbm;
    const std::string head = std::string(bits ? "P4" : kind == PnmOut::Pgm ? "P5" : "P6") + "\n" +
                             std::to_string(p.width) + " " + std::to_string(p.height) + "\n" + (bits ? "" : "255\n");
    std::vector<uint8_t> out(head.begin(), head.end());
    for (uint32_t y = 0; y < p.height; ++y) {
        std::vector<uint8_t> line((p.width + 7) / 8, 0);
        for (uint32_t x = 0; x < p.width; ++x) {
            const wpgtool::Rgb c = colourAt(p, x, y);
            if (bits && luminance(c) < 128) line[x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            if (kind == PnmOut::Pgm) out.push_back(luminance(c));
            if (kind == PnmOut::Ppm) out.insert(out.end(), {c.r, c.g, c.b});
        }
        if (bits) out.insert(out.end(), line.begin(), line.end());
    }
    return out;
}

// A thumbnail of `width` x `height` (at most the bitmap's): source pixel
// (x, y) belongs to thumbnail pixel (x * width / p.width, y * height /
// p.height), and each thumbnail pixel is the mean of its pixels' red, green
// and blue, rounded half up. Three bytes a pixel, row by row.
inline std::vector<uint8_t> thumbnailOf(const Pixels& p, uint32_t width, uint32_t height) {
    std::vector<uint64_t> sums(size_t{width} * height * 3), counts(size_t{width} * height);
    for (uint32_t y = 0; y < p.height; ++y) {
        for (uint32_t x = 0; x < p.width; ++x) {
            const size_t at = static_cast<size_t>(uint64_t{y} * height / p.height) * width +
                              static_cast<size_t>(uint64_t{x} * width / p.width);
            const wpgtool::Rgb c = colourAt(p, x, y);
            sums[at * 3] += c.r;
            sums[at * 3 + 1] += c.g;
            sums[at * 3 + 2] += c.b;
            ++counts[at];
        }
    }
    std::vector<uint8_t> out(sums.size());
    for (size_t i = 0; i < out.size(); ++i) out[i] = static_cast<uint8_t>((sums[i] + counts[i / 3] / 2) / counts[i / 3]);
    return out;
}

// Every colour an image holds, sorted by red, then green, then blue, and
// each pixel's place in that list (meaningful for at most 256 colours).
struct ExactColours {
    std::vector<wpgtool::Rgb> palette;
    std::vector<uint8_t> indices;
};

inline ExactColours exactColoursOf(const std::vector<wpgtool::Rgb>& pixels) {
    auto key = [](wpgtool::Rgb c) { return std::make_tuple(c.r, c.g, c.b); };
    std::map<std::tuple<uint8_t, uint8_t, uint8_t>, size_t> place;  // in that order
    for (const wpgtool::Rgb& c : pixels) place.emplace(key(c), 0);
    ExactColours out;
    for (auto& [colour, index] : place) {
        index = out.palette.size();
        out.palette.push_back(wpgtool::Rgb{std::get<0>(colour), std::get<1>(colour), std::get<2>(colour)});
    }
    for (const wpgtool::Rgb& c : pixels) out.indices.push_back(static_cast<uint8_t>(place.find(key(c))->second));
    return out;
}

}  // namespace reference

#endif
