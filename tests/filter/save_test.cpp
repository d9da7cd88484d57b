// SPDX-License-Identifier: MIT
// fltSave through the recording kernel: the files it writes byte for byte,
// and the host and kernel calls of every way out.
#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "filter_records.h"
#include "recording_kernel.h"
#include "row_encoder.h"
#include "save_host.h"
#include "test_files.h"

using savehost::SaveHost;
using testfiles::Bytes;
using testfiles::hex;
using testfiles::toHex;
using Log = std::vector<std::string>;

namespace {

// The expected lines are matched against the kernel's log character by character, so a changed
// number or path in the save fails the tests that compare whole logs. 32768 is the size of the
// code buffer and therefore of a full block write.
const std::string Alloc = "alloc 32768 1 364 api/filters/wpg/common/wpg";
const std::string Free = "free 32768 598 api/filters/wpg/common/wpg";
// The recording kernel answers this open with handle 3, which is why the expected write, seek and
// close lines carry 3 as their first argument.
const std::string Open = "open image.wpg 0x102 0x80 -> 3";

// One save with its own kernel and host. Tests with several cases build a new one for each case,
// so logs, files and counters start empty and no case sees what the one before left behind.
struct SaveRun {
    SaveRun() {
        // Fresh buffers hold no zeros, and a write past the buffer's end shows.
        kernel.allocationFill = 0xEE;
        kernel.allocationGuardBytes = 64;
    }
    // Has to stay above host, which is built from it: members are constructed in the order of
    // their declaration and destroyed in reverse, so the kernel is ready first and outlives the
    // host.
    testkernel::RecordingKernel kernel;
    SaveHost host{kernel};

    Bytes& file() { return kernel.file("image.wpg"); }
    std::string fileHex() { return toHex(file()); }
    // Asks the kernel's table of files by UTF-16 name, which tells a file that was never created
    // from one that was created and left empty, as after a failed allocation.
    bool fileCreated() const { return kernel.files.count(u"image.wpg") != 0; }
    // Everything ends with the buffer freed, release called once and the file closed.
    void expectAllReleased() {
        // Release is owed as soon as prepare has been called, even when prepare itself fails. A
        // save refused for its depth does not get that far and has no release, so that test does
        // not use this check.
        EXPECT_EQ(host.releases, 1);
        EXPECT_TRUE(kernel.liveAllocations.empty());
        EXPECT_TRUE(kernel.openFiles.empty());
        // The buffer must be gone before release runs. The file gets no such check here, because
        // it is closed after release when the buffer was allocated and before release when the
        // allocation failed.
        EXPECT_FALSE(host.bufferLiveAtRelease);
        EXPECT_EQ(kernel.guardViolations, 0);
        EXPECT_EQ(host.argumentFaults, 0);
    }
};

// With 0 as the first component of entry 0 the two entries are written in their own order and the
// pixels stay as they are, so a row 0F is coded as 0F.
void blackWhite(SaveHost& host) {
    host.setColor(0, 0, 0, 0);
    host.setColor(1, 255, 255, 255);
}
// The palette that makes the save swap the two entries and invert the pixels. It reads both
// entries, so the refusal test pairs it with colour counts 0 and 1, which the black and white
// palette would pass.
void whiteBlack(SaveHost& host) {
    host.setColor(0, 255, 255, 255);
    host.setColor(1, 0, 0, 0);
}

// The 1-bit image of 8 by 2 pixels, both rows 0F.
void twoRowImage(SaveHost& host) { host.setImage(1, 8, {hex("0F"), hex("0F")}); }

// Fits codes of exactly four bytes, because the record length is spelled out as 0E: 10 bytes of
// fields and 4 of codes. The parts end at offsets 16, 24, 36 and 52, the codes at 56, and the end
// record brings the file to 58. The length field lies at 38.
std::string oneBitFile(const std::string& colorMap, const std::string& codes) {
    return "FF 57 50 43 10 00 00 00 01 16 01 00 00 00 00 00 "
           "0F 06 01 00 08 00 02 00 "
           "0E 0A 00 00 02 00 " + colorMap + " "
           "0B FF 00 80 0E 00 08 00 02 00 01 00 2C 01 2C 01 " + codes + " 10 00";
}

// The 58-byte file's calls after the rows.
Log tailOf58(const std::string& flush = "write 3 56 -> 56", const std::string& at = "56") {
    // The first seek moves by 0 from the current position, which only asks where the codes ended.
    // The length is that position less 42, the offset just behind the length field: 56 - 42 = 14.
    // The end record is written before the save seeks back to 38 to fill the length in.
    return {flush, "seek 3 0 0 1 -> " + at, "write 3 2 -> 2", "seek 3 38 0 0 -> 38",
            "write 3 4 -> 4", Free, "release", "close 3"};
}

Log concat(const Log& a, const Log& b) {
    Log out = a;
    out.insert(out.end(), b.begin(), b.end());
    return out;
}

// Bytes in which no two neighbours are equal and no row equals the one before.
Bytes busyRow(int32_t width, int32_t row) {
    Bytes out(static_cast<size_t>(width));
    // Neighbours differ by 7 and successive rows by 3, modulo 251, so neither runs nor repeated
    // rows arise. Literal counts stay below 80, the bit that marks a run, so 1000 bytes need 8
    // count bytes and a row codes to 1008.
    for (int32_t i = 0; i < width; ++i) out[size_t(i)] = uint8_t((i * 7 + row * 3) % 251);
    return out;
}

// An 8-bit image of 40 rows of 1000 busy bytes: 40,320 bytes of codes, so
// that the first block fills during the 32nd row.
void bigImage(SaveHost& host) {
    std::vector<Bytes> rows;
    // The header takes 816 bytes and each row 1008: 31 rows fill the buffer to 32,064, and the
    // 32nd would take it to 33,072, past 32,768.
    for (int32_t r = 0; r < 40; ++r) rows.push_back(busyRow(1000, r));
    host.setImage(8, 1000, rows);
}

// Collects codes in memory without limit, so the encoder's output can be had whole, with no blocks
// and no kernel in between.
class VectorSink final : public OutputSink {
public:
    int32_t put(uint8_t byte) override {
        bytes.push_back(byte);
        // Reports success for each byte; 1 is also the status on which a save goes on after a
        // short block write.
        return 1;
    }
    Bytes bytes;
};

// The codes the encoder gives for the host's rows in fetch order.
Bytes codesFor(const SaveHost& host, bool invert = false) {
    VectorSink sink;
    const BitmapDescriptor& work = host.work;
    RowEncoder encoder(work.depth, work.width, work.rowBytes, invert, sink);
    // Room for two rows, since the encoder compares a row with the one before it and both must be
    // in memory. The extra byte keeps the vector from being empty when rowBytes is 0.
    std::vector<uint8_t> buffer(size_t(work.rowBytes) * 2 + 1);
    const int32_t height = int32_t(host.rows.size());
    for (int32_t n = 0; n < height; ++n) {
        // Bottom-first order turns the index round: with 5 rows, n = 0 takes row 4 and n = 4 takes
        // row 0. The order is the source's, as in the save, and not the work bitmap's.
        int32_t index = host.source.rowOrder == RowOrderBottomFirst ? height - 1 - n : n;
        const Bytes& row = host.rows[size_t(index)];
        // The row has to go where nextSlot points, because the other slot still holds the previous
        // row. The slots alternate, which the logs show as slot 0, slot 1000, slot 0 for rows of
        // 1000 bytes.
        std::memcpy(buffer.data() + encoder.nextSlot(), row.data(), row.size());
        encoder.codeRow(buffer.data());
    }
    // Repeated rows are counted and not put until a different row comes. Without this call a
    // repeat at the very end would be missing from the codes.
    encoder.finishRows();
    return sink.bytes;
}

// The long-form length field for a record length.
std::string longLength(uint32_t length) {
    // The length goes out as two 16-bit halves, the high one first and each with its low byte
    // first. The top bit of the high half marks the long form: 31,962 is 7CDA and gives 00 80 DA
    // 7C, while 12345 in hex would give 01 80 45 23.
    uint16_t high = uint16_t((length >> 16) | 0x8000);
    return toHex({uint8_t(high), uint8_t(high >> 8), uint8_t(length), uint8_t(length >> 8)});
}

}  // namespace

