// SPDX-License-Identifier: MIT
// The row encoder on its own: the codes it chooses for given rows, its slot
// alternation, complementing, and how it stops when the sink says so.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "reference_codec.h"
#include "row_encoder.h"
#include "test_files.h"

using testfiles::Bytes;
using testfiles::hex;
using testfiles::toHex;

namespace {

// Takes every byte; from the put numbered stopAt (from 0) on it answers
// stopStatus, and counts the puts after it.
class RecordingSink final : public OutputSink {
public:
    int32_t put(uint8_t byte) override {
        int index = puts++;
        if (stopAt >= 0 && index > stopAt) ++putsAfterStop;
        bytes.push_back(byte);
        return index == stopAt ? stopStatus : 1;
    }
    Bytes bytes;
    int puts = 0;
    int stopAt = -1;
    int32_t stopStatus = 0;
    int putsAfterStop = 0;
};

Bytes repeated(size_t count, uint8_t value) { return Bytes(count, value); }

// count bytes in which no two neighbours are equal.
Bytes distinct(size_t count, uint8_t first = 1) {
    Bytes out;
    for (size_t i = 0; i < count; ++i) out.push_back(uint8_t(first + i % 250));
    return out;
}

Bytes cat(std::initializer_list<Bytes> parts) { return testfiles::concat(parts); }

// The kits this build has and this processor runs: each must code as the
// others do.
std::vector<RowScan> availableScans() {
    std::vector<RowScan> scans;
    for (RowScan scan : {RowScan::Portable, RowScan::Sse2, RowScan::Avx2}) {
        if (rowScanAvailable(scan)) scans.push_back(scan);
    }
    return scans;
}

const char* scanName(RowScan scan) {
    switch (scan) {
        case RowScan::Portable: return "portable";
        case RowScan::Sse2: return "SSE2";
        case RowScan::Avx2: return "AVX2";
    }
    return "?";
}

struct Encoding {
    Bytes codes;
    std::vector<int32_t> slots;  // slot of each row
    int32_t status = 1;          // of the call that stopped, else 1
    int rowsCoded = 0;           // codeRow calls made
};

// Drives the encoder as the writer does: for each row the slot, the fetch of
// the row into it, codeRow; finishRows after the last row; no call after a
// status other than 1. The bytes of each slot after the row are scribbled on
// at every fetch, since the encoder must not look at them.
template <typename Sink>
Encoding encode(const std::vector<Bytes>& rows, int32_t depth, int32_t width, int32_t slotStride,
                bool invertBits, Sink& sink, RowScan scan = fastestRowScan()) {
    Encoding out;
    RowEncoder encoder(depth, width, slotStride, invertBits, sink, scan);
    std::vector<uint8_t> buffer(size_t(slotStride) * 2 + 1, 0);
    uint8_t scribble = 0x40;
    for (const Bytes& row : rows) {
        int32_t slot = encoder.nextSlot();
        out.slots.push_back(slot);
        std::memcpy(buffer.data() + slot, row.data(), row.size());
        for (size_t i = row.size(); i < size_t(slotStride); ++i) buffer[slot + i] = scribble++;
        ++out.rowsCoded;
        out.status = encoder.codeRow(buffer.data());
        if (out.status != 1) {
            out.codes = sink.bytes;
            return out;
        }
    }
    out.status = encoder.finishRows();
    out.codes = sink.bytes;
    return out;
}

// 8-bit rows of one length, the stride equal to it.
std::string codesOf(const std::vector<Bytes>& rows, RowScan scan = fastestRowScan()) {
    RecordingSink sink;
    int32_t width = rows.empty() ? 0 : int32_t(rows[0].size());
    Encoding e = encode(rows, 8, width, width, false, sink, scan);
    EXPECT_EQ(e.status, 1);
    return toHex(e.codes);
}

}  // namespace

