// SPDX-License-Identifier: MIT
// The header scan and fltInfo through the recording kernel: framing, colour
// maps, positions, kernel call sequences and the host record's bytes.
#include <gtest/gtest.h>

#include <cstring>

#include "filter_records.h"
#include "recording_kernel.h"
#include "test_files.h"
#include "wpg_scan.h"

using testfiles::Bytes;
using testfiles::concat;
using testfiles::hex;
using testfiles::le16;
using testfiles::LengthForm;
using testfiles::WpgBuilder;

namespace {

// The fill byte is not zero, so a field that was set to 0 can be told from one that was not
// written. Four of them read back as the int32_t 0xAAAAAAAA that the rejection tests compare with.
constexpr uint8_t TablePattern = 0xAA;

// Holds one scan over an in-memory file: the constructor stores the bytes, opens them as the host
// would and fills the header with the pattern, so a test can then see both the kernel calls and
// which header bytes changed. The expected logs name the handle as 3 and begin with the scan's own
// first read, so the host's open leaves no entry.
struct ScanRun {
    testkernel::RecordingKernel kernel;
    KernelFile file = NoKernelFile;
    WpgImageHeader header;

    explicit ScanRun(const Bytes& bytes) {
        kernel.addFile("scan.wpg", bytes);
        file = kernel.hostOpen("scan.wpg");
        std::memset(&header, TablePattern, sizeof header);
    }
    // With collect set, colour map records met on the way are read into the header's table.
    // Without it they are stepped over.
    int32_t scan(bool collect) { return ScanWpgImageHeader(file, header, collect); }
    uint64_t position() const { return kernel.position(file); }
    // Gives the three bytes of an entry as hex text in the order they are stored, for example "11
    // 22 33".
    std::string entry(int i) const {
        return testfiles::toHex(Bytes(header.colorTable[i], header.colorTable[i] + 3));
    }
    // All three bytes must still hold the pattern, so an entry of which only one byte was written
    // counts as touched.
    bool untouched(int i) const {
        return header.colorTable[i][0] == TablePattern && header.colorTable[i][1] == TablePattern &&
               header.colorTable[i][2] == TablePattern;
    }
};

// A bitmap record 2 x 3 at depth 8, resolutions 75 and 150, with one code.
WpgBuilder& smallBitmap(WpgBuilder& builder, bool bitmap2 = false,
                        LengthForm form = LengthForm::Short) {
    // Appends to the caller's builder and returns the same one, so records added before stay in
    // front and the caller can chain end() or bytes(). In the short form the record takes 14
    // bytes: type 1, length 1, header 10 and codes 2.
    return builder.bitmap(2, 3, 8, hex("00 03"), 75, 150, bitmap2, form);
}

Bytes withStart() {
    WpgBuilder b;
    b.start(2, 3);
    return smallBitmap(b).end().bytes();
}

}  // namespace

TEST(Scan, ReadsTheBitmapHeaderAndStopsOnTheFirstCode) {
    ScanRun run(withStart());
    ASSERT_EQ(run.scan(true), ResultOk);
    EXPECT_EQ(run.header.width, 2);
    EXPECT_EQ(run.header.height, 3);
    EXPECT_EQ(run.header.depth, 8);
    EXPECT_EQ(run.header.xResolution, 75);
    EXPECT_EQ(run.header.yResolution, 150);
    EXPECT_EQ(run.header.colorCount, 0);
    // header 16, start record 8, bitmap type and length 2, bitmap header 10.
    EXPECT_EQ(run.position(), 36u);
    EXPECT_TRUE(run.kernel.openFiles.count(run.file)) << "the scan never closes the file";
}

