// SPDX-License-Identifier: MIT
// WPG version 1 files made record by record, for the drawing tests, the
// differential test's drawings and the benchmarks.
#ifndef WPG_TESTS_WPG1_BUILDER_H
#define WPG_TESTS_WPG1_BUILDER_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <utility>
#include <vector>

namespace wpgtest {

using Bytes = std::vector<uint8_t>;

// Builds a version 1 file in memory as one growing byte vector. The constructor lays down the
// 16-byte header, and each shape or attribute method packs its fields and passes them to record(),
// which appends a type, a length and the data. The methods return the builder, so calls chain, and
// the order of calls is the order of records in the file. Nothing is checked here: a missing start
// record or a count that does not match its data goes into the file as given, which the error
// tests rely on.
class Wpg1Builder {
public:
    Wpg1Builder() { bytes_ = {0xFF, 'W', 'P', 'C', 16, 0, 0, 0, 1, 0x16, 1, 0, 0, 0, 0, 0}; }

    // A record of any type with `data`, in the shortest length form.
    Wpg1Builder& record(uint8_t type, const Bytes& data) {
        bytes_.push_back(type);
        const size_t n = data.size();
        // 0xFF marks the longer forms, so 254 is the largest length one byte can hold; a length of
        // 255 is written as FF FF 00.
        if (n < 0xFF) {
            bytes_.push_back(static_cast<uint8_t>(n));
        } else if (n < 0x8000) {
            bytes_.push_back(0xFF);
            word(bytes_, n);
        } else {
            bytes_.push_back(0xFF);
            // The top bit of the first word tells a reader that a second word follows, and the
            // high half of the length comes first. A length of 70,000 (0x11170) gives the words
            // 0x8001 and 0x1170, so the bytes FF 01 80 70 11.
            word(bytes_, 0x8000 | (n >> 16));
            word(bytes_, n & 0xFFFF);
        }
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }
    Wpg1Builder& start(uint16_t width, uint16_t height) { return record(0x0F, fields({}, {1, 0}, {width, height})); }
    Wpg1Builder& end() { return record(0x10, {}); }
    Wpg1Builder& colourMap(uint16_t first, const std::vector<std::array<uint8_t, 3>>& colours) {
        Bytes data = fields({first, static_cast<int>(colours.size())});
        for (const auto& c : colours) data.insert(data.end(), c.begin(), c.end());
        return record(0x0E, data);
    }
    Wpg1Builder& fill(uint8_t style, uint8_t colour) { return record(0x01, {style, colour}); }
    Wpg1Builder& line(uint8_t style, uint8_t colour, uint16_t width) {
        return record(0x02, fields({}, {style, colour}, {width}));
    }
    Wpg1Builder& segment(int x1, int y1, int x2, int y2) { return record(0x05, fields({x1, y1, x2, y2})); }
    Wpg1Builder& polyline(const std::vector<std::pair<int, int>>& points) { return record(0x06, counted(points)); }
    Wpg1Builder& polygon(const std::vector<std::pair<int, int>>& points) { return record(0x08, counted(points)); }
    Wpg1Builder& rectangle(int x, int y, int width, int height) { return record(0x07, fields({x, y, width, height})); }
    Wpg1Builder& ellipse(int cx, int cy, int rx, int ry, int rotation = 0, int startAngle = 0, int endAngle = 0,
                         int flags = 0) {
        return record(0x09, fields({cx, cy, rx, ry, rotation, startAngle, endAngle, flags}));
    }
    Wpg1Builder& curvedPolyline(const std::vector<std::pair<int, int>>& points) {
        // Four zero bytes stand before the point count in this record, where polyline() and
        // polygon() begin with the count itself.
        Bytes data = {0, 0, 0, 0};
        const Bytes rest = counted(points);
        data.insert(data.end(), rest.begin(), rest.end());
        return record(0x13, data);
    }
    // Character width and height, font number, alignment, colour, angle.
    Wpg1Builder& textAttributes(int height, int font, uint8_t align, uint8_t colour, int angle = 0) {
        Bytes data = fields({height / 2, height});
        // These ten zero bytes put the font at byte 14, the alignment at 17, the colour at 19 and
        // the angle at 20 of a 22-byte record.
        data.resize(data.size() + 10, 0);
        word(data, font);
        data.insert(data.end(), {0, align, 0, colour});
        word(data, angle);
        return record(0x0D, data);
    }
    Wpg1Builder& text(int x, int y, const std::string& text) {
        Bytes data = fields({static_cast<int>(text.size()), x, y});
        data.insert(data.end(), text.begin(), text.end());
        return record(0x0C, data);
    }
    const Bytes& bytes() const { return bytes_; }

    // Appends the low 16 bits, low byte first; higher bits are dropped, so record() has to split a
    // long length itself.
    static void word(Bytes& out, size_t value) {
        out.push_back(static_cast<uint8_t>(value));
        out.push_back(static_cast<uint8_t>(value >> 8));
    }
    // Words, then bytes, then more words.
    static Bytes fields(std::initializer_list<int> words, std::initializer_list<uint8_t> bytes = {},
                        std::initializer_list<int> moreWords = {}) {
        Bytes out;
        // Going through uint16_t turns a negative coordinate into its two's complement, so -1
        // becomes FF FF.
        for (int w : words) word(out, static_cast<uint16_t>(w));
        out.insert(out.end(), bytes.begin(), bytes.end());
        for (int w : moreWords) word(out, static_cast<uint16_t>(w));
        return out;
    }

private:
    static Bytes counted(const std::vector<std::pair<int, int>>& points) {
        Bytes out;
        word(out, points.size());
        for (const auto& [x, y] : points) {
            word(out, static_cast<uint16_t>(x));
            word(out, static_cast<uint16_t>(y));
        }
        return out;
    }

    Bytes bytes_;
};

}  // namespace wpgtest

#endif