TEST(RowEncoder, CodesSingleRows) {
    struct Case {
        Bytes row;
        Bytes codes;
    };
    const Bytes d125 = distinct(125), d126 = distinct(126), d127 = distinct(127);
    const Bytes d128 = distinct(128);
    const Bytes a0pair = hex("A0 A0"), b0 = hex("B0");
    const Case cases[] = {
        {hex("01 01 01 01 01"), hex("85 01")},
        {repeated(127, 0x01), hex("FF 01")},
        {repeated(128, 0x01), hex("FF 01 01 01")},
        {repeated(129, 0x01), hex("FF 01 82 01")},
        {repeated(130, 0x01), hex("FF 01 83 01")},
        {repeated(254, 0x01), hex("FF 01 FF 01")},
        {repeated(255, 0x00), hex("FF 00 FF 00 01 00")},
        {repeated(255, 0xFF), hex("80 FF")},
        {repeated(256, 0xFF), hex("80 FF 01 FF")},
        {repeated(257, 0xFF), hex("80 FF 80 02")},
        {repeated(300, 0xFF), hex("80 FF 80 2D")},
        {repeated(510, 0xFF), hex("80 FF 80 FF")},
        {hex("FF"), hex("01 FF")},
        {hex("FF FF"), hex("80 02")},
        {hex("FF FF FF"), hex("80 03")},
        {hex("01 02 01 02 01 02"), hex("06 01 02 01 02 01 02")},
        {hex("07"), hex("01 07")},
        {hex("07 07"), hex("82 07")},
        {hex("07 08"), hex("02 07 08")},
        {hex("07 07 07"), hex("83 07")},
        {hex("07 08 08"), hex("03 07 08 08")},
        {hex("07 07 08"), hex("82 07 01 08")},
        {hex("01 02 02 03"), hex("04 01 02 02 03")},
        {hex("01 02 02 03 03 04"), hex("06 01 02 02 03 03 04")},
        {hex("01 02 02 02 03"), hex("01 01 83 02 01 03")},
        {hex("01 02 02 02"), hex("01 01 83 02")},
        {hex("01 FF FF 02"), hex("04 01 FF FF 02")},
        {hex("01 FF FF FF"), hex("01 01 80 03")},
        {hex("00 00"), hex("82 00")},
        {d128, cat({hex("7F"), Bytes(d128.begin(), d128.end() - 1), hex("01"), {d128.back()}})},
        {cat({d125, a0pair, b0}), cat({hex("7F"), d125, a0pair, hex("01 B0")})},
        {cat({d126, a0pair, b0}), cat({hex("7E"), d126, hex("82 A0 01 B0")})},
        {cat({d127, a0pair, b0}), cat({hex("7F"), d127, hex("82 A0 01 B0")})},
        // A full literal and a following single byte: the byte opens the next literal.
        {cat({d127, hex("F0 F1")}), cat({hex("7F"), d127, hex("02 F0 F1")})},
        // A pair behind 127 pending bytes is a run of 2 after the full literal.
        {cat({d127, hex("F0 F0")}), cat({hex("7F"), d127, hex("82 F0")})},
        // A literal, then a run cut by its limit, then a remainder of one byte.
        {cat({hex("05"), repeated(128, 0x09), hex("0A")}), hex("01 05 FF 09 02 09 0A")},
    };
    for (RowScan scan : availableScans()) {
        for (const Case& c : cases) {
            EXPECT_EQ(codesOf({c.row}, scan), toHex(c.codes))
                << scanName(scan) << ", row of " << c.row.size() << ": " << toHex(c.row).substr(0, 60);
        }
    }
}

TEST(RowEncoder, RepeatCountsAreSplitAtEvery255Rows) {
    const Bytes a = hex("01 02 03 04"), b = hex("05 05 05 05");
    struct Case {
        int repeats;
        const char* codes;
    };
    const Case cases[] = {
        {0, ""},
        {1, "00 01"},
        {2, "00 02"},
        {254, "00 FE"},
        {255, "00 FF"},
        {256, "00 FF 00 01"},
        {300, "00 FF 00 2D"},
        {509, "00 FF 00 FE"},
        {510, "00 FF 00 FF"},
        {511, "00 FF 00 FF 00 01"},
    };
    for (const Case& c : cases) {
        std::vector<Bytes> rows(size_t(c.repeats) + 1, a);
        rows.push_back(b);
        std::string middle = c.codes[0] ? std::string(c.codes) + " " : "";
        EXPECT_EQ(codesOf(rows), "04 01 02 03 04 " + middle + "84 05") << c.repeats;
        // The same repeats left pending at the end go out in finishRows.
        rows.pop_back();
        EXPECT_EQ(codesOf(rows), c.repeats ? "04 01 02 03 04 " + std::string(c.codes)
                                           : std::string("04 01 02 03 04"))
            << c.repeats;
    }
}