// Pins the whole call sequence, not just the result, so an extra read or seek in the scan fails
// here even when the header comes out right.
TEST(Scan, KernelCallsOfASmallScanWithGathering) {
    WpgBuilder b;
    b.start(2, 3).colorMap(0, {{1, 2, 3}, {4, 5, 6}});
    ScanRun run(smallBitmap(b, false, LengthForm::Long).bytes());
    ASSERT_EQ(run.scan(true), ResultOk);
    // The numbers of a seek are handle, low half of the offset, high half and origin, where 0
    // counts from the start and 1 from the current position. A seek by 0 from the current position
    // asks where the length field begins. The start record is left by 16 + 1 + 1 + 6 = 24. The
    // map's type, length, two words and six colour bytes end at 36, and the scan still seeks to 36
    // by the record's length. The long length is one byte and two words, followed by five header
    // words.
    std::vector<std::string> expected = {
        "read 3 16 -> 16",
        "read 3 1 -> 1", "seek 3 0 0 1 -> 17", "read 3 1 -> 1", "seek 3 24 0 0 -> 24",
        "read 3 1 -> 1", "seek 3 0 0 1 -> 25", "read 3 1 -> 1",
        "read 3 2 -> 2", "read 3 2 -> 2",
        "read 3 1 -> 1", "read 3 1 -> 1", "read 3 1 -> 1",
        "read 3 1 -> 1", "read 3 1 -> 1", "read 3 1 -> 1",
        "seek 3 36 0 0 -> 36",
        "read 3 1 -> 1", "seek 3 0 0 1 -> 37", "read 3 1 -> 1", "read 3 2 -> 2", "read 3 2 -> 2",
        "read 3 2 -> 2", "read 3 2 -> 2", "read 3 2 -> 2", "read 3 2 -> 2", "read 3 2 -> 2",
    };
    EXPECT_EQ(run.kernel.log, expected);
}

// The map holds 4 + 2 * 3 = 10 bytes after its length byte, so the walk goes straight from 18 to
// 17 + 1 + 10 = 28 without reading an index, a count or a colour.
TEST(Scan, WithoutGatheringAColourMapIsPassedOverLikeAnyRecord) {
    WpgBuilder b;
    b.colorMap(0, {{1, 2, 3}, {4, 5, 6}});
    ScanRun run(smallBitmap(b).bytes());
    ASSERT_EQ(run.scan(false), ResultOk);
    EXPECT_EQ(run.header.colorCount, 0);
    for (int i = 0; i < 256; ++i) ASSERT_TRUE(run.untouched(i)) << i;
    std::vector<std::string> expected = {"read 3 16 -> 16", "read 3 1 -> 1", "seek 3 0 0 1 -> 17",
                                         "read 3 1 -> 1", "seek 3 28 0 0 -> 28"};
    // Compares the first five calls, up to the seek past the map. The calls for the bitmap come
    // after them.
    EXPECT_EQ(std::vector<std::string>(run.kernel.log.begin(), run.kernel.log.begin() + 5), expected);
}

TEST(Scan, TheThreeLengthFormsReachTheSameNextRecord) {
    const Bytes data = hex("01 02 03 04 05");
    struct Case { LengthForm form; uint32_t fieldSize; };
    for (Case c : {Case{LengthForm::Short, 1}, Case{LengthForm::Word, 3}, Case{LengthForm::Long, 5}}) {
        WpgBuilder b;
        b.record(0x07, data, c.form);
        ScanRun run(smallBitmap(b).bytes());
        ASSERT_EQ(run.scan(true), ResultOk) << c.fieldSize;
        // The length field begins at 17, after the 16-byte file header and the type byte, and a
        // next position counts from there: 23, 25 and 27 for the three forms with 5 bytes of data.
        uint32_t next = 17 + c.fieldSize + 5;
        // Index 0 is the query for the position of the length field, index 1 the jump to the next
        // record.
        EXPECT_EQ(run.kernel.calls("seek")[1], "seek 3 " + std::to_string(next) + " 0 0 -> " +
                                                   std::to_string(next));
        EXPECT_EQ(run.header.width, 2);
        EXPECT_EQ(run.position(), next + 2 + 10);
    }
}

// The filler 0x0B is also the type byte of a bitmap record, so a walk that landed inside the data
// would take it for a bitmap. The jump goes to 17 + 5 + 40000 = 40022.
TEST(Scan, ALongRecordIsPassedOverWithOneSeekAndNoReads) {
    WpgBuilder b;
    b.record(0x01, Bytes(40000, 0x0B), LengthForm::Long);
    ScanRun run(smallBitmap(b).bytes());
    ASSERT_EQ(run.scan(false), ResultOk);
    std::vector<std::string> expected = {
        "read 3 16 -> 16", "read 3 1 -> 1", "seek 3 0 0 1 -> 17", "read 3 1 -> 1",
        "read 3 2 -> 2", "read 3 2 -> 2", "seek 3 40022 0 0 -> 40022", "read 3 1 -> 1"};
    EXPECT_EQ(std::vector<std::string>(run.kernel.log.begin(), run.kernel.log.begin() + 8), expected);
}

