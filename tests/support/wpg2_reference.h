// SPDX-License-Identifier: MIT
// A plain decoder of version 2 run-length rows, a byte at a time into the
// whole image, that the tests and the wpg2 fuzz target hold the reader's
// BitmapRows to: the codes are one stream over the rows, a byte after the
// XOR code takes the byte above it, a row repeat copies the row above (zeros
// above the first) and may stand only where a row begins.
#ifndef WPG_TESTS_WPG2_REFERENCE_H
#define WPG_TESTS_WPG2_REFERENCE_H

#include <cstddef>
#include <cstdint>
#include <vector>

namespace wpgtest {

struct ReferenceRows {
    enum class Fault { None, Truncated, RepeatInsideRow, BadSampleSize };
    std::vector<uint8_t> rows;   // the rows decoded in full, top first
    uint32_t rowsDone = 0;
    Fault fault = Fault::None;
};

inline ReferenceRows referenceDecode(const uint8_t* codes, size_t size, uint32_t rowBytes, uint32_t height) {
    ReferenceRows out;
    std::vector<uint8_t> above(rowBytes, 0), current(rowBytes, 0);
    uint32_t x = 0;
    bool xored = false;
    size_t at = 0;
    uint32_t sampleBytes = 1;
    uint8_t sample[8] = {};
    auto done = [&] { return out.rowsDone == height || out.fault != ReferenceRows::Fault::None; };
    auto giveRow = [&](const std::vector<uint8_t>& row) {
        out.rows.insert(out.rows.end(), row.begin(), row.end());
        ++out.rowsDone;
    };
    auto put = [&](uint8_t byte) {
        if (done()) return;
        current[x] = xored ? static_cast<uint8_t>(byte ^ above[x]) : byte;
        if (++x < rowBytes) return;
        giveRow(current);
        above = current;
        x = 0;
        xored = false;
    };
    auto take = [&](uint8_t& byte) {
        if (at == size) {
            out.fault = ReferenceRows::Fault::Truncated;
            return false;
        }
        byte = codes[at++];
        return true;
    };
    while (!done()) {
        uint8_t c = 0, n = 0;
        if (!take(c)) break;
        const bool counted = c == 0x7D || c == 0x7F || c == 0xFD || c == 0xFE || c == 0xFF;
        if (counted && !take(n)) break;
        if (c == 0x7D) {
            if (n < 1 || n > 8) out.fault = ReferenceRows::Fault::BadSampleSize;
            sampleBytes = n;
        } else if (c == 0x7E) {
            xored = !xored;
        } else if (c == 0x7F || c == 0xFF) {
            for (uint32_t i = 0; i < (n + 1u) * sampleBytes; ++i) put(c == 0x7F ? 0x00 : 0xFF);
        } else if (c == 0xFD) {
            for (uint32_t i = 0; i <= n; ++i) {
                for (uint32_t k = 0; k < sampleBytes; ++k) put(sample[k]);
            }
        } else if (c == 0xFE) {
            if (x != 0) {
                out.fault = ReferenceRows::Fault::RepeatInsideRow;
                break;
            }
            for (uint32_t i = 0; i <= n && !done(); ++i) giveRow(above);
        } else if (c & 0x80) {
            for (uint32_t k = 0; k < sampleBytes; ++k) {
                if (!take(sample[k])) return out;
            }
            for (uint32_t i = 0; i <= (c & 0x7Fu); ++i) {
                for (uint32_t k = 0; k < sampleBytes; ++k) put(sample[k]);
            }
        } else {
            for (uint32_t i = 0; i < (c + 1u) * sampleBytes && !done(); ++i) {
                uint8_t byte = 0;
                if (!take(byte)) return out;
                put(byte);
            }
        }
    }
    return out;
}

}  // namespace wpgtest

#endif