// ---------------------------------------------------------------- files

TEST(Save, OneBitFileWithBlackFirstAndTheCallsOfAWholeSave) {
    SaveRun run;
    twoRowImage(run.host);
    blackWhite(run.host);
    ASSERT_EQ(run.host.save(), ResultOk);
    // Row 0F is a literal of one byte, 01 0F. The second row equals it and becomes the repeat code
    // 00 01.
    EXPECT_EQ(run.fileHex(), oneBitFile("00 00 00 FF FF FF", "01 0F 00 01"));
    EXPECT_EQ(run.file().size(), 58u);
    // The rows go to slots 0 and 1, as a row of 8 pixels at 1 bit takes one byte. All 56 bytes fit
    // in the buffer, so a single write carries header and codes together.
    EXPECT_EQ(run.kernel.log,
              concat({"prepare 1", Open, Alloc, "fetch 0 slot 0", "fetch 1 slot 1"}, tailOf58()));
    run.expectAllReleased();
    EXPECT_EQ(run.host.preparedDepth, 1);
}

TEST(Save, OneBitPalettesThatComplementAndThatDoNot) {
    struct Case {
        const char* name;
        std::array<uint8_t, 3> first, second;
        const char* colorMap;
        const char* codes;
    };
    // The swap hangs on the first components alone: 255 in entry 0 and 0 in entry 1. 254 or 1
    // there is enough to prevent it, while 7, 9 against 3, 4 in the other components does not.
    // When the entries are swapped, 0F is coded as F0.
    const Case cases[] = {
        {"white, black", {255, 255, 255}, {0, 0, 0}, "00 00 00 FF FF FF", "01 F0 00 01"},
        {"red, cyan", {255, 0, 0}, {0, 255, 255}, "00 FF FF FF 00 00", "01 F0 00 01"},
        {"red 254, cyan", {254, 0, 0}, {0, 255, 255}, "FE 00 00 00 FF FF", "01 0F 00 01"},
        {"red, red 1", {255, 0, 0}, {1, 255, 255}, "FF 00 00 01 FF FF", "01 0F 00 01"},
        {"white, white", {255, 255, 255}, {255, 255, 255}, "FF FF FF FF FF FF", "01 0F 00 01"},
        {"grey 255, 0", {255, 7, 9}, {0, 3, 4}, "00 03 04 FF 07 09", "01 F0 00 01"},
    };
    for (const Case& c : cases) {
        SaveRun run;
        twoRowImage(run.host);
        run.host.setColor(0, c.first[0], c.first[1], c.first[2]);
        run.host.setColor(1, c.second[0], c.second[1], c.second[2]);
        EXPECT_EQ(run.host.save(), ResultOk) << c.name;
        EXPECT_EQ(run.fileHex(), oneBitFile(c.colorMap, c.codes)) << c.name;
    }
}