TEST(Scan, HeaderBytesThatAreNotReadMayHoldAnything) {
    // Data offset (4..7), product and file type (8, 9), minor version (11), 12..15.
    for (int offset : {4, 5, 6, 7, 8, 9, 11, 12, 13, 14, 15}) {
        for (uint8_t value : {0x00, 0x01, 0xD2, 0xFF}) {
            WpgBuilder b;
            // A fresh builder already holds the 16-byte file header, so its bytes can be changed
            // before the first record is added.
            b.bytes()[size_t(offset)] = value;
            ScanRun run(smallBitmap(b).bytes());
            ASSERT_EQ(run.scan(true), ResultOk) << offset << " " << int(value);
            EXPECT_EQ(run.position(), 28u) << "records are always taken from offset 16";
        }
    }
}

TEST(Scan, IdentifierAndMajorVersionAreChecked) {
    // Offsets 0 to 3 are the identifier and 10 is the major version. Adding 0xFF in a uint8_t
    // subtracts one, so both neighbours of the right value are tried: a 1 becomes 2 and 0.
    for (int offset : {0, 1, 2, 3, 10}) {
        for (int delta : {1, 0xFF}) {
            WpgBuilder b;
            b.bytes()[size_t(offset)] = uint8_t(b.bytes()[size_t(offset)] + delta);
            ScanRun run(smallBitmap(b).bytes());
            EXPECT_EQ(run.scan(true), ResultBadFormat) << offset;
            // Even colorCount keeps the pattern, so the scan must compare the file header before
            // it sets any field of its result.
            EXPECT_EQ(run.header.colorCount, int32_t(0xAAAAAAAA)) << "header untouched";
            EXPECT_EQ(run.header.width, int32_t(0xAAAAAAAA));
        }
    }
    WpgBuilder v2;
    v2.header(2);
    ScanRun run(smallBitmap(v2).bytes());
    EXPECT_EQ(run.scan(false), ResultBadFormat);
}

TEST(Scan, RecordsBeforeTheBitmapAndNoStartRecord) {
    WpgBuilder b;
    // The record with no data checks a length of 0, where the next record starts right behind the
    // length byte. The 300-byte one needs the word form.
    b.record(0x01, hex("AA BB")).record(0x07, {}).record(0x19, Bytes(300, 0x10), LengthForm::Word)
        .record(0x0F, hex("01 00 02 00 03 00"));
    ScanRun run(smallBitmap(b).bytes());
    EXPECT_EQ(run.scan(true), ResultOk);
    EXPECT_EQ(run.header.height, 3);
}

// A good bitmap follows the end record in both files, so a scan that stepped over the end record
// would succeed and fail the test.
TEST(Scan, EndRecordBeforeTheBitmapFails) {
    WpgBuilder first;
    first.end();
    ScanRun endFirst(smallBitmap(first).bytes());
    EXPECT_EQ(endFirst.scan(true), ResultBadFormat);
    // The two calls are the 16-byte file header and the type byte. The end record's length is not
    // asked for.
    EXPECT_EQ(endFirst.kernel.log.size(), 2u) << "nothing read after the end record's type";

    WpgBuilder later;
    later.start(2, 3).end();
    ScanRun endLater(smallBitmap(later).bytes());
    EXPECT_EQ(endLater.scan(false), ResultBadFormat);
}

TEST(Scan, BitmapPositionsForBothTypesAndAllLengthForms) {
    struct Case { bool bitmap2; LengthForm form; uint32_t fieldSize; };
    for (Case c : {Case{false, LengthForm::Short, 1}, Case{false, LengthForm::Word, 3},
                   Case{false, LengthForm::Long, 5}, Case{true, LengthForm::Short, 1},
                   Case{true, LengthForm::Word, 3}, Case{true, LengthForm::Long, 5}}) {
        WpgBuilder b;
        b.start(2, 3);  // the bitmap's length field starts at p = 25
        ScanRun run(smallBitmap(b, c.bitmap2, c.form).bytes());
        ASSERT_EQ(run.scan(true), ResultOk);
        // After the length field the first bitmap type has its five words at once, 10 bytes. The
        // second has 10 more bytes in front of them, so with a short length the scan stops at 36
        // or at 46.
        EXPECT_EQ(run.position(), 25 + c.fieldSize + (c.bitmap2 ? 20 : 10));
        EXPECT_EQ(run.header.width, 2);
        EXPECT_EQ(run.header.yResolution, 150);
        // Those 10 bytes are passed with a seek from the current position, so this is the last
        // seek of the scan.
        if (c.bitmap2) {
            EXPECT_EQ(run.kernel.calls("seek").back(),
                      "seek 3 10 0 1 -> " + std::to_string(25 + c.fieldSize + 10));
        }
    }
}

