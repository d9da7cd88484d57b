// SPDX-License-Identifier: MIT
// Writes the images that bench/compare.sh converts, the same bytes every time:
//
//   page.pbm     1-bit A4 page at 600 dpi, 5,100 x 6,600: white, text-like strokes
//   noise.pgm    8-bit noise, 3,000 x 2,000
//   clipart.ppm  4,000 x 3,000 in 16 colours, shapes dithered between two of them
//   poster.pgm   8-bit posterized, 4,000 x 3,000: runs of 4 to 60 pixels
//
// and with --batch, 500 smaller images of the four kinds in turn; with
// --small, 2,000 icons of the four kinds in turn.
//
//   wpg_bench_images DIR [--batch | --small]
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

namespace {

// xorshift64*: small, fast and the same on every machine.
class Random {
public:
    // A xorshift state of 0 would stay 0 for good; the + 1 makes seed 0 start from 1.
    explicit Random(uint64_t seed) : state_(seed * 0x9E3779B97F4A7C15ull + 1) {}
    // The multiplication shapes only the result, not the stored state, and the upper 32 bits of
    // the product are returned.
    uint32_t next() {
        state_ ^= state_ >> 12;
        state_ ^= state_ << 25;
        state_ ^= state_ >> 27;
        return static_cast<uint32_t>((state_ * 0x2545F4914F6CDD1Dull) >> 32);
    }
    // Gives 0 to n - 1; n must not be 0, as the remainder would be undefined.
    uint32_t below(uint32_t n) { return next() % n; }

private:
    uint64_t state_;
};

// Rows lie one after another from the top without padding, which lets writePgm write the pixels
// unchanged. at() checks no bounds, so callers clip first.
struct Plane {
    uint32_t width;
    uint32_t height;
    std::vector<uint8_t> pixels;  // one byte a pixel: an index, a grey or a bit
    uint8_t& at(uint32_t x, uint32_t y) { return pixels[static_cast<size_t>(y) * width + x]; }
};

// Clips at the right and bottom edges only; the unsigned start coordinates cannot lie left of or
// above the plane.
void fillBox(Plane& plane, uint32_t x0, uint32_t y0, uint32_t w, uint32_t h, uint8_t value) {
    for (uint32_t y = y0; y < y0 + h && y < plane.height; ++y) {
        for (uint32_t x = x0; x < x0 + w && x < plane.width; ++x) plane.at(x, y) = value;
    }
}

// Lines of words of glyphs, each glyph a few strokes; 1 is black. Sizes scale
// with the page width (600 dpi at 5,100 pixels).
Plane page(uint32_t width, uint32_t height, uint64_t seed) {
    Random random(seed);
    Plane plane{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 0)};
    const uint32_t unit = width / 850 + 1;  // a stroke's thickness
    const uint32_t margin = width / 17;
    const uint32_t glyphWidth = 6 * unit, glyphHeight = 8 * unit, lineHeight = 16 * unit;
    for (uint32_t y = margin; y + glyphHeight < height - margin; y += lineHeight) {
        uint32_t x = margin;
        while (x + glyphWidth < width - margin) {
            const uint32_t letters = 2 + random.below(8);
            // The margin is tested again for each letter, so a word that reaches it is cut short
            // rather than drawn past it.
            for (uint32_t l = 0; l < letters && x + glyphWidth < width - margin; ++l, x += glyphWidth + unit) {
                for (uint32_t s = 1 + random.below(2); s > 0; --s) {
                    // Leaving a unit out of the offset's range keeps the stroke inside its glyph:
                    // with a unit of 7 it starts at 0 to 34 and ends by 41 of 42.
                    fillBox(plane, x + random.below(glyphWidth - unit), y, unit, glyphHeight / 2 + random.below(glyphHeight / 2), 1);
                }
                fillBox(plane, x, y + random.below(glyphHeight - unit), glyphWidth - random.below(glyphWidth / 2), unit, 1);
            }
            // Together with the unit already added after the last glyph, this makes a word gap of
            // four units.
            x += 3 * unit;
        }
    }
    return plane;
}

Plane noise(uint32_t width, uint32_t height, uint64_t seed) {
    Random random(seed);
    Plane plane{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    for (uint8_t& p : plane.pixels) p = static_cast<uint8_t>(random.next());
    return plane;
}

// Overlapping boxes, each two colours dithered through a 4 x 4 ordered matrix.
Plane clipart(uint32_t width, uint32_t height, uint64_t seed) {
    static const uint8_t bayer[4][4] = {{0, 8, 2, 10}, {12, 4, 14, 6}, {3, 11, 1, 9}, {15, 7, 13, 5}};
    Random random(seed);
    Plane plane{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height, 0)};
    const uint32_t shapes = 60;
    for (uint32_t s = 0; s < shapes; ++s) {
        // At a width of 4,000 a box is 400 to 1,732 pixels wide. Width and height must be at least
        // 3, or below() would get 0.
        const uint32_t w = width / 10 + random.below(width / 3), h = height / 10 + random.below(height / 3);
        const uint32_t x0 = random.below(width), y0 = random.below(height);
        const uint8_t a = static_cast<uint8_t>(random.below(16)), b = static_cast<uint8_t>(random.below(16));
        // The matrix holds 0 to 15 once each, so the level is the number of pixels in 16 that get
        // colour a: 0 gives plain b, 8 an even mix, 16 plain a.
        const uint32_t level = random.below(17);
        for (uint32_t y = y0; y < y0 + h && y < height; ++y) {
            // The matrix is indexed by image position, not box position, so the patterns of
            // overlapping boxes line up. Later boxes overwrite earlier ones.
            for (uint32_t x = x0; x < x0 + w && x < width; ++x) plane.at(x, y) = bayer[y % 4][x % 4] < level ? a : b;
        }
    }
    return plane;
}