TEST(Save, FourBitFileWithSixteenColours) {
    SaveRun run;
    run.host.setImage(4, 3, {hex("12 30"), hex("12 30"), hex("45 60")});
    std::string map;
    for (int i = 0; i < 16; ++i) {
        // Three different values in each entry, so that swapped components or a shifted entry
        // would show in the map.
        run.host.setColor(i, uint8_t(i * 16), uint8_t(i), uint8_t(255 - i));
        map += toHex({uint8_t(i * 16), uint8_t(i), uint8_t(255 - i)}) + " ";
    }
    ASSERT_EQ(run.host.save(), ResultOk);
    const Bytes& f = run.file();
    ASSERT_EQ(f.size(), 104u);
    // The colour record's length 34 is 52: 4 bytes of fields and 16 entries of 3 bytes. The map
    // then runs from offset 30 to 78.
    EXPECT_EQ(toHex(Bytes(f.begin() + 16, f.begin() + 30)), "0F 06 01 00 03 00 03 00 0E 34 00 00 10 00");
    EXPECT_EQ(toHex(Bytes(f.begin() + 30, f.begin() + 78)) + " ", map);
    // The first two rows are equal and give 02 12 30 and 00 01, the third 02 45 60. That is 8
    // bytes of codes, and with 10 bytes of fields the record length is 12 in hex, or 18.
    EXPECT_EQ(toHex(Bytes(f.begin() + 78, f.end())),
              "0B FF 00 80 12 00 03 00 03 00 04 00 2C 01 2C 01 02 12 30 00 01 02 45 60 10 00");
    // The map moves the length field: 78 for the end of the map and 2 more for the record's first
    // bytes make 80.
    EXPECT_EQ(run.kernel.calls("seek"), (Log{"seek 3 0 0 1 -> 102", "seek 3 80 0 0 -> 80"}));
}

TEST(Save, FourBitColourMapHoldsColorCountEntries) {
    for (int32_t count : {0, 1, 5, 16}) {
        SaveRun run;
        run.host.setImage(4, 2, {hex("01")});
        run.host.work.colorCount = count;
        for (int i = 0; i < 16; ++i) run.host.setColor(i, uint8_t(i), uint8_t(i + 1), uint8_t(i + 2));
        ASSERT_EQ(run.host.save(), ResultOk);
        const Bytes& f = run.file();
        // The map starts at 30 and the bitmap record opens with 0B FF, so the length field lies at
        // 32 plus the size of the map: 32 with no colours, 80 with 16.
        const size_t lengthAt = 32 + 3 * size_t(count);
        ASSERT_EQ(f.size(), lengthAt + 4 + 10 + 2 + 2);
        // The short form of the length is enough here, as even 16 entries give only 52. The count
        // itself stands at offset 28, low byte first.
        EXPECT_EQ(f[25], 3 * count + 4);
        EXPECT_EQ(f[28], count);
        EXPECT_EQ(f[29], 0);
        for (int i = 0; i < count; ++i) EXPECT_EQ(f[30 + 3 * size_t(i) + 2], i + 2);
        EXPECT_EQ(toHex(Bytes(f.begin() + long(lengthAt) - 2, f.end())),
                  "0B FF 00 80 0C 00 02 00 01 00 04 00 2C 01 2C 01 01 01 10 00");
    }
}

TEST(Save, EightBitFileOf820Bytes) {
    SaveRun run;
    run.host.setImage(8, 5, {hex("01 01 01 01 01")});
    run.host.work.colorCount = 7;  // a depth of 8 always writes 256 colours
    // A resolution too large for its 16-bit field is cut to the low half and not refused, unlike a
    // width or height: 12345 in hex is written as 45 23. The second value, 72, gives 48 00.
    run.host.work.xResolution = 0x12345;
    run.host.work.yResolution = 72;
    Bytes entries;
    for (int i = 0; i < 256; ++i) {
        run.host.setColor(i, uint8_t(i), uint8_t(255 - i), uint8_t(i ^ 0x55));
        entries.insert(entries.end(), {uint8_t(i), uint8_t(255 - i), uint8_t(i ^ 0x55)});
    }
    ASSERT_EQ(run.host.save(), ResultOk);
    const Bytes& f = run.file();
    ASSERT_EQ(f.size(), 820u);
    // With 256 entries the length is 772, which no longer fits one byte, so it is written as FF
    // and then 04 03.
    EXPECT_EQ(toHex(Bytes(f.begin(), f.begin() + 32)),
              "FF 57 50 43 10 00 00 00 01 16 01 00 00 00 00 00 0F 06 01 00 05 00 01 00 "
              "0E FF 04 03 00 00 00 01");
    EXPECT_EQ(Bytes(f.begin() + 32, f.begin() + 800), entries);
    // Five equal bytes make the run code 85 01, the count 5 with the top bit set and then the
    // value. The record length is 10 + 2 = 12.
    EXPECT_EQ(toHex(Bytes(f.begin() + 800, f.end())),
              "0B FF 00 80 0C 00 05 00 01 00 08 00 45 23 48 00 85 01 10 00");
    EXPECT_EQ(run.kernel.calls("seek"), (Log{"seek 3 0 0 1 -> 818", "seek 3 802 0 0 -> 802"}));
}

TEST(Save, NoRowsGiveARecordOfItsHeaderAlone) {
    SaveRun run;
    // This makes the source's height 0 as well, so nothing is fetched; the next line raises only
    // the height that goes into the file.
    run.host.setImage(1, 8, {});
    run.host.work.height = 2;  // the file takes the work bitmap's height
    blackWhite(run.host);
    ASSERT_EQ(run.host.save(), ResultOk);
    EXPECT_EQ(run.fileHex(), "FF 57 50 43 10 00 00 00 01 16 01 00 00 00 00 00 "
                             "0F 06 01 00 08 00 02 00 0E 0A 00 00 02 00 00 00 00 FF FF FF "
                             "0B FF 00 80 0A 00 08 00 02 00 01 00 2C 01 2C 01 10 00");
    EXPECT_EQ(run.kernel.log, (Log{"prepare 1", Open, Alloc, "write 3 52 -> 52",
                                   "seek 3 0 0 1 -> 52", "write 3 2 -> 2", "seek 3 38 0 0 -> 38",
                                   "write 3 4 -> 4", Free, "release", "close 3"}));
    run.expectAllReleased();
}