// The header's fields are wider than the file's words. With sign extension 65535 would come out as
// -1 and 32768 as -32768.
TEST(Scan, SixteenBitFieldsAreUnsigned) {
    WpgBuilder b;
    b.bitmap(65535, 65535, 65535, {}, 65535, 32768);
    ScanRun run(b.bytes());
    ASSERT_EQ(run.scan(true), ResultOk);
    EXPECT_EQ(run.header.width, 65535);
    EXPECT_EQ(run.header.height, 65535);
    EXPECT_EQ(run.header.depth, 65535);
    EXPECT_EQ(run.header.xResolution, 65535);
    EXPECT_EQ(run.header.yResolution, 32768);
}

// The scan reports sizes as they stand and leaves it to its callers to judge them. A height of 0
// passes as well.
TEST(Scan, ZeroWidthAndDepthAreNotTested) {
    WpgBuilder b;
    b.bitmap(0, 0, 0, {});
    ScanRun run(b.bytes());
    EXPECT_EQ(run.scan(true), ResultOk);
}

struct ColourMapCase {
    const char* name;
    std::vector<std::pair<uint16_t, uint16_t>> maps;  // first index, count; colours from the file
    // The expected count is the largest first index plus count over the maps, capped at 256.
    int32_t colorCount;
    // entry -> index of the map (into maps) whose colours it carries; -1 untouched
    std::vector<std::pair<int, int>> entries;
};

// Colour k of map m is (m, k, first + k), so that every entry tells where it came from.
Bytes mapRecord(int m, uint16_t first, uint16_t count) {
    Bytes data = concat({le16(first), le16(count)});
    for (uint32_t k = 0; k < count; ++k) {
        // The three bytes are map, place within the map and table index, so a colour stored at the
        // wrong entry or taken from the wrong map shows in the comparison. The last two wrap for
        // large values: in a map that starts at 250, colour 9 ends in uint8_t(259) = 3.
        data.push_back(uint8_t(0x10 + m));
        data.push_back(uint8_t(k));
        data.push_back(uint8_t(first + k));
    }
    WpgBuilder b;
    // Drops the file header a new builder starts with, so the result is a bare record that can be
    // appended to another file with raw().
    b.bytes().clear();
    // A length byte of 0xFF announces the longer forms, so the short form holds at most 0xFE
    // bytes. With 4 + 3 * count bytes of data, 83 colours (253) still fit and 84 (256) do not.
    b.record(0x0E, data, data.size() > 0xFE ? LengthForm::Long : LengthForm::Short);
    return b.bytes();
}

