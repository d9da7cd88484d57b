// SPDX-License-Identifier: MIT
// Writes the version 2 bitmaps that bench/compare.sh decodes, the same bytes
// every time: posterized rows (runs of 4 to 60 pixels of one colour, a row in
// eight repeating the one above), 4,000 x 3,000 pixels,
//
//   v2-8-raw.wpg   8 bits, a 256-colour palette, raw rows
//   v2-8-rle.wpg   the same, run-length coded
//   v2-24-raw.wpg  24 bits, raw rows
//   v2-24-rle.wpg  the same, run-length coded, samples of 3 bytes
//
//   wpg_bench_wpg2 DIR
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "wpg2_files.h"

namespace {

constexpr uint16_t Width = 4000;
constexpr uint16_t Height = 3000;

uint32_t nextRandom(uint64_t& state) {
    state ^= state >> 12;
    state ^= state << 25;
    state ^= state >> 27;
    return static_cast<uint32_t>((state * 0x2545F4914F6CDD1Dull) >> 32);
}

// Rows of `bytesPerPixel` bytes a pixel.
wpgtest::Bytes posterRows(size_t bytesPerPixel, uint64_t seed) {
    uint64_t state = seed * 0x9E3779B97F4A7C15ull + 1;
    const size_t rowBytes = size_t{Width} * bytesPerPixel;
    wpgtest::Bytes rows;
    rows.reserve(rowBytes * Height);
    for (uint32_t y = 0; y < Height; ++y) {
        if (y > 0 && nextRandom(state) % 8 == 0) {
            rows.insert(rows.end(), rows.end() - static_cast<long>(rowBytes), rows.end());
            continue;
        }
        for (uint32_t x = 0; x < Width;) {
            const uint32_t run = 4 + nextRandom(state) % 57;
            const uint32_t colour = nextRandom(state);
            for (uint32_t k = 0; k < run && x < Width; ++k, ++x) {
                for (size_t b = 0; b < bytesPerPixel; ++b) rows.push_back(static_cast<uint8_t>(colour >> (8 * b)));
            }
        }
    }
    return rows;
}

bool write(const std::string& path, const wpgtest::Bytes& bytes) {
    std::FILE* file = std::fopen(path.c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(bytes.data(), 1, bytes.size(), file) == bytes.size();
    return std::fclose(file) == 0 && written;
}

bool writeBitmap(const std::string& path, uint8_t depthCode, uint8_t compression, const wpgtest::Bytes& rows,
                 size_t bytesPerPixel) {
    wpgtest::Wpg2File file;
    file.start();
    if (bytesPerPixel == 1) {
        std::vector<wpgtest::Rgb8> colours;
        for (int i = 0; i < 256; ++i) colours.push_back({uint8_t(i), uint8_t(255 - i), uint8_t(i * 7)});
        file.palette(0, colours);
    }
    const auto sampleBytes = static_cast<uint32_t>(bytesPerPixel);
    const wpgtest::Bytes data =
        compression == 0 ? rows : wpgtest::encodeRunLength(rows, size_t{Width} * bytesPerPixel, sampleBytes);
    file.bitmap(300, 300).bitmapData(Width, Height, depthCode, compression, data).end();
    return write(path, file.bytes());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: wpg_bench_wpg2 DIR\n");
        return 2;
    }
    const std::string dir = argv[1];
    const wpgtest::Bytes indexed = posterRows(1, 8);
    const wpgtest::Bytes colour = posterRows(3, 24);
    const bool ok = writeBitmap(dir + "/v2-8-raw.wpg", 4, 0, indexed, 1) &&
                    writeBitmap(dir + "/v2-8-rle.wpg", 4, 1, indexed, 1) &&
                    writeBitmap(dir + "/v2-24-raw.wpg", 8, 0, colour, 3) &&
                    writeBitmap(dir + "/v2-24-rle.wpg", 8, 1, colour, 3);
    if (!ok) {
        std::fprintf(stderr, "wpg_bench_wpg2: cannot write into %s\n", dir.c_str());
        return 1;
    }
    return 0;
}