TEST(Save, RowsAreFetchedInTheSourcesRowOrder) {
    struct Case {
        int32_t rowOrder;
        std::vector<int32_t> order;
    };
    // Only 4 means bottom first. The values around it, 3 and 5 included, fetch from the top, so
    // the test would catch a comparison by range.
    const Case cases[] = {{4, {4, 3, 2, 1, 0}}, {1, {0, 1, 2, 3, 4}}, {0, {0, 1, 2, 3, 4}},
                          {2, {0, 1, 2, 3, 4}}, {3, {0, 1, 2, 3, 4}}, {5, {0, 1, 2, 3, 4}}};
    for (const Case& c : cases) {
        SaveRun run;
        std::vector<Bytes> rows;
        for (uint8_t r = 0; r < 5; ++r) rows.push_back({uint8_t(0x10 + r), uint8_t(0x20 + r)});
        run.host.setImage(8, 2, rows);
        run.host.source.rowOrder = c.rowOrder;
        run.host.work.rowOrder = c.rowOrder == 4 ? 1 : 4;  // the work bitmap's order plays no part
        ASSERT_EQ(run.host.save(), ResultOk);
        EXPECT_EQ(run.host.fetchedRows, c.order) << c.rowOrder;
        // Each row holds two different bytes and differs from its neighbours, so it codes to 02
        // and its two bytes, and the order of the rows can be read from the file.
        std::string codes;
        for (int32_t r : c.order) codes += "02 " + toHex(rows[size_t(r)]) + " ";
        const Bytes& f = run.file();
        EXPECT_EQ(toHex(Bytes(f.begin() + 816, f.end())) + " ", codes + "10 00 ") << c.rowOrder;
    }
}

TEST(Save, TheSourceHeightCountsTheFetches) {
    SaveRun run;
    run.host.setImage(8, 2, {hex("01 02"), hex("03 04"), hex("05 06")});
    // Less than the three rows of the work bitmap, so the two heights can be told apart: two rows
    // are fetched and coded, while the file still says 3.
    run.host.source.height = 2;
    ASSERT_EQ(run.host.save(), ResultOk);
    EXPECT_EQ(run.host.fetchedRows, (std::vector<int32_t>{0, 1}));
    const Bytes& f = run.file();
    EXPECT_EQ(f[808], 3);  // the height written is the work bitmap's
    EXPECT_EQ(toHex(Bytes(f.begin() + 816, f.end())), "02 01 02 02 03 04 10 00");
}

TEST(Save, OverwritesAnOlderFileFromItsStart) {
    SaveRun run;
    run.kernel.addFile("image.wpg", Bytes(100, 0xEE));
    twoRowImage(run.host);
    blackWhite(run.host);
    ASSERT_EQ(run.host.save(), ResultOk);
    const Bytes& f = run.file();
    // The older file is 100 bytes long and only the first 58 are compared, so this test fixes
    // where writing starts and says nothing of the 42 bytes behind.
    EXPECT_EQ(toHex(Bytes(f.begin(), f.begin() + 58)), oneBitFile("00 00 00 FF FF FF", "01 0F 00 01"));
}

// ---------------------------------------------------------------- 32 KiB blocks

TEST(Save, CodesCrossingTheBufferGoOutInWholeBlocksAndARest) {
    SaveRun run;
    bigImage(run.host);
    ASSERT_EQ(run.host.save(), ResultOk);
    // 40 rows of 1008 bytes give 40,320 bytes of codes; with the header that is 41,136, so 8,368
    // bytes remain after the first block.
    const Bytes codes = codesFor(run.host);
    ASSERT_EQ(codes.size(), 40u * 1008u);
    const size_t total = 816 + codes.size();
    const std::string rest = std::to_string(total - 32768);
    EXPECT_EQ(run.kernel.calls("write"),
              (Log{"write 3 32768 -> 32768", "write 3 " + rest + " -> " + rest, "write 3 2 -> 2",
                   "write 3 4 -> 4"}));
    const Bytes& f = run.file();
    ASSERT_EQ(f.size(), total + 2);
    EXPECT_EQ(Bytes(f.begin() + 816, f.end() - 2), codes);
    EXPECT_EQ(toHex(Bytes(f.end() - 2, f.end())), "10 00");
    EXPECT_EQ(toHex(Bytes(f.begin() + 802, f.begin() + 806)), longLength(uint32_t(10 + codes.size())));
    // The block went out while the 32nd row was coded, before the next fetch.
    const Log& log = run.kernel.log;
    // The block must go out in the middle of a row, between two fetches. Its neighbours in the log
    // prove it: row 31 was fetched before it and row 32 after it.
    auto block = std::find(log.begin(), log.end(), "write 3 32768 -> 32768");
    ASSERT_NE(block, log.end());
    EXPECT_EQ(*(block - 1), "fetch 31 slot 1000");
    EXPECT_EQ(*(block + 1), "fetch 32 slot 0");
}