TEST(Scan, ColourMapGathering) {
    // The count grows even where no colour is stored: 300/1 gives 301, capped to 256, with an
    // untouched table, and 10/0 gives 10. For 0/4 then 2/3 it is max(4, 5) = 5 and the later map
    // overwrites entries 2 and 3. For 5/2 then 0/1 it stays 7, and entry 1, which neither map
    // names, keeps its old bytes.
    const std::vector<ColourMapCase> cases = {
        {"0/2", {{0, 2}}, 2, {{0, 0}, {1, 0}, {2, -1}}},
        {"250/10", {{250, 10}}, 256, {{249, -1}, {250, 0}, {255, 0}}},
        {"300/1", {{300, 1}}, 256, {{0, -1}, {255, -1}}},
        {"10/0", {{10, 0}}, 10, {{0, -1}, {9, -1}, {10, -1}}},
        {"0/4 then 2/3", {{0, 4}, {2, 3}}, 5, {{0, 0}, {1, 0}, {2, 1}, {4, 1}, {5, -1}}},
        {"0/16 then 0/2", {{0, 16}, {0, 2}}, 16, {{0, 1}, {1, 1}, {2, 0}, {15, 0}, {16, -1}}},
        {"5/2 then 0/1: the count only grows", {{5, 2}, {0, 1}}, 7, {{0, 1}, {1, -1}, {5, 0}}},
        {"0/256", {{0, 256}}, 256, {{0, 0}, {255, 0}}},
        {"65535/65535", {{65535, 65535}}, 256, {{0, -1}}},
    };
    for (const ColourMapCase& c : cases) {
        WpgBuilder b;
        for (size_t m = 0; m < c.maps.size(); ++m) {
            b.raw(mapRecord(int(m), c.maps[m].first, c.maps[m].second));
        }
        ScanRun run(smallBitmap(b).bytes());
        ASSERT_EQ(run.scan(true), ResultOk) << c.name;
        EXPECT_EQ(run.header.colorCount, c.colorCount) << c.name;
        EXPECT_EQ(run.header.width, 2) << c.name << ": the walk went on to the bitmap";
        for (auto [index, map] : c.entries) {
            if (map < 0) {
                EXPECT_TRUE(run.untouched(index)) << c.name << " entry " << index;
            } else {
                uint16_t first = c.maps[size_t(map)].first;
                // Rebuilds the colour from the entry's index. Entry 4 of "0/4 then 2/3" comes from
                // map 1 with first index 2, so it must be 11 02 04.
                Bytes colour = {uint8_t(0x10 + map), uint8_t(index - first), uint8_t(index)};
                EXPECT_EQ(run.entry(index), testfiles::toHex(colour)) << c.name << " entry " << index;
            }
        }
    }
}

TEST(Scan, EntriesBeyondIndex255AreLeftUnread) {
    WpgBuilder b;
    b.raw(mapRecord(0, 250, 10));
    ScanRun run(smallBitmap(b).bytes());
    ASSERT_EQ(run.scan(true), ResultOk);
    // first index, count, then six entries of three one-byte reads.
    EXPECT_EQ(run.kernel.calls("read 3 1 ").size(), 2u + 18u + 2u);
}

// The scan returns at the first bitmap, so even with gathering on a map has to come before the
// bitmap to count.
TEST(Scan, AColourMapAfterTheBitmapIsNotSeen) {
    WpgBuilder b;
    smallBitmap(b).colorMap(0, {{1, 2, 3}}).end();
    ScanRun run(b.bytes());
    ASSERT_EQ(run.scan(true), ResultOk);
    EXPECT_EQ(run.header.colorCount, 0);
    EXPECT_TRUE(run.untouched(0));
}

TEST(Scan, AColourMapCountBeyondItsLengthReadsOnAndTheWalkFollowsTheLength) {
    // The map declares 3 entries but its length holds only 1; the next record
    // is a start record, whose first six bytes become entries 1 and 2.
    WpgBuilder b;
    b.recordDeclaring(0x0E, 7, hex("00 00 03 00 11 22 33")).start(2, 3);
    ScanRun run(smallBitmap(b).bytes());
    ASSERT_EQ(run.scan(true), ResultOk);
    EXPECT_EQ(run.header.colorCount, 3);
    EXPECT_EQ(run.entry(0), "11 22 33");
    EXPECT_EQ(run.entry(1), "0F 06 01");
    EXPECT_EQ(run.entry(2), "00 02 00");
    EXPECT_EQ(run.header.height, 3);
    // The reads for the three entries end at 31, but the next record is found from the declared
    // length: 17 + 1 + 7 = 25. The start record whose bytes served as colours is therefore walked
    // again as a record.
    EXPECT_EQ(run.kernel.calls("seek")[1], "seek 3 25 0 0 -> 25");
}

