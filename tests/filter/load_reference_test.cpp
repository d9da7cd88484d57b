// SPDX-License-Identifier: MIT
// The loader against the plain byte-at-a-time decoding of reference_codec.h:
// every row it delivers, over the whole row buffer, and its result, for coded
// streams of every kind at every depth and read-buffer size.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "filter_records.h"
#include "recording_kernel.h"
#include "reference_codec.h"
#include "test_files.h"

using testfiles::Bytes;
using testfiles::hex;
using testfiles::toHex;
using testfiles::WpgBuilder;

namespace {

// What a host may do to the row buffer during its callback: the next row
// must still start from the buffer as the host left it.
void hostWrites(uint8_t* row, size_t size, int32_t rowIndex) {
    row[(size_t(rowIndex) * 131) % size] ^= 0x5A;
    row[size - 1 - size_t(rowIndex) % size] = uint8_t(rowIndex);
}

std::string around(const uint8_t* bytes, size_t size, size_t at) {
    const size_t from = at > 8 ? at - 8 : 0;
    return toHex(Bytes(bytes + from, bytes + std::min(size, at + 8)));
}

// One load of a coded stream through fltLoad over the recording kernel and,
// in step with it, through the plain decoding, which must deliver the same
// rows with the same flags and end with the same result.
class DifferentialLoad {
public:
    reference::LoadSetup setup;
    bool hostWritesRows = false;
    std::vector<Bytes> rows;  // the first fileRowBytes bytes of each row delivered
    std::string difference;   // the first difference found, or empty

    int32_t run(const Bytes& stream) {
        testkernel::RecordingKernel kernel;
        kernel.logging = false;
        kernel.allocationFill = setup.freshByte;
        kernel.allocationGuardBytes = 16;
        kernel.addFile("image.wpg", WpgBuilder()
                                        .bitmap(uint16_t(setup.fileWidth), uint16_t(setup.fileHeight),
                                                uint16_t(setup.fileDepth), stream)
                                        .bytes());
        reference::Load plain(setup, stream.data(), stream.size());
        plain_ = &plain;
        BitmapDescriptor bitmap{};
        bitmap.width = setup.bitmapWidth;
        bitmap.height = setup.bitmapHeight;
        bitmap.depth = setup.bitmapDepth;
        FilterLoadRequest request{};
        request.path = u"image.wpg";
        request.bitmap = &bitmap;
        request.rowCallback = &DifferentialLoad::onRow;
        request.readBufferSize = setup.readBufferSize;
        request.callbackContext = reinterpret_cast<HostValue>(this);
        const int32_t result = fltLoad(&request);
        if (difference.empty() && plain.nextRow()) {
            difference = "the filter ends with " + std::to_string(result) + " where row " +
                         std::to_string(plain.rowIndex()) + " follows";
        } else if (difference.empty() && plain.result() != result) {
            difference = "the filter ends with " + std::to_string(result) + ", the plain decoding with " +
                         std::to_string(plain.result());
        }
        if (difference.empty() && kernel.guardViolations != 0) difference = "bytes stored past the row buffer";
        if (difference.empty() && !(kernel.liveAllocations.empty() && kernel.openFiles.empty())) {
            difference = "buffers or the file left behind";
        }
        return result;
    }

private:
    static constexpr int32_t Stop = 1000;  // ends a load that has already differed

    static int32_t onRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t flags, int32_t rowIndex,
                         int32_t, HostValue) {
        DifferentialLoad& self = *reinterpret_cast<DifferentialLoad*>(context);
        reference::Load& plain = *self.plain_;
        const std::string row = "row " + std::to_string(rowIndex);
        if (!plain.nextRow()) {
            self.difference = row + " delivered; the plain decoding ends with " + std::to_string(plain.result());
            return Stop;
        }
        if (rowIndex != plain.rowIndex() || flags != plain.flags()) {
            self.difference = row + " flags " + std::to_string(flags) + " delivered as row " +
                              std::to_string(plain.rowIndex()) + " flags " + std::to_string(plain.flags());
            return Stop;
        }
        const size_t size = plain.bufferSize();
        const uint8_t* expected = plain.buffer();
        if (std::memcmp(rowData, expected, size) != 0) {
            size_t at = 0;
            while (rowData[at] == expected[at]) ++at;
            self.difference = row + " differs at byte " + std::to_string(at) + " of " + std::to_string(size) +
                              " (row length " + std::to_string(plain.fileRowBytes()) + "): " +
                              around(rowData, size, at) + " where " + around(expected, size, at) +
                              " (from byte " + std::to_string(at > 8 ? at - 8 : 0) + ")";
            return Stop;
        }
        self.rows.emplace_back(rowData, rowData + plain.fileRowBytes());
        if (self.hostWritesRows) {
            hostWrites(rowData, size, rowIndex);
            hostWrites(plain.buffer(), size, rowIndex);
        }
        return ResultOk;
    }