// Rows of two bytes, none equal to the one before: a run row codes to 2
// bytes, a literal row to 3, a repeated row to 00 n at the next change.
// With the header of 816 bytes, 31,952 bytes of codes end exactly on the
// block.
TEST(Save, CodesEndingExactlyOnTheBlockLeaveAFinalFlushOfNothing) {
    struct Case {
        const char* name;
        std::vector<Bytes> lead;  // then literal rows
        int literalRows;
        bool lastRepeated;  // the last literal row once more: 00 01 from finishRows
    };
    // The first case gives 2 + 10,650 * 3 = 31,952 bytes. The second gives 3 * 2 + 10,648 * 3 =
    // 31,950, and the repeat code from finishRows adds the last two.
    const Case cases[] = {
        {"a run row", {hex("AA AA")}, 10650, false},
        {"three run rows and a repeat at the end", {hex("AA AA"), hex("BB BB"), hex("AA AA")}, 10648,
         true},
    };
    for (const Case& c : cases) {
        SaveRun run;
        std::vector<Bytes> rows = c.lead;
        for (int r = 0; r < c.literalRows; ++r) rows.push_back({uint8_t(r), uint8_t(r + 1)});
        if (c.lastRepeated) rows.push_back(rows.back());
        run.host.setImage(8, 2, rows);
        // Checked before the save, because a change in the encoder that alters the size would move
        // the end of the codes off the block's edge and the test would no longer reach its case.
        ASSERT_EQ(codesFor(run.host).size(), 31952u) << c.name;
        ASSERT_EQ(run.host.save(), ResultOk) << c.name;
        Log tail = run.kernel.calls("write");
        Log seeks = run.kernel.calls("seek");
        // The block goes out as soon as its last byte is put, and the final flush still calls
        // write with nothing left. Zero bytes taken of zero is not a short write, so no status is
        // asked for.
        EXPECT_EQ(tail, (Log{"write 3 32768 -> 32768", "write 3 0 -> 0", "write 3 2 -> 2",
                             "write 3 4 -> 4"}))
            << c.name;
        EXPECT_EQ(seeks, (Log{"seek 3 0 0 1 -> 32768", "seek 3 802 0 0 -> 802"})) << c.name;
        EXPECT_TRUE(run.kernel.calls("status").empty());
        const Bytes& f = run.file();
        ASSERT_EQ(f.size(), 32770u);
        // 7CDA in hex is 31,962: the 31,952 bytes of codes and the 10 bytes of fields.
        EXPECT_EQ(toHex(Bytes(f.begin() + 802, f.begin() + 806)), "00 80 DA 7C");
        EXPECT_EQ(toHex(Bytes(f.end() - 4, f.end())), (c.lastRepeated ? "00 01" : toHex(rows.back())) + " 10 00")
            << c.name;
        run.expectAllReleased();
    }
}

// The block fills with the count of the repeat code that finishRows puts: a
// short write there ends the save before the final flush.
TEST(Save, AShortBlockWriteFromTheLastRepeatCodeEndsTheSave) {
    SaveRun run;
    // Neighbouring lead rows differ, so they stay three run rows of 2 bytes each. With the literal
    // rows that leaves the buffer two bytes short of full, just enough for the repeat code of the
    // last row.
    std::vector<Bytes> rows = {hex("AA AA"), hex("BB BB"), hex("AA AA")};
    for (int r = 0; r < 10648; ++r) rows.push_back({uint8_t(r), uint8_t(r + 1)});
    rows.push_back(rows.back());
    run.host.setImage(8, 2, rows);
    run.kernel.writeResult = [](int, uint32_t) { return 100; };
    EXPECT_EQ(run.host.save(), ResultWriteFailed);
    // Three lead rows, 10,648 literal rows and the repeated one: every row was fetched before the
    // write failed.
    EXPECT_EQ(run.host.fetches, 10652);
    const Log& log = run.kernel.log;
    // The status follows the short write at once and then only the handing back: no final flush,
    // no end record and no seek to the length.
    EXPECT_EQ(Log(log.end() - 6, log.end()),
              (Log{"fetch 10651 slot 2", "write 3 32768 -> 100", "status -5 -> -5", Free, "release",
                   "close 3"}));
    run.expectAllReleased();
}

// ---------------------------------------------------------------- ways out

TEST(Save, DepthsOtherThanOneFourAndEightCallNothing) {
    // The depth is checked before anything is called, so prepare has not run and no release is
    // owed. The file is not created either.
    for (int32_t depth : {2, 24, 3, 16, 32, -1}) {
        SaveRun run;
        twoRowImage(run.host);
        EXPECT_EQ(run.host.save("image.wpg", depth), ResultBadBitsPerPixel) << depth;
        EXPECT_TRUE(run.kernel.log.empty()) << depth;
        EXPECT_EQ(run.host.prepares, 0);
        EXPECT_EQ(run.host.releases, 0);
    }
}

TEST(Save, PrepareBelowOneEndsTheSaveThroughRelease) {
    // Any result below 1 is returned as it is, and release is still called. Results above 1 count
    // as success, as the second loop shows, which is looser than the rule for fetched rows.
    for (int32_t result : {0, -3, -27, INT32_MIN}) {
        SaveRun run;
        twoRowImage(run.host);
        run.host.prepareResult = result;
        EXPECT_EQ(run.host.save(), result);
        EXPECT_EQ(run.kernel.log, (Log{"prepare 1", "release"}));
        EXPECT_FALSE(run.fileCreated());
        run.expectAllReleased();
    }
    for (int32_t result : {5, INT32_MAX}) {
        SaveRun run;
        twoRowImage(run.host);
        blackWhite(run.host);
        run.host.prepareResult = result;
        EXPECT_EQ(run.host.save(), ResultOk);
        EXPECT_EQ(run.fileHex(), oneBitFile("00 00 00 FF FF FF", "01 0F 00 01"));
        run.expectAllReleased();
    }
}

TEST(Save, OpenFailingGivesCreateFailed) {
    SaveRun run;
    twoRowImage(run.host);
    run.kernel.failOpen = true;
    EXPECT_EQ(run.host.save(), ResultCreateFailed);
    // The failed open returns -1, and that handle is not passed to close. No buffer has been asked
    // for yet, so release is the one call left to make.
    EXPECT_EQ(run.kernel.log, (Log{"prepare 1", "open image.wpg 0x102 0x80 -> -1", "release"}));
    EXPECT_FALSE(run.fileCreated());
    run.expectAllReleased();
}

TEST(Save, AllocationFailingClosesTheFileBeforeRelease) {
    SaveRun run;
    twoRowImage(run.host);
    run.kernel.failAllocateAt = 0;
    EXPECT_EQ(run.host.save(), ResultNoMemory);
    // The file is opened before the buffer is allocated, so it exists and is empty when the
    // allocation fails. Here close comes before release, the reverse of the order after a
    // successful allocation.
    EXPECT_EQ(run.kernel.log, (Log{"prepare 1", Open, Alloc + " -> null", "close 3", "release"}));
    EXPECT_FALSE(run.host.fileOpenAtRelease);
    EXPECT_TRUE(run.fileCreated());
    EXPECT_TRUE(run.file().empty());
    run.expectAllReleased();
}

