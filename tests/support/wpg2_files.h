// SPDX-License-Identifier: MIT
// WPG version 2 files built in memory for the tests: a header, then records
// in any of the length forms, with the fields of the records a bitmap needs.
#ifndef WPG_TESTS_WPG2_FILES_H
#define WPG_TESTS_WPG2_FILES_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <vector>

namespace wpgtest {

using Bytes = std::vector<uint8_t>;

inline void putWord(Bytes& out, uint32_t value) {
    out.push_back(static_cast<uint8_t>(value));
    out.push_back(static_cast<uint8_t>(value >> 8));
}

inline void putLong(Bytes& out, uint32_t value) {
    putWord(out, value & 0xFFFF);
    putWord(out, value >> 16);
}

// How a length or extension is written: the shortest form that holds it, or
// a longer one on purpose.
enum class LengthForm { Shortest, Word, Long };

inline void putVariable(Bytes& out, uint32_t value, LengthForm form = LengthForm::Shortest) {
    if (form == LengthForm::Shortest) form = value < 0xFF ? LengthForm::Shortest : value < 0x8000 ? LengthForm::Word
                                                                                                   : LengthForm::Long;
    if (form == LengthForm::Shortest) {
        out.push_back(static_cast<uint8_t>(value));
        return;
    }
    out.push_back(0xFF);
    if (form == LengthForm::Word) {
        putWord(out, value);
        return;
    }
    putWord(out, 0x8000 | (value >> 16));
    putWord(out, value & 0xFFFF);
}

struct Rgb8 {
    uint8_t r, g, b;
};

class Wpg2File {
public:
    // `gap` bytes between the header and the first record, which the data
    // offset steps over.
    explicit Wpg2File(uint32_t gap = 0, uint16_t encryption = 0) {
        bytes_ = {0xFF, 0x57, 0x50, 0x43};
        putLong(bytes_, 16 + gap);
        bytes_.insert(bytes_.end(), {0x01, 0x16, 0x02, 0x00});
        putWord(bytes_, encryption);
        putWord(bytes_, 0);
        bytes_.insert(bytes_.end(), gap, 0xEE);
    }

    Wpg2File& record(uint8_t type, const Bytes& data, uint32_t extension = 0, LengthForm form = LengthForm::Shortest,
                     uint8_t recordClass = 4) {
        bytes_.push_back(recordClass);
        bytes_.push_back(type);
        putVariable(bytes_, extension);
        putVariable(bytes_, static_cast<uint32_t>(data.size()), form);
        bytes_.insert(bytes_.end(), data.begin(), data.end());
        return *this;
    }

    // Units per inch and 16-bit positions, a viewport and an image box.
    Wpg2File& start(uint8_t precision = 0) {
        Bytes data;
        putWord(data, 1200);
        putWord(data, 1200);
        data.push_back(precision);
        const int words = 8;
        for (int i = 0; i < words; ++i) (precision == 0 ? putWord(data, 0) : putLong(data, 0));
        return record(0x01, data, 0, LengthForm::Shortest, 4);
    }

    Wpg2File& palette(uint16_t first, const std::vector<Rgb8>& colours) {
        Bytes data;
        putWord(data, first);
        putWord(data, static_cast<uint32_t>(colours.size()));
        for (const Rgb8& c : colours) data.insert(data.end(), {c.r, c.g, c.b, 0});
        return record(0x0C, data);
    }

    // A Bitmap record: flags, the fields they name (`fields`, already laid
    // out), the box, then the resolution, at 16 bits.
    Wpg2File& bitmap(uint16_t xResolution, uint16_t yResolution, uint16_t flags = 0, const Bytes& fields = {},
                     uint32_t extension = 2) {
        Bytes data;
        putWord(data, flags);
        data.insert(data.end(), fields.begin(), fields.end());
        for (int i = 0; i < 4; ++i) putWord(data, i < 2 ? 0 : 100);
        putWord(data, xResolution);
        putWord(data, yResolution);
        return record(0x1B, data, extension);
    }

    Wpg2File& bitmapData(uint16_t width, uint16_t height, uint8_t depthCode, uint8_t compression, const Bytes& rows,
                         LengthForm form = LengthForm::Shortest) {
        Bytes data;
        putWord(data, width);
        putWord(data, height);
        data.push_back(depthCode);
        data.push_back(compression);
        data.insert(data.end(), rows.begin(), rows.end());
        return record(0x0E, data, 0, form);
    }