TEST(Scan, RecordsRunningPastTheEnd) {
    WpgBuilder pastEnd;
    // The walk goes to 17 + 1 + 200 = 218 in a file of 20 bytes. The record that should follow
    // cannot be read there, and that is a format error.
    pastEnd.recordDeclaring(0x01, 200, hex("01 02"));
    ScanRun a(pastEnd.bytes());
    EXPECT_EQ(a.scan(false), ResultBadFormat);

    WpgBuilder onlyHeader;
    ScanRun b(onlyHeader.bytes());
    EXPECT_EQ(b.scan(false), ResultBadFormat);
    EXPECT_EQ(b.header.colorCount, 0) << "set once the file header passed";

    WpgBuilder bitmap2CutInSkip;
    // The long length here is 0 and two bytes follow it, so the file ends inside the 10 bytes that
    // are skipped by a seek. The shortage has to be noticed at the read after that seek.
    bitmap2CutInSkip.raw(hex("14 FF 00 80 00 00 00 00 00"));
    ScanRun c(bitmap2CutInSkip.bytes());
    EXPECT_EQ(c.scan(false), ResultBadFormat);
}

TEST(Scan, EveryPrefixOfAFileGivesAResult) {
    WpgBuilder b;
    b.start(2, 3).record(0x01, Bytes(5, 0)).raw(mapRecord(0, 0, 3));
    smallBitmap(b, true, LengthForm::Long).end();
    const Bytes full = b.bytes();
    // The scan needs the bytes up to the end of the bitmap's header words. The codes and the end
    // record behind them may be missing.
    const size_t headerEnd = full.size() - 2 /*codes*/ - 2 /*end*/;
    {
        ScanRun whole(full);
        ASSERT_EQ(whole.scan(true), ResultOk);
        ASSERT_EQ(whole.position(), headerEnd);
    }
    for (bool collect : {false, true}) {
        for (size_t length = 0; length <= full.size(); ++length) {
            ScanRun run(Bytes(full.begin(), full.begin() + std::ptrdiff_t(length)));
            // A file too short for its 16-byte header is a read failure. From there to headerEnd a
            // cut is a format error wherever it falls, with gathering or without.
            int32_t expected = length < 16 ? ResultReadFailed
                               : length < headerEnd ? ResultBadFormat : ResultOk;
            EXPECT_EQ(run.scan(collect), expected) << "prefix " << length;
        }
    }
}

TEST(Scan, APartlyReadBitmapHeaderKeepsTheWordsReadBeforeTheCut) {
    WpgBuilder b;
    // The cut falls after the first byte of the depth word. Width and height are already stored by
    // then, so after a failure the header may be partly filled and must not be taken as a result.
    b.raw(hex("0B 0A 05 00 06 00 08"));
    ScanRun run(b.bytes());
    EXPECT_EQ(run.scan(false), ResultBadFormat);
    EXPECT_EQ(run.header.width, 5);
    EXPECT_EQ(run.header.height, 6);
}

// Seek positions in the recording kernel are plain numbers, so records can be
// placed past 2 GiB without the bytes before them.
TEST(Scan, PositionsUpTo2To32Minus2AreFollowed) {
    WpgBuilder b;
    // The length field at 17 takes 5 bytes, so the next record is at 17 + 5 + 0x7FFFFFFF =
    // 0x80000015.
    b.recordDeclaring(0x01, 0x7FFFFFFF, {}, LengthForm::Long);  // next at 0x80000015
    ScanRun run(b.bytes());
    // From 0x80000015 a second long record leads to 0xFFFFFFFE, where a bitmap sits.
    run.kernel.placeAt("scan.wpg", 0x80000015, hex("01 FF FF FF E3 FF"));
    run.kernel.placeAt("scan.wpg", 0xFFFFFFFEull, hex("0B 0A 07 00 09 00 01 00 00 00 00 00"));
    ASSERT_EQ(run.scan(false), ResultOk);
    EXPECT_EQ(run.header.width, 7);
    // Each skipped record takes two seeks, a query and a jump, so index 3 is the second jump. The
    // low half is logged as a signed number, hence -2, and the high half stays 0.
    EXPECT_EQ(run.kernel.calls("seek")[3], "seek 3 -2 0 0 -> 4294967294");
}

TEST(Scan, APositionPast2To32Minus1FailsInsteadOfWrapping) {
    WpgBuilder b;
    b.recordDeclaring(0x01, 0x7FFFFFFF, {}, LengthForm::Long);
    // Where a wrapped position would land (0x1A), a bitmap record waits.
    b.raw(hex("00 00 00 00"));
    b.raw(hex("0B 0A 07 00 09 00 01 00 00 00 00 00"));
    ScanRun run(b.bytes());
    ASSERT_EQ(run.kernel.file("scan.wpg")[0x1A], 0x0B);
    // 0x80000016 + 5 + 0x7FFFFFFF = 2^32 + 0x1A.
    run.kernel.placeAt("scan.wpg", 0x80000015, hex("01 FF FF FF FF FF"));
    EXPECT_EQ(run.scan(false), ResultBadFormat);
    // The three seeks are query, jump and query. The sum has to be refused before a fourth is
    // made.
    EXPECT_EQ(run.kernel.calls("seek").size(), 3u) << "no seek to the wrapped position";
}