TEST(Save, FetchRowFailingEndsTheSaveWithItsValue) {
    // 2 and 42 end the save as 0 and -5 do, although prepare may answer with any positive value.
    // The value becomes the save's result unchanged.
    for (int32_t value : {0, -5, 2, 42}) {
        SaveRun run;
        run.host.setImage(8, 2, {hex("01 02"), hex("03 04"), hex("05 06")});
        run.host.failFetchAt = 1;
        run.host.failFetchValue = value;
        EXPECT_EQ(run.host.save(), value);
        EXPECT_EQ(run.kernel.log, (Log{"prepare 8", Open, Alloc, "fetch 0 slot 0", "fetch 1 slot 2",
                                       Free, "release", "close 3"}));
        EXPECT_TRUE(run.file().empty());  // the rows so far are still in the buffer
        run.expectAllReleased();
    }
}

TEST(Save, FetchRowThrowingStillHandsEverythingBack) {
    SaveRun run;
    run.host.setImage(8, 2, {hex("01 02"), hex("03 04"), hex("05 06")});
    run.host.throwFetchAt = 2;
    EXPECT_THROW(run.host.save(), std::runtime_error);
    // The exception reaches the caller, yet free, release and close come in the same order as
    // after an ordinary failure. The rows already coded are not flushed.
    EXPECT_EQ(run.kernel.log, (Log{"prepare 8", Open, Alloc, "fetch 0 slot 0", "fetch 1 slot 2",
                                   "fetch 2 slot 0", Free, "release", "close 3"}));
    run.expectAllReleased();
}

TEST(Save, AKernelWriteThrowingStillHandsEverythingBack) {
    SaveRun run;
    twoRowImage(run.host);
    run.kernel.writeResult = [](int, uint32_t) -> int32_t { throw std::runtime_error("disk gone"); };
    EXPECT_THROW(run.host.save(), std::runtime_error);
    // No write line appears, because a line holds the write's result and the callback threw before
    // there was one.
    EXPECT_EQ(run.kernel.log, (Log{"prepare 1", Open, Alloc, "fetch 0 slot 0", "fetch 1 slot 1",
                                   Free, "release", "close 3"}));
    run.expectAllReleased();
}

TEST(Save, AShortBlockWriteEndsTheSaveWhenTheStatusIsNotOne) {
    for (int32_t status : {-5, 0, 3}) {
        SaveRun run;
        bigImage(run.host);
        // Index 0 is the first write, here the full block. Only that one is cut short, so what
        // follows depends on the status alone.
        run.kernel.writeResult = [](int index, uint32_t count) {
            return index == 0 ? 10 : int32_t(count);
        };
        run.kernel.writeErrorStatusResult = status;
        // A status of 0 or 3 stops the save just as -5 does; 1 is the value that lets it go on.
        EXPECT_EQ(run.host.save(), status);
        Log log = run.kernel.log;
        ASSERT_GE(log.size(), 5u);
        EXPECT_EQ(Log(log.end() - 6, log.end()),
                  (Log{"fetch 31 slot 1000", "write 3 32768 -> 10", "status -5 -> " + std::to_string(status),
                       Free, "release", "close 3"}));
        EXPECT_EQ(run.host.fetches, 32);
        EXPECT_EQ(run.file().size(), 10u);  // no end record
        run.expectAllReleased();
    }
}

TEST(Save, AShortBlockWriteWithStatusOneLosesTheBytesAndGoesOn) {
    SaveRun clean;
    bigImage(clean.host);
    ASSERT_EQ(clean.host.save(), ResultOk);
    // The same image saved without trouble, against which the bytes after the gap are compared.
    const Bytes whole = clean.file();

    for (int32_t taken : {10, 0, -1}) {
        SaveRun run;
        bigImage(run.host);
        run.kernel.writeResult = [taken](int index, uint32_t count) {
            return index == 0 ? taken : int32_t(count);
        };
        run.kernel.writeErrorStatusResult = 1;
        EXPECT_EQ(run.host.save(), ResultOk);
        EXPECT_EQ(run.host.fetches, 40);
        EXPECT_EQ(run.kernel.calls("status"), (Log{"status -5 -> 1"}));
        // The file position moves by the bytes the kernel took, and a result of -1 moves it by
        // none, just like 0.
        const size_t kept = size_t(taken > 0 ? taken : 0);
        // The 8,368 bytes written after the first block; the 2 taken off are the end record.
        const size_t rest = whole.size() - 2 - 32768;
        const Bytes& f = run.file();
        ASSERT_EQ(f.size(), std::max<size_t>(kept + rest + 2, 806));
        EXPECT_EQ(Bytes(f.begin(), f.begin() + long(kept)), Bytes(whole.begin(), whole.begin() + long(kept)));
        // The rest followed the lost bytes without a gap, and the end record after it.
        EXPECT_EQ(Bytes(f.begin() + long(kept) + 900, f.begin() + long(kept + rest)),
                  Bytes(whole.begin() + 32768 + 900, whole.end() - 2));
        EXPECT_EQ(toHex(Bytes(f.begin() + long(kept + rest), f.begin() + long(kept + rest) + 2)), "10 00");
        // The length counts from the field to the end record, as the kernel placed it.
        EXPECT_EQ(toHex(Bytes(f.begin() + 802, f.begin() + 806)), longLength(uint32_t(kept + rest - 806)));
        run.expectAllReleased();
    }
}

