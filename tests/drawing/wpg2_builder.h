// SPDX-License-Identifier: MIT
// WPG version 2 drawings made record by record, for the drawing tests, the
// differential test's drawings and the benchmarks: the records of
// tests/support/wpg2_files.h with the vector records' fields.
#ifndef WPG_TESTS_WPG2_BUILDER_H
#define WPG_TESTS_WPG2_BUILDER_H

#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

#include "wpg2_files.h"
#include "wpg2_format.h"

namespace wpgtest {

// Object characterization flags, by shorter names.
constexpr uint16_t Winding = wpg2::FlagWinding;
constexpr uint16_t Filled = wpg2::FlagFilled;
constexpr uint16_t Closed = wpg2::FlagClosed;
constexpr uint16_t Framed = wpg2::FlagFramed;
constexpr uint16_t Scaled = wpg2::FlagScale;
constexpr uint16_t Skewed = wpg2::FlagSkew;
constexpr uint16_t Translated = wpg2::FlagTranslate;
constexpr uint16_t Rotated = wpg2::FlagRotate;

class Wpg2Builder {
public:
    // A page of `width` x `height` units of 1/1200 inch, positions at 16
    // bits (precision 0) or in 16.16 fixed point (precision 1).
    explicit Wpg2Builder(int width, int height, uint8_t precision = 0) : precision_(precision) {
        Bytes data;
        putWord(data, 1200);
        putWord(data, 1200);
        data.push_back(precision);
        for (double v : {0.0, 0.0, double(width), double(height), 0.0, 0.0, double(width), double(height)}) {
            coordinate(data, v);
        }
        file_.record(0x01, data);
    }

    Wpg2Builder& record(uint8_t type, const Bytes& data, uint32_t extension = 0) {
        file_.record(type, data, extension);
        return *this;
    }

    Wpg2Builder& penColour(uint8_t r, uint8_t g, uint8_t b) { return record(0x25, {r, g, b, 0}); }
    Wpg2Builder& brushColour(uint8_t r, uint8_t g, uint8_t b) { return record(0x31, {0, r, g, b, 0}); }
    // A brush gradient of two colours.
    Wpg2Builder& brushGradient(Rgb8 a, Rgb8 b) {
        Bytes data = {1};
        putWord(data, 2);
        data.insert(data.end(), {a.r, a.g, a.b, 0, b.r, b.g, b.b, 0});
        putWord(data, 0x8000);
        return record(0x31, data);
    }
    Wpg2Builder& penSize(uint16_t units) {
        Bytes data;
        putWord(data, units);
        return record(0x2B, data);
    }
    Wpg2Builder& penStyle(uint16_t style) {
        Bytes data;
        putWord(data, style);
        return record(0x29, data);
    }
    Wpg2Builder& penStyleDefinition(uint16_t style, const std::vector<std::pair<int, int>>& pairs) {
        Bytes data;
        putWord(data, style);
        putWord(data, static_cast<uint32_t>(pairs.size()));
        for (const auto& [on, off] : pairs) {
            length(data, on);
            length(data, off);
        }
        return record(0x08, data);
    }
    Wpg2Builder& lineCap(uint8_t cap) { return record(0x2D, {cap}); }
    Wpg2Builder& lineJoin(uint8_t join) { return record(0x2E, {join}); }
    Wpg2Builder& layer(uint16_t id) {
        Bytes data;
        putWord(data, id);
        return record(0x06, data);
    }

    Wpg2Builder& polyline(uint16_t flags, const std::vector<std::pair<double, double>>& points,
                          const Bytes& fields = {}, uint8_t type = 0x15) {
        Bytes data = characterization(flags, fields);
        putWord(data, static_cast<uint32_t>(points.size()));
        for (const auto& [x, y] : points) coordinates(data, {x, y});
        return record(type, data);
    }
    // Vertices with the control points before and after each.
    Wpg2Builder& polycurve(uint16_t flags, const std::vector<std::pair<double, double>>& triples) {
        Bytes data = characterization(flags);
        putWord(data, static_cast<uint32_t>(triples.size() / 3));
        for (const auto& [x, y] : triples) coordinates(data, {x, y});
        return record(0x17, data);
    }
    Wpg2Builder& rectangle(uint16_t flags, double x1, double y1, double x2, double y2, double rx = 0, double ry = 0) {
        Bytes data = characterization(flags);
        coordinates(data, {x1, y1, x2, y2, rx, ry});
        return record(0x18, data);
    }
    // Centre, radii, and the first and last points from the centre.
    Wpg2Builder& arc(uint16_t flags, double cx, double cy, double rx, double ry, double ix, double iy, double ex,
                     double ey, const Bytes& fields = {}) {
        Bytes data = characterization(flags, fields);
        coordinates(data, {cx, cy, rx, ry, ix, iy, ex, ey});
        return record(0x19, data);
    }
    // A compound polygon of the `count` shapes after it.
    Wpg2Builder& compound(uint16_t flags, uint32_t count) { return record(0x1A, characterization(flags), count); }
    Wpg2Builder& group(uint32_t count) { return record(0x20, characterization(0), count); }