TEST(Scan, ANextPositionOf2To32Minus1IsRefusedSinceItsLengthFieldCannotBeAddressed) {
    WpgBuilder b;
    b.recordDeclaring(0x01, 0x7FFFFFFF, {}, LengthForm::Long);
    b.raw(hex("00 00 00 00"));
    b.raw(hex("0B 0A 07 00 09 00 01 00 00 00 00 00"));  // at 0x1A
    ScanRun run(b.bytes());
    // 0x80000016 + 5 + 0x7FFFFFE4 = 0xFFFFFFFF. The record there would have
    // its length field at 2^32, whose low half 0 leads on to 0 + 1 + 0x19 = 0x1A.
    run.kernel.placeAt("scan.wpg", 0x80000015, hex("01 FF FF FF E4 FF"));
    run.kernel.placeAt("scan.wpg", 0xFFFFFFFFull, hex("01 19"));
    EXPECT_EQ(run.scan(false), ResultBadFormat);
}

// fltInfo ---------------------------------------------------------------------

namespace {

// Two of these bytes make the character 0x5C5C, which is how unwritten units of the compression
// name show up below.
constexpr uint8_t RecordPattern = 0x5C;

// Holds one fltInfo call on a file the host has opened. The record is filled with a pattern and
// copied before the call, so a test can show that a byte was left alone.
struct InfoRun {
    testkernel::RecordingKernel kernel;
    KernelFile file;
    FileInfoRecord info;
    uint8_t before[sizeof(FileInfoRecord)];

    explicit InfoRun(const Bytes& bytes) {
        kernel.addFile("info.wpg", bytes);
        file = kernel.hostOpen("info.wpg");
        std::memset(&info, RecordPattern, sizeof info);
        std::memcpy(before, &info, sizeof info);
    }
    int32_t run() {
        FilterInfoRequest request;
        // The fields that are not set below hold junk, so an fltInfo that relied on one of them
        // being zero would be noticed.
        std::memset(&request, 0x77, sizeof request);
        request.file = file;
        request.info = &info;
        return fltInfo(&request);
    }
    bool untouched() const { return std::memcmp(before, &info, sizeof info) == 0; }
};

Bytes infoFile(uint16_t width, uint16_t height, uint16_t depth, uint16_t xRes = 300,
               uint16_t yRes = 300) {
    // The two code bytes do not depend on the size, which is enough because fltInfo reports from
    // the header without decoding rows.
    return WpgBuilder().start(width, height).bitmap(width, height, depth, hex("00 01"), xRes, yRes)
        .end().bytes();
}

}  // namespace

TEST(Info, WritesTheListedFieldsAndNoOtherByte) {
    InfoRun run(infoFile(33, 7, 1, 75, 65535));
    ASSERT_EQ(run.run(), ResultOk);

    FileInfoRecord expected;
    std::memset(&expected, RecordPattern, sizeof expected);
    expected.formatId = 54;
    expected.width = 33;
    expected.height = 7;
    expected.depth = 1;
    // A row of 33 one-bit pixels is padded to 8 bytes, and 7 rows make 56.
    expected.imageBytesLow = 56;
    expected.imageBytesHigh = 0;
    // 22 bytes are the ten characters and the NUL at two bytes each.
    std::memcpy(expected.compressionName, u"Run Length", 22);
    expected.xResolution = 75;
    expected.yResolution = 65535;
    const uint8_t* got = reinterpret_cast<const uint8_t*>(&run.info);
    const uint8_t* want = reinterpret_cast<const uint8_t*>(&expected);
    for (size_t i = 0; i < sizeof expected; ++i) ASSERT_EQ(got[i], want[i]) << "byte 0x" << std::hex << i;
    // The nine units after the NUL keep the host's bytes.
    EXPECT_EQ(run.info.compressionName[10], u'\0');
    for (int i = 11; i < 20; ++i) EXPECT_EQ(run.info.compressionName[i], char16_t(0x5C5C));
    EXPECT_TRUE(run.kernel.openFiles.count(run.file)) << "fltInfo never closes the host's file";
}