TEST(Save, AShortFinalFlushStillWritesTheEndRecordAndTheLength) {
    for (int32_t status : {7, 1, -5}) {
        SaveRun run;
        twoRowImage(run.host);
        blackWhite(run.host);
        run.kernel.writeResult = [](int index, uint32_t count) {
            return index == 0 ? int32_t(count) - 1 : int32_t(count);
        };
        run.kernel.writeErrorStatusResult = status;
        // Unlike a block write in the middle of the rows, a short final flush does not stop the
        // save, whatever the status. The end record and the length still follow, and the status is
        // returned at the end.
        EXPECT_EQ(run.host.save(), status);
        Log tail = tailOf58("write 3 56 -> 55", "55");
        // Puts the status right behind the flush, since the kernel is asked before the position
        // is.
        tail.insert(tail.begin() + 1, "status -5 -> " + std::to_string(status));
        EXPECT_EQ(run.kernel.log,
                  concat({"prepare 1", Open, Alloc, "fetch 0 slot 0", "fetch 1 slot 1"}, tail));
        std::string expected = oneBitFile("00 00 00 FF FF FF", "01 0F 00 01");
        // The last 8 characters are "01 10 00", the lost code byte and the end record. The end
        // record moves up to offset 55, and the length drops from 14 to 13, 0D.
        expected.replace(expected.size() - 8, 8, "10 00");  // the last code byte was lost
        expected.replace(expected.find("00 80 0E 00"), 11, "00 80 0D 00");
        EXPECT_EQ(run.fileHex(), expected);
        run.expectAllReleased();
    }
}

// The end record's and the length's writes are checked like every other:
// a short one asks the kernel for a status, and the first status other than
// 1 is the save's result.
TEST(Save, ShortEndRecordAndLengthWritesGiveTheSavesResult) {
    struct Case {
        const char* name;
        std::vector<int32_t> taken;      // of the flush, the end record, the length (-2: all)
        std::vector<int32_t> statuses;   // what KernelWriteErrorStatus answers, in turn
        int32_t result;
        std::vector<std::string> writes;
    };
    // The first status other than 1 is kept: 9 then 11 gives 9, but 1 then 11 gives 11. Even after
    // a bad status the later writes are made, and each short one asks for a status of its own.
    const Case cases[] = {
        {"short end record", {-2, 1, -2}, {-5}, -5,
         {"write 3 56 -> 56", "write 3 2 -> 1", "status -5 -> -5", "write 3 4 -> 4"}},
        {"failed end record", {-2, -1, -2}, {9}, 9,
         {"write 3 56 -> 56", "write 3 2 -> -1", "status -5 -> 9", "write 3 4 -> 4"}},
        {"short end record, status 1", {-2, 0, -2}, {1}, 1,
         {"write 3 56 -> 56", "write 3 2 -> 0", "status -5 -> 1", "write 3 4 -> 4"}},
        {"short length", {-2, -2, 3}, {-5}, -5,
         {"write 3 56 -> 56", "write 3 2 -> 2", "write 3 4 -> 3", "status -5 -> -5"}},
        {"short length, status 1", {-2, -2, 0}, {1}, 1,
         {"write 3 56 -> 56", "write 3 2 -> 2", "write 3 4 -> 0", "status -5 -> 1"}},
        {"both short: the first wins", {-2, 1, 0}, {9, 11}, 9,
         {"write 3 56 -> 56", "write 3 2 -> 1", "status -5 -> 9", "write 3 4 -> 0",
          "status -5 -> 11"}},
        {"end record status 1, length short", {-2, 1, 0}, {1, 11}, 11,
         {"write 3 56 -> 56", "write 3 2 -> 1", "status -5 -> 1", "write 3 4 -> 0",
          "status -5 -> 11"}},
        {"short flush 7 stays 7", {55, -2, 0}, {7, -5}, 7,
         {"write 3 56 -> 55", "status -5 -> 7", "write 3 2 -> 2", "write 3 4 -> 0",
          "status -5 -> -5"}},
        {"short flush 1, then short end record", {55, 0, -2}, {1, -5}, -5,
         {"write 3 56 -> 55", "status -5 -> 1", "write 3 2 -> 0", "status -5 -> -5",
          "write 3 4 -> 4"}},
    };
    for (const Case& c : cases) {
        SaveRun run;
        twoRowImage(run.host);
        blackWhite(run.host);
        testkernel::RecordingKernel& kernel = run.kernel;
        std::vector<int32_t> statuses = c.statuses;
        size_t nextStatus = 0;
        std::vector<int32_t> taken = c.taken;
        // Each write sets the status that a short one of it will get.
        kernel.writeResult = [&](int index, uint32_t count) {
            int32_t t = taken[size_t(index)];
            // Compared in 64 bits because t is signed and count is not: a failed write's -1 would
            // otherwise turn into 4,294,967,295 and pass for a full one.
            if (t != -2 && int64_t(t) < int64_t(count)) {
                kernel.writeErrorStatusResult = statuses[nextStatus++];
            }
            return t == -2 ? int32_t(count) : t;
        };
        EXPECT_EQ(run.host.save(), c.result) << c.name;
        Log writes;
        for (const std::string& line : kernel.log) {
            // With a start of 0, rfind can match at the beginning of the line only, so this picks
            // lines by prefix. Writes and statuses are kept in one list to show which status
            // belongs to which write.
            if (line.rfind("write", 0) == 0 || line.rfind("status", 0) == 0) writes.push_back(line);
        }
        EXPECT_EQ(writes, c.writes) << c.name;
        // The position is asked and the length is sought in every case, so a failed end record
        // does not keep the length from being filled in.
        EXPECT_EQ(kernel.calls("seek").size(), 2u) << c.name;
        run.expectAllReleased();
    }
}