TEST(RowEncoder, RowsOfNoBytesAreAllRepeats) {
    RecordingSink sink;
    RowEncoder encoder(8, 0, 0, false, sink);
    uint8_t buffer[1] = {0};
    for (int row = 0; row < 3; ++row) {
        EXPECT_EQ(encoder.codeRow(buffer), 1);
        EXPECT_TRUE(sink.bytes.empty());
    }
    EXPECT_EQ(encoder.finishRows(), 1);
    EXPECT_EQ(toHex(sink.bytes), "00 02");

    // Depths other than 1, 4 and 8 give no bytes either.
    RecordingSink other;
    RowEncoder odd(2, 40, 40, false, other);
    EXPECT_EQ(odd.packedRowBytes(), 0);
}

TEST(RowEncoder, NoRowsPutNothing) {
    RecordingSink sink;
    RowEncoder encoder(8, 4, 4, false, sink);
    EXPECT_EQ(encoder.finishRows(), 1);
    EXPECT_EQ(sink.puts, 0);
}

TEST(RowEncoder, PackedRowBytesFollowsDepthAndWidth) {
    struct Case { int32_t depth, width, bytes; };
    const Case cases[] = {{1, 0, 0}, {1, 1, 1}, {1, 8, 1}, {1, 9, 2}, {1, 17, 3}, {4, 0, 0},
                          {4, 1, 1}, {4, 3, 2}, {4, 4, 2}, {8, 0, 0}, {8, 5, 5},
                          {8, 65535, 65535}, {1, 65535, 8192}, {4, 65535, 32768}};
    for (const Case& c : cases) {
        RecordingSink sink;
        EXPECT_EQ(RowEncoder(c.depth, c.width, 0, false, sink).packedRowBytes(), c.bytes)
            << c.depth << " " << c.width;
    }
}

TEST(RowEncoder, RowsAlternateBetweenSlotsAndRepeatsKeepTheirSlot) {
    const Bytes a = hex("01 02 03 04"), d = hex("05 06 07 08"), e = hex("09 09 09 0A");
    RecordingSink sink;
    Encoding out = encode({a, a, d, d, e}, 8, 4, 8, false, sink);
    EXPECT_EQ(out.status, 1);
    EXPECT_EQ(out.slots, (std::vector<int32_t>{0, 8, 8, 0, 0}));
    EXPECT_EQ(toHex(out.codes), "04 01 02 03 04 00 01 04 05 06 07 08 00 01 83 09 01 0A");
}

TEST(RowEncoder, RowsAreComparedOnlyOverTheirPackedBytes) {
    // 1-bit rows of 12 pixels in slots of 5 bytes: the scribbled tail differs
    // from fetch to fetch, and the rows still count as repeats.
    const Bytes row = hex("A5 50");
    RecordingSink sink;
    Encoding out = encode({row, row, row}, 1, 12, 5, false, sink);
    EXPECT_EQ(toHex(out.codes), "02 A5 50 00 02");
}