    // A Text_Line and its Text_Data, `text` in the word processor's codes.
    Wpg2Builder& textLine(double x, double y, uint8_t horizontalAlign, const Bytes& text, int32_t angle = 0) {
        Bytes data = characterization(0);
        putWord(data, 0);
        coordinates(data, {x, y});
        data.push_back(horizontalAlign);
        data.push_back(0);
        putLong(data, static_cast<uint32_t>(angle) << 16);
        record(0x1C, data, 1);
        return record(0x0F, text);
    }
    Wpg2Builder& textBlock(double x1, double y1, double x2, double y2, const Bytes& text) {
        Bytes data = characterization(0);
        coordinates(data, {x1, y1, x2, y2});
        record(0x1D, data, 1);
        return record(0x0F, text);
    }

    // A Bitmap record filling the box (x1, y1) to (x2, y2) at a resolution
    // of `dpi`, and the Bitmap_Data record it holds: `rows` as they are
    // stored (raw, compression 0) at depth code `depthCode`.
    Wpg2Builder& bitmap(uint16_t flags, std::initializer_list<double> box, uint16_t columns, uint16_t rows,
                        uint8_t depthCode, const Bytes& pixels, const Bytes& fields = {}, uint16_t dpi = 300) {
        Bytes data = characterization(flags, fields);
        coordinates(data, box);
        for (int i = 0; i < 2; ++i) length(data, dpi);
        record(0x1B, data, 1);
        file_.bitmapData(columns, rows, depthCode, 0, pixels);
        return *this;
    }
    Wpg2Builder& palette(uint16_t first, const std::vector<Rgb8>& colours) {
        file_.palette(first, colours);
        return *this;
    }

    Bytes characterization(uint16_t flags, const Bytes& fields = {}) const {
        Bytes data;
        data.reserve(2 + fields.size());  // else GCC 12 at -O3 warns falsely of the insert overflowing
        putWord(data, flags);
        data.insert(data.end(), fields.begin(), fields.end());
        return data;
    }
    void coordinate(Bytes& data, double v) const {
        if (precision_ == 0) {
            putWord(data, static_cast<uint16_t>(static_cast<int16_t>(v)));
        } else {
            putLong(data, static_cast<uint32_t>(static_cast<int32_t>(v * 65536.0)));
        }
    }
    void coordinates(Bytes& data, std::initializer_list<double> values) const {
        for (double v : values) coordinate(data, v);
    }
    void length(Bytes& data, int v) const {
        if (precision_ == 0) {
            putWord(data, static_cast<uint16_t>(v));
        } else {
            putLong(data, static_cast<uint32_t>(v) << 16);
        }
    }

    // The file, ended.
    Bytes bytes() const {
        Wpg2File ended = file_;
        return ended.end().bytes();
    }

private:
    Wpg2File file_{0};
    uint8_t precision_;
};

inline Bytes textOf(const std::string& text) { return Bytes(text.begin(), text.end()); }

// The scale and translation fields of an object characterization (flags
// Scaled | Translated): 16.16 factors, then whole units.
inline Bytes scaleAndTranslate(double sx, double sy, int32_t tx, int32_t ty) {
    Bytes data;
    putLong(data, static_cast<uint32_t>(static_cast<int32_t>(sx * 65536)));
    putLong(data, static_cast<uint32_t>(static_cast<int32_t>(sy * 65536)));
    putWord(data, 0);
    putLong(data, static_cast<uint32_t>(tx));
    putWord(data, 0);
    putLong(data, static_cast<uint32_t>(ty));
    return data;
}

}  // namespace wpgtest

#endif
