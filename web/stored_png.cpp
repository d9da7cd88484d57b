// SPDX-License-Identifier: MIT
#include "stored_png.h"

#include <algorithm>
#include <array>

namespace wpgweb {
namespace {

// Builds a complete PNG in memory without compressing anything. The two public functions choose a
// colour type and row width, and pngOf lays out the rows, each led by a filter byte. storedZlib
// wraps those rows as a valid zlib stream, and putChunk frames each part with its length and CRC.
// Pixel buffers are read unchecked, so the caller must supply rows times the row width in bytes.
constexpr uint8_t Signature[] = {0x89, 'P', 'N', 'G', 0x0D, 0x0A, 0x1A, 0x0A};
constexpr uint8_t TrueColourType = 2;
constexpr uint8_t PaletteColourType = 3;
// A stored block gives its length in 16 bits.
constexpr size_t MaxStoredBlock = 65535;

// Returns the running value without the final inversion, which putChunk applies.
uint32_t crc32(const uint8_t* bytes, size_t count, uint32_t crc = 0xFFFFFFFFu) {
    static const auto table = [] {
        std::array<uint32_t, 256> entries{};
        for (uint32_t n = 0; n < 256; ++n) {
            uint32_t c = n;
            for (int k = 0; k < 8; ++k) c = (c & 1) ? 0xEDB88320u ^ (c >> 1) : c >> 1;
            entries[n] = c;
        }
        return entries;
    }();
    for (size_t i = 0; i < count; ++i) crc = table[(crc ^ bytes[i]) & 0xFF] ^ (crc >> 8);
    return crc;
}

void putBe32(std::string& out, uint32_t value) {
    // High byte first, as PNG wants: 258 becomes 00 00 01 02.
    for (int shift = 24; shift >= 0; shift -= 8) out.push_back(static_cast<char>(value >> shift));
}

void putChunk(std::string& out, const char* type, const std::string& data) {
    putBe32(out, static_cast<uint32_t>(data.size()));
    // The CRC covers type and data but not the length, so the two are joined first.
    const std::string typed = std::string(type, 4) + data;
    out += typed;
    putBe32(out, crc32(reinterpret_cast<const uint8_t*>(typed.data()), typed.size()) ^ 0xFFFFFFFFu);
}

// A zlib stream of stored blocks: the header, blocks of at most 65,535
// bytes (final flag, length, its complement), the Adler-32 of the data.
std::string storedZlib(const std::string& data) {
    std::string out = "\x78\x01";
    uint32_t a = 1;
    uint32_t b = 0;
    for (const char c : data) {
        // Reducing at each step keeps both sums below 65521, so they fit the two 16-bit halves
        // joined below.
        a = (a + static_cast<uint8_t>(c)) % 65521;
        b = (b + a) % 65521;
    }
    size_t at = 0;
    // The body runs once even for empty data, since the stream needs a final block. 70,000 bytes
    // give a block of 65,535, then a final one of 4,465.
    do {
        const size_t length = std::min(MaxStoredBlock, data.size() - at);
        const bool final = at + length == data.size();
        out.push_back(final ? 1 : 0);
        // Low byte first here, unlike the big-endian chunk fields and Adler-32.
        out.push_back(static_cast<char>(length & 0xFF));
        out.push_back(static_cast<char>(length >> 8));
        out.push_back(static_cast<char>(~length & 0xFF));
        out.push_back(static_cast<char>((~length >> 8) & 0xFF));
        out.append(data, at, length);
        at += length;
    } while (at < data.size());
    putBe32(out, (b << 16) | a);
    return out;
}

// The PNG of 8-bit samples of `colourType`, its palette (PLTE) unless
// empty, and rows of `rowBytes` bytes each.
std::string pngOf(uint32_t columns, uint32_t rows, uint8_t colourType, const std::string& colours,
                  const uint8_t* pixels, size_t rowBytes) {
    std::string header;
    putBe32(header, columns);
    putBe32(header, rows);
    // Eight bits a sample and the colour type, then zeros for the compression, filter and
    // interlace methods.
    header += std::string{char{8}, char(colourType), 0, 0, 0};
    // Each row after its filter byte: none.
    std::string data;
    data.reserve((rowBytes + 1) * rows);
    for (uint32_t y = 0; y < rows; ++y) {
        data.push_back(0);
        data.append(reinterpret_cast<const char*>(pixels) + y * rowBytes, rowBytes);
    }
    std::string png(reinterpret_cast<const char*>(Signature), sizeof Signature);
    putChunk(png, "IHDR", header);
    // PLTE has to come before IDAT.
    if (!colours.empty()) putChunk(png, "PLTE", colours);
    putChunk(png, "IDAT", storedZlib(data));
    putChunk(png, "IEND", "");
    return png;
}

}  // namespace

std::string storedPng(uint32_t columns, uint32_t rows, const std::vector<uint8_t>& indices,
                      const std::vector<wpgtool::Rgb>& palette) {
    std::string colours;
    for (const wpgtool::Rgb& c : palette) colours += std::string{char(c.r), char(c.g), char(c.b)};
    return pngOf(columns, rows, PaletteColourType, colours, indices.data(), columns);
}

std::string storedRgbPng(uint32_t columns, uint32_t rows, const std::vector<uint8_t>& rgb) {
    return pngOf(columns, rows, TrueColourType, "", rgb.data(), size_t{columns} * 3);
}

}  // namespace wpgweb