TEST(RowEncoder, ComplementsEveryCodedByte) {
    struct Case {
        const char* row;
        const char* codes;
    };
    const Case cases[] = {
        {"00 00 FF", "80 02 01 00"},
        {"F0 0F 80", "03 0F F0 7F"},
        {"FF FF FF", "83 00"},
        {"00 00 00", "80 03"},
        {"FF 00 00", "03 00 FF FF"},
        {"FF 00 00 00", "01 00 80 03"},
        {"0F 0F 0F", "83 F0"},
        {"00 FF FF", "03 FF 00 00"},
    };
    for (const Case& c : cases) {
        const Bytes row = hex(c.row);
        const int32_t bytes = int32_t(row.size());
        RecordingSink sink;
        Encoding out = encode({row}, 1, bytes * 8 - 7, bytes, true, sink);
        EXPECT_EQ(toHex(out.codes), c.codes) << c.row;
    }
    // Fetched 00 bytes become FF runs of up to 255, fetched FF bytes 00 runs of up to 127.
    const std::pair<Bytes, const char*> long_cases[] = {
        {repeated(300, 0x00), "80 FF 80 2D"},
        {repeated(300, 0xFF), "FF 00 FF 00 AE 00"},
    };
    for (const auto& [row, codes] : long_cases) {
        RecordingSink sink;
        Encoding out = encode({row}, 1, 2400, 300, true, sink);
        EXPECT_EQ(toHex(out.codes), codes);
    }
    // Repeats compare the rows as fetched.
    RecordingSink sink;
    Encoding out = encode({hex("12 34"), hex("12 34"), hex("12 35")}, 1, 16, 2, true, sink);
    EXPECT_EQ(toHex(out.codes), "02 ED CB 00 01 02 ED CA");
}

TEST(RowEncoder, ComplementCoversTheBitsAfterTheLastPixel) {
    // 17 pixels: the third byte's seven unused bits are complemented too.
    RecordingSink sink;
    Encoding out = encode({hex("12 34 80")}, 1, 17, 3, true, sink);
    EXPECT_EQ(toHex(out.codes), "03 ED CB 7F");
}

// Every code kind (repeat code and count, literal count and bytes, FF run code
// and count, byte run code and value), stopped at every byte: the stopping
// status comes back from the call in progress at once, and nothing more is put.
TEST(RowEncoder, StopsAtTheFirstStatusOtherThanOne) {
    const Bytes a = cat({hex("01 02"), repeated(5, 0xFF), hex("07 07 07 08")});
    const Bytes b = cat({repeated(300, 0x33), hex("09")});
    const std::vector<Bytes> rows = {
        cat({a, Bytes(b.size() - a.size(), 0x44)}), b, b, b,
        cat({a, Bytes(b.size() - a.size(), 0x55)}), cat({a, Bytes(b.size() - a.size(), 0x55)})};
    const int32_t width = int32_t(b.size());
    RecordingSink full;
    Encoding whole = encode(rows, 8, width, width + 3, false, full);
    ASSERT_EQ(whole.status, 1);
    const std::string wholeCodes = toHex(whole.codes);
    EXPECT_NE(wholeCodes.find("80 05"), std::string::npos);
    EXPECT_NE(wholeCodes.find("00 02"), std::string::npos);
    EXPECT_NE(wholeCodes.find("FF 33"), std::string::npos);
    EXPECT_NE(wholeCodes.find("00 01"), std::string::npos);
    EXPECT_NE(wholeCodes.find("02 01 02"), std::string::npos);

    for (int32_t status : {0, -5, 2, 7}) {
        for (int stopAt = 0; stopAt < int(whole.codes.size()); ++stopAt) {
            RecordingSink sink;
            sink.stopAt = stopAt;
            sink.stopStatus = status;
            Encoding part = encode(rows, 8, width, width + 3, false, sink);
            ASSERT_EQ(part.status, status) << "stop at " << stopAt;
            ASSERT_EQ(sink.puts, stopAt + 1) << "stop at " << stopAt;
            ASSERT_EQ(sink.putsAfterStop, 0);
            ASSERT_EQ(part.codes, Bytes(whole.codes.begin(), whole.codes.begin() + stopAt + 1));
        }
    }
}

TEST(RowEncoder, AByteRunStoppedAtItsCountPutsNoValue) {
    RecordingSink sink;
    sink.stopAt = 0;
    sink.stopStatus = 0;
    Encoding out = encode({hex("05 05 05")}, 8, 3, 3, false, sink);
    EXPECT_EQ(out.status, 0);
    EXPECT_EQ(toHex(sink.bytes), "83");
}