    Wpg2File& end() { return record(0x02, {}); }

    Wpg2File& raw(std::initializer_list<uint8_t> bytes) {
        bytes_.insert(bytes_.end(), bytes);
        return *this;
    }

    const Bytes& bytes() const { return bytes_; }

private:
    Bytes bytes_;
};

// The run-length codes of rows of `rowBytes` bytes each (rowBytes a multiple
// of `sampleBytes`, 1 to 8): a row equal to the one above becomes a row
// repeat, and the rows between repeats are coded as one stream, so that runs
// and literals go on from one row into the next. A run of a sample of zeros
// or of 0xFF bytes takes its own code, a run of the last repeated sample the
// code that repeats it, any other run a repeat code, the rest literals.
inline Bytes encodeRunLength(const Bytes& rows, size_t rowBytes, uint32_t sampleBytes = 1) {
    Bytes codes;
    if (sampleBytes != 1) codes.insert(codes.end(), {0x7D, static_cast<uint8_t>(sampleBytes)});
    const size_t height = rowBytes == 0 ? 0 : rows.size() / rowBytes;
    Bytes last(sampleBytes, 0);  // the last repeated sample
    auto sampleAt = [&](size_t at) { return Bytes(rows.begin() + static_cast<long>(at), rows.begin() + static_cast<long>(at + sampleBytes)); };
    auto codeStretch = [&](size_t begin, size_t end) {
        size_t at = begin;
        size_t literalFrom = at;
        auto flushLiteral = [&](size_t upTo) {
            while (literalFrom < upTo) {
                const size_t samples = std::min<size_t>((upTo - literalFrom) / sampleBytes, 125);
                codes.push_back(static_cast<uint8_t>(samples - 1));
                codes.insert(codes.end(), rows.begin() + static_cast<long>(literalFrom),
                             rows.begin() + static_cast<long>(literalFrom + samples * sampleBytes));
                literalFrom += samples * sampleBytes;
            }
        };
        while (at < end) {
            const Bytes sample = sampleAt(at);
            size_t run = 1;
            while (at + (run + 1) * sampleBytes <= end && sampleAt(at + run * sampleBytes) == sample) ++run;
            if (run < 2) {
                at += sampleBytes;
                continue;
            }
            flushLiteral(at);
            const bool zeros = sample == Bytes(sampleBytes, 0x00);
            const bool ones = sample == Bytes(sampleBytes, 0xFF);
            const bool again = sample == last;
            const size_t most = zeros || ones || again ? 256 : 125;
            run = std::min(run, most);
            if (zeros || ones || again) {
                codes.push_back(zeros ? 0x7F : ones ? 0xFF : 0xFD);
                codes.push_back(static_cast<uint8_t>(run - 1));
            } else {
                codes.push_back(static_cast<uint8_t>(0x80 | (run - 1)));
                codes.insert(codes.end(), sample.begin(), sample.end());
                last = sample;
            }
            at += run * sampleBytes;
            literalFrom = at;
        }
        flushLiteral(end);
    };
    size_t y = 0;
    while (y < height) {
        size_t repeats = 0;
        while (y > 0 && y + repeats < height && repeats < 256 &&
               std::equal(rows.begin() + static_cast<long>((y + repeats) * rowBytes),
                          rows.begin() + static_cast<long>((y + repeats + 1) * rowBytes),
                          rows.begin() + static_cast<long>((y - 1) * rowBytes))) {
            ++repeats;
        }
        if (repeats > 0) {
            codes.insert(codes.end(), {0xFE, static_cast<uint8_t>(repeats - 1)});
            y += repeats;
            continue;
        }
        size_t end = y + 1;
        while (end < height && !std::equal(rows.begin() + static_cast<long>(end * rowBytes),
                                           rows.begin() + static_cast<long>((end + 1) * rowBytes),
                                           rows.begin() + static_cast<long>((end - 1) * rowBytes))) {
            ++end;
        }
        codeStretch(y * rowBytes, end * rowBytes);
        y = end;
    }
    return codes;
}

}  // namespace wpgtest

#endif