// A work bitmap whose values the file cannot hold is refused with
// ResultBadFormat after prepare, before the file is created.
TEST(Save, WorkBitmapsTheFileCannotHoldAreRefused) {
    struct Case {
        const char* name;
        std::function<void(SaveHost&)> change;
    };
    // Each entry breaks one rule. Width and height must fit 16 bits, and at width 65536 rowBytes
    // is raised to the 8192 a row needs, so that only the width is at fault. A row of 16 pixels at
    // 1 bit needs 2 bytes, so a rowBytes of 1 is too small.
    const Case refused[] = {
        {"width 65536", [](SaveHost& h) { h.work.width = 65536; h.work.rowBytes = 8192; }},
        {"width -1", [](SaveHost& h) { h.work.width = -1; }},
        {"width INT32_MIN", [](SaveHost& h) { h.work.width = INT32_MIN; }},
        {"height 65536", [](SaveHost& h) { h.work.height = 65536; }},
        {"height -1", [](SaveHost& h) { h.work.height = -1; }},
        {"depth 4 for 1", [](SaveHost& h) { h.work.depth = 4; }},
        {"depth 8 for 1", [](SaveHost& h) { h.work.depth = 8; }},
        {"depth 24 for 1", [](SaveHost& h) { h.work.depth = 24; }},
        {"colour count -1", [](SaveHost& h) { h.work.colorCount = -1; }},
        {"colour count 3 at depth 1", [](SaveHost& h) { h.work.colorCount = 3; }},
        {"complemented with 1 colour", [](SaveHost& h) { whiteBlack(h); h.work.colorCount = 1; }},
        {"complemented with 0 colours", [](SaveHost& h) { whiteBlack(h); h.work.colorCount = 0; }},
        {"rowBytes below the row", [](SaveHost& h) { h.work.width = 16; h.work.rowBytes = 1; }},
        {"rowBytes negative", [](SaveHost& h) { h.work.rowBytes = -1; }},
        {"source height -1", [](SaveHost& h) { h.source.height = -1; }},
        {"no work bitmap", [](SaveHost& h) { h.handNoWork = true; }},
        {"no palette", [](SaveHost& h) { h.handNoPalette = true; }},
        {"no row buffer", [](SaveHost& h) { h.handNoRowBuffer = true; }},
    };
    for (const Case& c : refused) {
        SaveRun run;
        twoRowImage(run.host);
        // Set before the change, so that the cases with a complemented palette can replace it.
        blackWhite(run.host);
        c.change(run.host);
        // The depth is passed outright, so the depth cases change the work bitmap alone and it
        // disagrees with the depth asked for.
        EXPECT_EQ(run.host.save("image.wpg", 1), ResultBadFormat) << c.name;
        EXPECT_EQ(run.kernel.log, (Log{"prepare 1", "release"})) << c.name;
        EXPECT_FALSE(run.fileCreated()) << c.name;
        EXPECT_EQ(run.host.fetches, 0) << c.name;
        run.expectAllReleased();
    }

    struct FourBit {
        int32_t colorCount;
        int32_t result;
    };
    // 16 is the most a 4-bit image can have. A count of 0 is allowed and gives an empty map.
    for (FourBit c : {FourBit{17, ResultBadFormat}, FourBit{-1, ResultBadFormat},
                      FourBit{16, ResultOk}, FourBit{0, ResultOk}}) {
        SaveRun run;
        run.host.setImage(4, 3, {hex("12 30")});
        run.host.work.colorCount = c.colorCount;
        EXPECT_EQ(run.host.save(), c.result) << c.colorCount;
        EXPECT_EQ(run.fileCreated(), c.result == ResultOk);
        run.expectAllReleased();
    }
}

TEST(Save, WorkBitmapsAtTheEdgesOfWhatTheFileHoldsAreWritten) {
    struct Case {
        const char* name;
        std::function<void(SaveHost&)> change;
    };
    // 65535 is the largest value the 16-bit fields hold. A missing row buffer is accepted there
    // because the source has no rows to fetch, while the same lack is refused when there are rows.
    // Colour counts 0 and 1 pass with a palette that is not complemented.
    const Case accepted[] = {
        {"width 65535, no rows",
         [](SaveHost& h) { h.setImage(1, 65535, {}); h.work.height = 65535; h.handNoRowBuffer = true; }},
        {"width 0", [](SaveHost& h) { h.setImage(1, 0, {{}, {}}); }},
        {"colour count 0", [](SaveHost& h) { h.work.colorCount = 0; }},
        {"colour count 1", [](SaveHost& h) { h.work.colorCount = 1; }},
        {"rowBytes above the row", [](SaveHost& h) { h.setImage(1, 8, {hex("0F"), hex("0F")}, 7); }},
    };
    for (const Case& c : accepted) {
        SaveRun run;
        twoRowImage(run.host);
        c.change(run.host);
        blackWhite(run.host);
        EXPECT_EQ(run.host.save("image.wpg", 1), ResultOk) << c.name;
        EXPECT_EQ(run.host.fetches, run.host.source.height) << c.name;
        run.expectAllReleased();
    }
    // An 8-bit work bitmap's colour count is not looked at.
    SaveRun run;
    run.host.setImage(8, 2, {hex("01 02")});
    run.host.work.colorCount = 1000;
    EXPECT_EQ(run.host.save(), ResultOk);
    // The single row is the literal 02 01 02, 3 bytes, and the end record adds 2.
    EXPECT_EQ(run.file().size(), 816u + 3 + 2);
}

TEST(Save, TheLengthBytesHoldZeroUntilThePatch) {
    SaveRun run;
    bigImage(run.host);
    // The failing fetch returns 0 here, which becomes the save's result. Rows 32 to 34 are coded
    // by then but still in the buffer, so the file holds exactly the first block.
    run.host.failFetchAt = 35;  // after the first block went out
    EXPECT_EQ(run.host.save(), 0);
    const Bytes& f = run.file();
    ASSERT_EQ(f.size(), 32768u);
    // The four bytes after 0B FF are the length, still zero and without the long-form bit. Behind
    // them stand the width 1000 as E8 03, the height 40 as 28 00 and the depth 8, which are known
    // from the start.
    EXPECT_EQ(toHex(Bytes(f.begin() + 800, f.begin() + 812)), "0B FF 00 00 00 00 E8 03 28 00 08 00");
    run.expectAllReleased();
}