namespace {

// Takes pairs and blocks in one step, and lends room in a buffer of its own,
// as the save's output buffer does; the room changes from call to call and is
// now and then too little for the encoder, which then codes into its staging
// area instead.
class BlockSink final : public OutputSink {
public:
    int32_t put(uint8_t byte) override {
        bytes.push_back(byte);
        return 1;
    }
    int32_t putPair(uint8_t first, uint8_t second) override {
        bytes.push_back(first);
        bytes.push_back(second);
        return 1;
    }
    int32_t putBytes(const uint8_t* from, uint32_t count, uint8_t mask) override {
        for (uint32_t k = 0; k < count; ++k) bytes.push_back(uint8_t(from[k] ^ mask));
        return 1;
    }
    uint8_t* room(uint32_t& size) override {
        static constexpr uint32_t sizes[] = {70000, 100, 20000, 0, 12000, 40000};
        size = sizes[lends++ % 6];
        lent.assign(size, 0);
        return size > 0 ? lent.data() : nullptr;
    }
    void took(uint32_t count) override {
        EXPECT_LE(count, lent.size());
        bytes.insert(bytes.end(), lent.begin(), lent.begin() + std::min<size_t>(count, lent.size()));
    }
    Bytes bytes;
    Bytes lent;
    uint32_t lends = 0;
};

// Rows of runs of every length around the code limits, pairs, and stretches
// without equal neighbours whose lengths straddle a full literal, drawn from
// few values so that neighbours are often equal.
Bytes randomRow(std::mt19937& random) {
    const int length = 1 + int(random() % 700);
    const uint8_t values[] = {0x00, 0xFF, 0x01, 0x7F, 0x80, 0xFE};
    Bytes row;
    while (int(row.size()) < length) {
        const int kind = int(random() % 4);
        const uint8_t value = values[random() % 6];
        if (kind == 3) {
            const int stretch = int(random() % 140) + 1;
            for (int k = 0; k < stretch; ++k) row.push_back(uint8_t(k % 2 ? 0x55 + k % 7 : value));
            continue;
        }
        const int run = kind == 0 ? int(random() % 300) + 1 : kind == 1 ? 2 : 1;
        row.insert(row.end(), size_t(run), value);
    }
    row.resize(size_t(length));
    return row;
}

}  // namespace

TEST(RowEncoder, MatchesTheByteByByteCodingOnRandomRows) {
    for (RowScan scan : availableScans()) {
        SCOPED_TRACE(scanName(scan));
        std::mt19937 random(20261222);
        for (int trial = 0; trial < 4000; ++trial) {
            const Bytes row = randomRow(random);
            const bool invert = trial % 2 == 1;
            const int32_t width = int32_t(row.size());
            const std::string expected = toHex(reference::codeRowBytes(row, invert));
            RecordingSink bytewise;
            EXPECT_EQ(toHex(encode({row}, 8, width, width, invert, bytewise, scan).codes), expected) << toHex(row);

            BlockSink blocks;
            RowEncoder encoder(8, width, width, invert, blocks, scan);
            EXPECT_EQ(encoder.codeRow(row.data()), 1);
            ASSERT_EQ(toHex(blocks.bytes), expected) << toHex(row);
        }
    }
}

// The longest rows a file holds, coded over their whole length: one value
// (runs of 0xFF reach 255 bytes and end on word boundaries nowhere near the
// run's start), and stretches of few values, as in the random rows.
TEST(RowEncoder, CodesTheLongestRowsAsTheByteByByteCoding) {
    std::mt19937 random(65535);
    std::vector<Bytes> rows = {Bytes(size_t(wpg::MaxRowBytes), 0xFF), Bytes(size_t(wpg::MaxRowBytes), 0x00)};
    Bytes mixed;
    while (mixed.size() < size_t(wpg::MaxRowBytes)) {
        const Bytes part = randomRow(random);
        mixed.insert(mixed.end(), part.begin(), part.end());
    }
    mixed.resize(size_t(wpg::MaxRowBytes));
    rows.push_back(mixed);
    for (RowScan scan : availableScans()) {
        for (const Bytes& row : rows) {
            for (const bool invert : {false, true}) {
                BlockSink blocks;
                RowEncoder encoder(8, wpg::MaxRowBytes, wpg::MaxRowBytes, invert, blocks, scan);
                EXPECT_EQ(encoder.codeRow(row.data()), 1);
                EXPECT_EQ(toHex(blocks.bytes), toHex(reference::codeRowBytes(row, invert)))
                    << scanName(scan) << " " << int(row[0]) << " " << invert;
            }
        }
    }
}