Plane poster(uint32_t width, uint32_t height, uint64_t seed) {
    Random random(seed);
    Plane plane{width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height)};
    for (uint32_t y = 0; y < height; ++y) {
        for (uint32_t x = 0; x < width;) {
            // 4 plus 0 to 56 gives the 4 to 60 pixels; the last run of a row may be shorter, since
            // runs stop at the edge.
            const uint32_t run = 4 + random.below(57);
            const uint8_t value = static_cast<uint8_t>(random.next());
            for (uint32_t k = 0; k < run && x < width; ++k, ++x) plane.at(x, y) = value;
        }
    }
    return plane;
}

bool writeFile(const std::string& path, const std::string& header, const std::vector<uint8_t>& body) {
    std::FILE* f = std::fopen(path.c_str(), "wb");
    if (f == nullptr) return false;
    const bool ok = std::fwrite(header.data(), 1, header.size(), f) == header.size() &&
                    std::fwrite(body.data(), 1, body.size(), f) == body.size();
    // fclose comes first in the test so that the file is closed even after a failed write. Its
    // result counts too, because buffered bytes may fail only when they are flushed here.
    return std::fclose(f) == 0 && ok;
}

std::string dimensions(const Plane& plane) {
    return std::to_string(plane.width) + " " + std::to_string(plane.height) + "\n";
}

bool writePbm(const std::string& path, const Plane& plane) {
    // Each row is padded to whole bytes: 5,100 pixels take 638 bytes, the last 4 bits staying 0.
    const uint32_t rowBytes = (plane.width + 7) / 8;
    std::vector<uint8_t> body(static_cast<size_t>(rowBytes) * plane.height, 0);
    for (uint32_t y = 0; y < plane.height; ++y) {
        for (uint32_t x = 0; x < plane.width; ++x) {
            if (plane.pixels[static_cast<size_t>(y) * plane.width + x]) {
                // The leftmost pixel goes in the high bit: x = 10 sets 0x20 in byte 1.
                body[static_cast<size_t>(y) * rowBytes + x / 8] |= static_cast<uint8_t>(0x80 >> (x % 8));
            }
        }
    }
    return writeFile(path, "P4\n" + dimensions(plane), body);
}

bool writePgm(const std::string& path, const Plane& plane) {
    return writeFile(path, "P5\n" + dimensions(plane) + "255\n", plane.pixels);
}

// Looks each index up in 16 random colours drawn from the seed. Indices must be below 16, as those
// from clipart are; larger ones would read past the table.
bool writePpm(const std::string& path, const Plane& plane, uint64_t seed) {
    Random random(seed);
    uint8_t colours[16][3];
    for (auto& c : colours) {
        for (uint8_t& channel : c) channel = static_cast<uint8_t>(random.next());
    }
    std::vector<uint8_t> body;
    body.reserve(plane.pixels.size() * 3);
    for (uint8_t index : plane.pixels) body.insert(body.end(), colours[index], colours[index] + 3);
    return writeFile(path, "P6\n" + dimensions(plane) + "255\n", body);
}

// Adds the extension to the path itself, and any kind other than 0 to 2 makes a poster.
bool writeKind(const std::string& path, int kind, uint32_t width, uint32_t height, uint64_t seed) {
    switch (kind) {
    case 0: return writePbm(path + ".pbm", page(width, height, seed));
    case 1: return writePgm(path + ".pgm", noise(width, height, seed));
    case 2: return writePpm(path + ".ppm", clipart(width, height, seed), seed);
    default: return writePgm(path + ".pgm", poster(width, height, seed));
    }
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: wpg_bench_images DIR [--batch | --small]\n");
        return 2;
    }
    const std::string dir = argv[1];
    bool ok = true;
    if (argc > 2 && std::strcmp(argv[2], "--batch") == 0) {
        // Smaller images of each kind in turn: a 150 dpi page, and the others at a fifth of the size.
        const uint32_t sizes[4][2] = {{1275, 1650}, {600, 400}, {800, 600}, {800, 600}};
        for (int n = 0; n < 500 && ok; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/%03d", n);
            ok = writeKind(dir + name, n % 4, sizes[n % 4][0], sizes[n % 4][1], 1000 + n);
        }
    } else if (argc > 2 && std::strcmp(argv[2], "--small") == 0) {
        // 64 to 95 x 48 pixels: a batch whose time goes to its files, not its pixels.
        for (int n = 0; n < 2000 && ok; ++n) {
            char name[32];
            std::snprintf(name, sizeof name, "/s%04d", n);
            ok = writeKind(dir + name, n % 4, 64 + n % 32, 48, 5000 + n);
        }
    } else {
        ok = writeKind(dir + "/page", 0, 5100, 6600, 1) && writeKind(dir + "/noise", 1, 3000, 2000, 2) &&
             writeKind(dir + "/clipart", 2, 4000, 3000, 3) && writeKind(dir + "/poster", 3, 4000, 3000, 4);
    }
    if (!ok) std::perror(dir.c_str());
    return ok ? 0 : 1;
}