    reference::Load* plain_ = nullptr;
};

std::string describe(const reference::LoadSetup& s, const Bytes& stream) {
    char text[200];
    std::snprintf(text, sizeof text, "file %dx%d at %d, bitmap %dx%d at %d, read buffer %u, fresh %02X; ",
                  s.fileWidth, s.fileHeight, s.fileDepth, s.bitmapWidth, s.bitmapHeight, s.bitmapDepth,
                  s.readBufferSize, s.freshByte);
    const std::string codes = toHex(stream);
    return text + (codes.size() > 600 ? codes.substr(0, 600) + " ..." : codes);
}

}  // namespace

// A repeat code after other codes of its row delivers this row's bytes up to
// where they end and the previous row's after them: 300 pixels at 8 bits,
// row 0 all 40, row 1 a run, literal or FF run and then a repeat code. The
// bytes of the file after the codes (the repeat code, the end record) must
// not show either.
TEST(LoadReference, ARepeatAfterCodesOfItsRowKeepsThePreviousRowAfterThem) {
    struct Case {
        const char* row1;
        Bytes start;  // row 1's own bytes, before the 40s of row 0
    };
    const Case cases[] = {
        {"85 11 00 01", hex("11 11 11 11 11")},
        {"03 22 22 22 00 01", hex("22 22 22")},
        {"80 05 00 01", hex("FF FF FF FF FF")},
        {"80 00 00 00", {}},
        {"82 33 01 44 00 01", hex("33 33 44")},
        {"FF 55 00 01", Bytes(127, 0x55)},
    };
    for (const Case& c : cases) {
        for (uint32_t size : {1u, 7u, 4096u}) {
            DifferentialLoad load;
            load.setup.fileWidth = load.setup.bitmapWidth = 300;
            load.setup.fileHeight = load.setup.bitmapHeight = 2;
            load.setup.readBufferSize = size;
            const Bytes stream = testfiles::concat({hex("FF 40 FF 40 AE 40"), hex(c.row1), hex("10 00")});
            EXPECT_EQ(load.run(stream), ResultOk) << c.row1;
            EXPECT_EQ(load.difference, "") << c.row1 << ", read buffer " << size;
            ASSERT_EQ(load.rows.size(), 2u) << c.row1;
            Bytes expected(300, 0x40);
            std::copy(c.start.begin(), c.start.end(), expected.begin());
            EXPECT_EQ(toHex(load.rows[1]), toHex(expected)) << c.row1 << ", read buffer " << size;
        }
    }
}

namespace {

// Random coded streams for one file: rows of literals, byte runs and FF runs
// of every length, some ending exactly on the row, some cut anywhere by a
// repeat code, some carried past it; repeats of 0 to 255 rows; counts of 0; a
// last row that may run past the row buffer; files that end early, and files
// that go on with an end record or stray bytes.
class StreamMaker {
public:
    explicit StreamMaker(std::mt19937& random) : random_(random) {}

    uint32_t below(uint32_t n) { return uint32_t(random_() % n); }
    bool chance(uint32_t outOf) { return below(outOf) == 0; }

    Bytes make(int32_t rowBytes, int32_t height) {
        Bytes out;
        for (int32_t row = 0; row < height;) {
            if ((row > 0 && chance(6)) || rowBytes == 0) {
                row += putRepeat(out);
                continue;
            }
            const bool last = row == height - 1;
            // Codes that end on the row's length, a repeat code somewhere
            // inside the row, or a code that may run past the row.
            const uint32_t ending = below(last ? 3 : 24);
            const bool cut = last ? ending == 0 : ending < 4;
            const bool overrun = ending == (last ? 1 : 4);
            int32_t target = rowBytes;
            if (cut && rowBytes > 1) target = 1 + int32_t(below(uint32_t(rowBytes - 1)));
            int32_t filled = 0;
            while (filled < target) filled += putCode(out, target - filled, overrun);
            if (filled > rowBytes && !last) {
                // A row other than the last overran: the load ends here.
                putCode(out, 100, false);
                break;
            }
            if (filled < rowBytes) {
                row += putRepeat(out);
            } else {
                ++row;
            }
        }
        if (chance(3)) out.insert(out.end(), {0x10, 0x00});
        if (chance(4)) {
            for (uint32_t n = below(20); n > 0; --n) out.push_back(uint8_t(random_()));
        }
        if (chance(8)) out.resize(below(uint32_t(out.size()) + 1));
        return out;
    }

private:
    uint8_t value() {
        static const uint8_t few[] = {0x00, 0xFF, 0x40, 0x7F, 0x80, 0x01};
        return chance(2) ? few[below(6)] : uint8_t(random_());
    }

    // Short codes mostly, so that many end well before the row does.
    uint32_t length(uint32_t most) { return chance(2) ? 1 + below(std::min(4u, most)) : 1 + below(most); }