namespace {

// A row of exactly length bytes, of the same pieces as the random rows.
Bytes randomRowOf(std::mt19937& random, size_t length) {
    Bytes row;
    while (row.size() < length) {
        const Bytes part = randomRow(random);
        row.insert(row.end(), part.begin(), part.end());
    }
    row.resize(length);
    return row;
}

// Where two codings part, or "" when they are the same.
std::string firstDifference(const Bytes& got, const Bytes& expected) {
    if (got == expected) return "";
    size_t at = 0;
    while (at < got.size() && at < expected.size() && got[at] == expected[at]) ++at;
    const size_t from = at > 8 ? at - 8 : 0;
    auto piece = [&](const Bytes& codes) {
        return toHex(Bytes(codes.begin() + long(std::min(from, codes.size())),
                           codes.begin() + long(std::min(at + 8, codes.size()))));
    };
    return "byte " + std::to_string(at) + " of " + std::to_string(got.size()) + " (expected " +
           std::to_string(expected.size()) + "): " + piece(got) + " where " + piece(expected);
}

}  // namespace

// Whole images at every depth, coded by the encoder and by the plain coder to
// the same bytes: streaks of rows equal to the last one coded around the
// repeat code's limit of 255 rows, also at the end where they are left
// pending, rows that differ from the last one only in their first or last
// byte, and new rows; each through a sink that takes a byte at a time and
// one that takes blocks.
TEST(RowEncoder, CodesImagesAsThePlainCoderDoes) {
    std::mt19937 random(16);
    const int32_t depths[] = {1, 4, 8};
    const int streaks[] = {1, 2, 254, 255, 256, 509, 510, 511};
    for (int trial = 0; trial < 240; ++trial) {
        const int32_t depth = depths[trial % 3];
        const int32_t width = 1 + int32_t(random() % (trial % 4 == 0 ? 6000 : 80));
        const bool invert = random() % 2 == 1;
        reference::RowCoder plain(depth, width, invert);
        const size_t length = size_t(plain.rowBytes());
        const int32_t stride = int32_t(length + random() % 4);
        std::vector<Bytes> rows = {randomRowOf(random, length)};
        for (int pieces = 1 + int(random() % 8); pieces > 0; --pieces) {
            switch (random() % 4) {
                case 0: rows.insert(rows.end(), size_t(streaks[random() % 8]), rows.back()); break;
                case 1: {
                    Bytes changed = rows.back();
                    changed[random() % 2 ? 0 : length - 1] ^= uint8_t(1 + random() % 255);
                    rows.push_back(changed);
                    break;
                }
                default: rows.push_back(randomRowOf(random, length)); break;
            }
        }
        Bytes expected;
        for (const Bytes& row : rows) plain.codeRow(row.data(), expected);
        plain.finishRows(expected);

        for (RowScan scan : availableScans()) {
            RecordingSink bytewise;
            Encoding one = encode(rows, depth, width, stride, invert, bytewise, scan);
            ASSERT_EQ(one.status, 1);
            ASSERT_EQ(firstDifference(one.codes, expected), "")
                << scanName(scan) << ": " << rows.size() << " rows of " << width << " pixels at " << depth
                << (invert ? ", complemented" : "");
            BlockSink blocks;
            Encoding block = encode(rows, depth, width, stride, invert, blocks, scan);
            ASSERT_EQ(block.status, 1);
            ASSERT_EQ(firstDifference(blocks.bytes, expected), "")
                << scanName(scan) << ": " << rows.size() << " rows, block sink";
        }
    }
}