TEST(Info, ImageBytes) {
    struct Case { uint16_t width, height, depth; uint32_t low, high; };
    // Rows are padded to 32 bits and the product is split into two 32-bit halves. 10 x 20 at depth
    // 8 gives 80 bits, so 12 bytes a row and 240 in all. 65535 x 65535 at depth 24 gives 196608
    // bytes a row and 12884705280 in all, which is 2 * 2^32 + 4294770688.
    const Case cases[] = {
        {33, 7, 1, 56, 0},
        {10, 20, 8, 240, 0},
        {0, 20, 8, 0, 0},
        {10, 20, 0, 0, 0},
        {10, 0, 8, 0, 0},
        {1, 1, 1, 4, 0},
        {3, 2, 4, 8, 0},
        {65535, 65535, 8, 4294901760u, 0},
        {65535, 65535, 24, 4294770688u, 2},
        {65535, 65535, 32, 4294443012u, 3},
        {65535, 65535, 65535, 2684633084u, 8191},
    };
    for (const Case& c : cases) {
        InfoRun run(infoFile(c.width, c.height, c.depth));
        ASSERT_EQ(run.run(), ResultOk);
        EXPECT_EQ(run.info.imageBytesLow, c.low) << c.width << "x" << c.height << "x" << c.depth;
        EXPECT_EQ(run.info.imageBytesHigh, c.high) << c.width << "x" << c.height << "x" << c.depth;
        EXPECT_EQ(run.info.width, c.width);
        EXPECT_EQ(run.info.height, c.height);
        EXPECT_EQ(run.info.depth, c.depth) << "any depth is reported unchanged";
    }
}

TEST(Info, DepthsTheLoaderRefusesAreReported) {
    for (uint16_t depth : {2, 24}) {
        InfoRun run(infoFile(4, 4, depth));
        ASSERT_EQ(run.run(), ResultOk);
        EXPECT_EQ(run.info.depth, depth);
    }
}

TEST(Info, FailuresWriteNothingAndGiveBadFormat) {
    Bytes valid = infoFile(4, 4, 8);
    Bytes badVersion = valid;
    badVersion[10] = 2;
    // The scan can tell a short file header from a bad record, but fltInfo returns one code for
    // both. The cut at 30 comes after the bitmap's width and height words, so it also shows that a
    // partly read header does not reach the host's record. The last file has a whole bitmap behind
    // an end record.
    const Bytes cases[] = {
        Bytes(valid.begin(), valid.begin() + 15),  // the scan's ResultReadFailed
        Bytes(),
        Bytes(valid.begin(), valid.begin() + 16),
        Bytes(valid.begin(), valid.begin() + 30),
        badVersion,
        WpgBuilder().end().raw(Bytes(valid.begin() + 16, valid.end())).bytes(),
    };
    for (const Bytes& bytes : cases) {
        InfoRun run(bytes);
        EXPECT_EQ(run.run(), ResultBadFormat) << bytes.size();
        EXPECT_TRUE(run.untouched()) << bytes.size();
        EXPECT_TRUE(run.kernel.openFiles.count(run.file));
    }
}

TEST(Info, RewindsAFileThatIsNotAtItsStart) {
    Bytes bytes = infoFile(10, 20, 8);
    InfoRun fresh(bytes);
    ASSERT_EQ(fresh.run(), ResultOk);

    InfoRun moved(bytes);
    // Moves the stored position of the open file, as if the host had already read 29 bytes of it.
    moved.kernel.openFiles[moved.file].second = 29;
    ASSERT_EQ(moved.run(), ResultOk);
    EXPECT_EQ(moved.kernel.log.front(), "seek 3 0 0 0 -> 0");
    // Equal lengths show that the rewind is made for a file at its start too, and is not an extra
    // step for the moved one.
    EXPECT_EQ(moved.kernel.log.size(), fresh.kernel.log.size());
    EXPECT_EQ(std::memcmp(&moved.info, &fresh.info, sizeof fresh.info), 0);
}