    // 00 n: the rows it covers.
    int32_t putRepeat(Bytes& out) {
        const uint32_t kind = below(6);
        const uint32_t n = kind < 2 ? kind : kind < 5 ? 2 + below(4) : below(256);
        out.insert(out.end(), {0x00, uint8_t(n)});
        return int32_t(std::max(n, 1u));
    }

    // One literal, byte run or FF run of at most left bytes, unless it may
    // overrun; the bytes it adds.
    int32_t putCode(Bytes& out, int32_t left, bool mayOverrun) {
        const uint32_t kind = below(7);
        if (kind == 0) {
            out.insert(out.end(), {0x80, 0x00});
            return 0;
        }
        const uint32_t most = kind == 1 ? 255 : 127;
        uint32_t n = length(most);
        if (mayOverrun && chance(3)) n = most - below(16);
        if (!mayOverrun || !chance(2)) n = std::min(n, uint32_t(left));
        if (kind == 1) {
            out.insert(out.end(), {0x80, uint8_t(n)});
        } else if (kind < 4) {
            out.insert(out.end(), {uint8_t(0x80 | n), value()});
        } else {
            out.push_back(uint8_t(n));
            const uint8_t v = value();
            for (uint32_t k = 0; k < n; ++k) out.push_back(chance(3) ? v : value());
        }
        return int32_t(n);
    }

    std::mt19937& random_;
};

// Widths of rows around the sizes where a decoder may change how it stores:
// a few bytes, about 128 bytes, and rows of several thousand pixels.
int32_t widthFor(StreamMaker& pick, int32_t depth) {
    int32_t bytes = 0;
    switch (pick.below(5)) {
        case 0: bytes = 1 + int32_t(pick.below(40)); break;
        case 4: bytes = 1 + int32_t(pick.below(4)); break;
        case 1: bytes = 112 + int32_t(pick.below(40)); break;
        case 2: bytes = 250 + int32_t(pick.below(20)); break;
        default: return 1 + int32_t(pick.below(6000));
    }
    const int32_t perByte = 8 / depth;
    return bytes * perByte - int32_t(pick.below(uint32_t(perByte)));
}

}  // namespace

TEST(LoadReference, RandomStreamsLoadAsThePlainDecodingHasThem) {
    std::mt19937 random(16);
    StreamMaker pick(random);
    const uint32_t readSizes[] = {1, 2, 3, 5, 7, 13, 64, 127, 128, 129, 255, 256, 4096, 65536};
    const int32_t depths[] = {1, 4, 8};
    int failures = 0;
    for (int trial = 0; trial < 3000 && failures < 5; ++trial) {
        reference::LoadSetup s;
        s.fileDepth = depths[trial % 3];
        s.fileWidth = widthFor(pick, s.fileDepth);
        s.fileHeight = pick.chance(8) ? 1 + int32_t(pick.below(600)) : 1 + int32_t(pick.below(8));
        if (s.fileHeight > 8) s.fileWidth = std::min(s.fileWidth, 1 + int32_t(pick.below(64)));
        const uint32_t host = pick.below(8);
        s.bitmapWidth = host == 0 ? 0 : host == 1 ? -int32_t(pick.below(100)) - 1
                        : host == 2 ? int32_t(pick.below(uint32_t(s.fileWidth)))
                        : host == 3 ? s.fileWidth + int32_t(pick.below(300)) : s.fileWidth;
        s.bitmapHeight = pick.chance(4) ? int32_t(pick.below(20)) - 5 : s.fileHeight;
        s.bitmapDepth = pick.chance(4) ? int32_t(16 + 8 * pick.below(3)) : s.fileDepth;
        s.freshByte = uint8_t(random());
        // Now and then a load that ends before its rows, each way it can.
        switch (pick.below(40)) {
            case 0: s.bitmapDepth = 2; break;
            case 1: s.fileDepth = 24; break;
            case 2: s.fileHeight = 0; break;
            case 3: s.fileWidth = 0; break;
            default: break;
        }
        const Bytes stream = pick.make(reference::rowBytes(s.fileDepth, s.fileWidth), s.fileHeight);
        const bool writes = pick.chance(4);
        // A small read buffer and a large one for every stream; once in a
        // while none at all.
        const uint32_t sizes[] = {readSizes[pick.below(7)], readSizes[7 + pick.below(7)],
                                  pick.chance(40) ? 0u : readSizes[7 + pick.below(7)]};
        for (uint32_t size : sizes) {
            DifferentialLoad load;
            load.setup = s;
            load.setup.readBufferSize = size;
            load.hostWritesRows = writes;
            load.run(stream);
            if (!load.difference.empty()) {
                ++failures;
                ADD_FAILURE() << load.difference << "\n  " << (writes ? "host writes rows, " : "")
                              << describe(load.setup, stream);
                break;
            }
        }
    }
}
