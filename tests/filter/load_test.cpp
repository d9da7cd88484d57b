// SPDX-License-Identifier: MIT
// The loader through the recording kernel: rows, flags, palette, call sequences.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <random>
#include <stdexcept>

#include "filter_records.h"
#include "recording_kernel.h"
#include "test_files.h"

using testfiles::Bytes;
using testfiles::hex;
using testfiles::le16;
using testfiles::toHex;
using testfiles::WpgBuilder;

namespace {

// The tests build a WPG file in memory, hand it to the recording kernel, load it with fltLoad and
// check what comes back. LoadRun carries one load: its callback finds it again through the
// request's context, copies the rows out and can stop, throw or change a row on demand. The
// results are read from the return value, the copied rows, the bitmap's fields and the kernel's
// log. That log runs from the open and the scan through the palette and the two allocations to the
// fills, the frees and the close. Rows and log pile up with no reset, so a LoadRun serves a single
// load.
struct Row {
    std::string bytes;
    int32_t flags;
    int32_t rowIndex;
};

struct LoadRun {
    testkernel::RecordingKernel kernel;
    BitmapDescriptor bitmap{};
    std::vector<Row> rows;
    std::vector<const uint8_t*> rowPointers;
    // Bytes onRow copies from the row. It may exceed the row's length but must stay within the row
    // buffer; tests that only count rows set it to 0.
    size_t keepBytes = 4;
    int32_t stopAtRow = -1;  // the callback returns stopValue for this row
    int32_t stopValue = 0;
    int32_t throwAtRow = -1;
    int32_t scribbleAtRow = -1;  // the callback overwrites the row's first byte with 0xEE
    bool noteRows = false;       // each callback adds "row N" to the kernel log

    // The same 4 by 3 at 8 bits that depth8File uses by default, so a test sets only the fields it
    // wants to differ.
    LoadRun() {
        bitmap.width = 4;
        bitmap.height = 3;
        bitmap.depth = 8;
    }

    static int32_t onRow(HostValue context, BitmapDescriptor* bitmap, uint8_t* rowData, int32_t flags,
                         int32_t rowIndex, int32_t rowCount, HostValue userValue) {
        LoadRun& run = *reinterpret_cast<LoadRun*>(context);
        EXPECT_EQ(bitmap, &run.bitmap);
        EXPECT_EQ(rowCount, 1);
        EXPECT_EQ(userValue, HostValue{0xBEEF});
        // The bytes are copied now because the loader uses one buffer for its rows. Recording
        // comes before the throw and the overwrite below, so a row that throws is still counted
        // and a scribbled row is stored as it was delivered.
        run.rows.push_back({toHex(Bytes(rowData, rowData + run.keepBytes)), flags, rowIndex});
        run.rowPointers.push_back(rowData);
        if (run.noteRows) run.kernel.note("row " + std::to_string(rowIndex));
        if (rowIndex == run.throwAtRow) throw std::runtime_error("host failure");
        if (rowIndex == run.scribbleAtRow) rowData[0] = 0xEE;
        return rowIndex == run.stopAtRow ? run.stopValue : 1;
    }

    int32_t load(const Bytes& file, uint32_t readBufferSize = 4096) {
        kernel.addFile("image.wpg", file);
        return loadPath(u"image.wpg", readBufferSize);
    }

    int32_t loadPath(const char16_t* path, uint32_t readBufferSize) {
        FilterLoadRequest request;
        // Fields that are not set below keep the 0x66 pattern instead of zeros, so a loader that
        // depended on one of them being 0 would misbehave here.
        std::memset(&request, 0x66, sizeof request);
        request.path = path;
        request.bitmap = &bitmap;
        request.rowCallback = &LoadRun::onRow;
        request.userValue = 0xBEEF;
        request.readBufferSize = readBufferSize;
        request.callbackContext = reinterpret_cast<HostValue>(this);
        return fltLoad(&request);
    }

    std::vector<std::string> rowBytes() const {
        std::vector<std::string> out;
        for (const Row& row : rows) out.push_back(row.bytes);
        return out;
    }
    std::vector<int32_t> flags() const {
        std::vector<int32_t> out;
        for (const Row& row : rows) out.push_back(row.flags);
        return out;
    }
    // The kernel calls after the scan, from the first allocation on.
    std::vector<std::string> afterScan() const {
        // Relies on the scan allocating nothing: the first line that starts with "alloc" is taken
        // as the end of the scan. Without an allocation the result is empty.
        auto first = std::find_if(kernel.log.begin(), kernel.log.end(),
                                  [](const std::string& line) { return line.rfind("alloc", 0) == 0; });
        return std::vector<std::string>(first, kernel.log.end());
    }
    bool releasedEverything() const {
        return kernel.liveAllocations.empty() && kernel.openFiles.empty();
    }
};

// The end record puts two more bytes behind the codes, so codes that stop short run on into it.
// Tests that need the file to end with its codes call WpgBuilder themselves.
Bytes depth8File(const std::string& codes, uint16_t width = 4, uint16_t height = 3) {
    return WpgBuilder().start(width, height).bitmap(width, height, 8, hex(codes)).end().bytes();
}

}  // namespace

TEST(Load, DecodesLiteralRunAndRepeat) {
    LoadRun run;
    EXPECT_EQ(run.load(depth8File("04 01 02 03 04 84 09 00 01")), ResultOk);
    ASSERT_EQ(run.rows.size(), 3u);
    EXPECT_EQ(run.rows[0].bytes, "01 02 03 04");
    EXPECT_EQ(run.rows[1].bytes, "09 09 09 09");
    EXPECT_EQ(run.rows[2].bytes, "09 09 09 09");
    // The flags differ from a middle row's 3 by 4 on the first row and by 8 on the last: 3 + 4 = 7
    // and 3 + 8 = 11. A row that is both gets 15.
    EXPECT_EQ(run.rows[0].flags, 7);
    EXPECT_EQ(run.rows[1].flags, 3);
    EXPECT_EQ(run.rows[2].flags, 11);
    EXPECT_TRUE(run.kernel.liveAllocations.empty());
    EXPECT_TRUE(run.kernel.openFiles.empty());
}

namespace {

const std::string Qm = "1 57 api/include/internal/qmclasses_";
const std::string QmFree = "63 api/include/internal/qmclasses_";

std::string allocLine(uint64_t size) { return "alloc " + std::to_string(size) + " " + Qm; }
std::string freeLine(uint64_t size) { return "free " + std::to_string(size) + " " + QmFree; }

// Loader reads of a load with readBufferSize 1: the first fill, then one per byte taken.
size_t loaderReads(const LoadRun& run) {
    std::vector<std::string> after = run.afterScan();
    return size_t(std::count_if(after.begin(), after.end(), [](const std::string& line) {
        // The space after the 1 matters: without it, a read of 16 bytes would be counted too.
        return line.rfind("read 3 1 ", 0) == 0;
    }));
}

// Fills a stretch of stack with a pattern, so that a loader that relied on
// fresh stack bytes being 0 would show it.
__attribute__((noinline)) void dirtyStack() {
    // volatile keeps the compiler from dropping stores that nothing reads, and noinline on the
    // function gives the array a frame of its own, which a later call can then reuse with the
    // pattern still in it.
    volatile uint8_t junk[65536];
    for (size_t i = 0; i < sizeof junk; ++i) junk[i] = 0xAB;
}

// The bitmap's codes are 9 bytes for three rows, and the map's entries are numbered from first.
// The resolutions 75 and 65535 differ, so swapped fields would show, and 65535 shows whether the
// value stays unsigned.
Bytes fileWithMap(const std::vector<std::array<uint8_t, 3>>& entries, uint16_t first = 0) {
    return WpgBuilder().start(4, 3).colorMap(first, entries)
        .bitmap(4, 3, 8, hex("04 01 02 03 04 84 09 00 01"), 75, 65535).end().bytes();
}

}  // namespace

TEST(Load, RowCodeExamples) {
    const std::string r0 = "01 02 03 04";
    struct Case {
        const char* codes;
        int32_t result;
        std::vector<std::string> rows;
        size_t taken;  // code bytes the loader took
    };
    // A first byte of 01 to 7F copies that many literal bytes, 81 to FF repeats the next byte, 80
    // n writes n bytes of FF and 00 n repeats the row above. In "02 08 09 00 02" the repeat cuts
    // row 1 after two bytes: the row keeps 03 04 from row 0, and the count of 2 covers rows 1 and
    // 2. A count of 0 repeats one row, and a count beyond the last row is cut off there. A run
    // past the row's end gives 0, except on the last row.
    const Case cases[] = {
        {"04 01 02 03 04 84 09 00 01", 1, {r0, "09 09 09 09", "09 09 09 09"}, 9},
        {"04 01 02 03 04 00 00 84 07", 1, {r0, r0, "07 07 07 07"}, 9},
        {"04 01 02 03 04 00 02", 1, {r0, r0, r0}, 7},
        {"04 01 02 03 04 00 05", 1, {r0, r0, r0}, 7},
        {"04 01 02 03 04 02 08 09 00 02", 1, {r0, "08 09 03 04", "08 09 03 04"}, 10},
        {"84 01 81 09 00 00 84 02", 1, {"01 01 01 01", "09 01 01 01", "02 02 02 02"}, 8},
        {"80 00 80 04 84 01 01 05 83 06", 1, {"FF FF FF FF", "01 01 01 01", "05 06 06 06"}, 10},
        {"82 07 80 02 84 08 7F 01", 1, {"07 07 FF FF", "08 08 08 08", "01 02 03 04"}, 0},
        {"85 01", 0, {}, 2},
        {"84 01 85 02", 0, {"01 01 01 01"}, 4},
        {"84 01 84 02 85 01", 1, {"01 01 01 01", "02 02 02 02", "01 01 01 01"}, 6},
        {"84 01 84 02 80 05", 1, {"01 01 01 01", "02 02 02 02", "FF FF FF FF"}, 6},
        {"84 01 00 02 84 03", 1, {"01 01 01 01", "01 01 01 01", "01 01 01 01"}, 4},
        {"84 01 00 01 84 03", 1, {"01 01 01 01", "01 01 01 01", "03 03 03 03"}, 6},
    };
    for (const Case& c : cases) {
        Bytes codes = hex(c.codes);
        // A taken of 0 marks the case with the long literal. Its last byte is dropped and 1 to 127
        // follow the 7F, which makes 7 + 127 = 134 bytes, and the loader must take them all
        // although the row shows only four.
        if (c.taken == 0) {  // a literal longer than the row on the last row
            codes.resize(codes.size() - 1);
            for (int i = 1; i <= 127; ++i) codes.push_back(uint8_t(i));
        }
        for (uint32_t size : {1u, 2u, 3u, 4096u}) {
            LoadRun run;
            EXPECT_EQ(run.load(depth8File(testfiles::toHex(codes)), size), c.result) << c.codes;
            EXPECT_EQ(run.rowBytes(), c.rows) << c.codes << " buffer " << size;
            EXPECT_TRUE(run.releasedEverything());
            EXPECT_EQ(run.kernel.guardViolations, 0);
            if (size == 1) {
                size_t taken = c.taken == 0 ? codes.size() : c.taken;
                // With a buffer of one byte the loader reads once at the start and again after
                // each byte it takes, so the number of reads gives away how many code bytes were
                // used. "84 01 00 02 84 03" must stop at 4: the repeat fills the image and 84 03
                // stays untouched.
                EXPECT_EQ(loaderReads(run), 1 + taken) << c.codes;
            }
        }
    }
}

TEST(Load, TheLastRowMayOverrunAndKeepsItsSurplusBehindTheRow) {
    LoadRun run;
    // Two bytes more than the row holds. The row buffer for width 4 has 32 bytes, so reading them
    // stays inside it.
    run.keepBytes = 6;
    ASSERT_EQ(run.load(depth8File("84 01 84 02 86 05")), ResultOk);
    EXPECT_EQ(run.rows.back().bytes, "05 05 05 05 05 05");
}

TEST(Load, FileRowBytesFollowsDepthAndWidth) {
    struct Case { uint16_t depth, width; int rowBytes; };
    const Case cases[] = {{1, 9, 2}, {1, 8, 1}, {1, 1, 1}, {1, 17, 3}, {4, 3, 2}, {4, 4, 2},
                          {4, 1, 1}, {8, 3, 3}, {8, 1, 1}};
    for (const Case& c : cases) {
        // The two passes pin the row length from both sides. If the loader took rows as too short,
        // the exact literal would overrun; if it took them as too long, the literal with one extra
        // byte would fit. Row 0 is used because the last row may overrun without an error.
        for (int extra : {0, 1}) {
            // Row 0 coded with rowBytes (+ extra) literal bytes; row 1 is a repeat.
            Bytes codes = {uint8_t(c.rowBytes + extra)};
            for (int i = 0; i < c.rowBytes + extra; ++i) codes.push_back(uint8_t(0xA0 + i));
            codes.insert(codes.end(), {0x00, 0x01});
            LoadRun run;
            run.bitmap.width = c.width;
            run.bitmap.height = 2;
            run.keepBytes = size_t(c.rowBytes);
            Bytes file = WpgBuilder().bitmap(c.width, 2, c.depth, codes).end().bytes();
            int32_t result = run.load(file);
            if (extra == 0) {
                EXPECT_EQ(result, ResultOk) << c.depth << "/" << c.width;
                ASSERT_EQ(run.rows.size(), 2u);
                EXPECT_EQ(run.rows[1].bytes, run.rows[0].bytes);
            } else {
                EXPECT_EQ(result, ResultRowOverrun) << c.depth << "/" << c.width;
                EXPECT_TRUE(run.rows.empty());
            }
        }
    }
}

TEST(Load, RunsOfFfDecodeAlikeInAFivePixelRow) {
    // The four codings give the same five bytes: one FF run, an ordinary run of FF, an FF run of
    // length 0 before the real one, and 2 + 3 bytes from two kinds of run.
    for (const char* codes : {"80 05", "85 FF", "80 00 80 05", "82 FF 80 03"}) {
        LoadRun run;
        run.bitmap.width = 5;
        run.bitmap.height = 1;
        run.keepBytes = 5;
        ASSERT_EQ(run.load(depth8File(codes, 5, 1)), ResultOk) << codes;
        EXPECT_EQ(run.rowBytes(), std::vector<std::string>{"FF FF FF FF FF"}) << codes;
    }
}

TEST(Load, ZeroWidthAndZeroHeightFiles) {
    LoadRun narrow;
    narrow.keepBytes = 0;
    ASSERT_EQ(narrow.load(depth8File("", 0, 3), 1), ResultOk);
    EXPECT_EQ(narrow.rows.size(), 3u);
    // A row of 0 bytes is complete before a code is needed, so three rows arrive after nothing but
    // the first fill.
    EXPECT_EQ(loaderReads(narrow), 1u) << "no code is read for a row of 0 bytes";
    EXPECT_EQ(narrow.afterScan()[0], allocLine(1)) << "the read buffer";
    EXPECT_EQ(narrow.afterScan()[1], allocLine(32)) << "R from the bitmap's width 4";

    LoadRun flat;
    // The values of 77 show that the loader overwrites these fields even when the file has no
    // colour map and no rows.
    flat.bitmap.colorCount = 77;
    flat.bitmap.rowOrder = 77;
    flat.bitmap.word34 = 77;
    ASSERT_EQ(flat.load(WpgBuilder().bitmap(4, 0, 8, {}, 11, 22).end().bytes()), ResultOk);
    EXPECT_TRUE(flat.rows.empty());
    EXPECT_EQ(flat.bitmap.colorCount, 0);
    EXPECT_EQ(flat.bitmap.rowOrder, 1);
    EXPECT_EQ(flat.bitmap.word34, 0);
    EXPECT_EQ(flat.bitmap.xResolution, 11);
    EXPECT_EQ(flat.bitmap.yResolution, 22);
    // The fill returns 2 bytes, the end record, since the bitmap has no codes.
    std::vector<std::string> expected = {allocLine(4096), allocLine(32), "read 3 4096 -> 2",
                                         freeLine(32), freeLine(4096), "close 3"};
    EXPECT_EQ(flat.afterScan(), expected) << "the first fill happens all the same";
}

TEST(Load, KernelCallsOfASmallLoad) {
    LoadRun run;
    run.noteRows = true;
    // The row buffer is sized by the wider of bitmap and file: the file's 4 pixels give 4 * 4 + 16
    // = 32, where the bitmap's 2 would give 24.
    run.bitmap.width = 2;  // R from the file's wider row
    ASSERT_EQ(run.load(fileWithMap({{0x10, 0x20, 0x30}})), ResultOk);
    EXPECT_EQ(run.kernel.log.front(), "open image.wpg 0x0 0x100 -> 3");
    EXPECT_EQ(run.kernel.log[1], "read 3 16 -> 16");
    auto palette = std::find(run.kernel.log.begin(), run.kernel.log.end(), "palette 1");
    ASSERT_NE(palette, run.kernel.log.end());
    // The palette is set right before the first allocation, so the host has it even if an
    // allocation then fails.
    EXPECT_EQ(*(palette + 1), allocLine(4096));
    // The one fill brings 11 bytes: 9 of codes and 2 of the end record.
    std::vector<std::string> expected = {allocLine(4096), allocLine(32), "read 3 4096 -> 11",
                                         "row 0", "row 1", "row 2",
                                         freeLine(32), freeLine(4096), "close 3"};
    EXPECT_EQ(run.afterScan(), expected) << "no seek and no other read while decoding";
    EXPECT_EQ(run.kernel.calls("seek").size(), 5u) << "all seeks belong to the scan";
}

TEST(Load, ReadBufferOfThreeRefillsBeforeTheRowThatEndsOnItsLastByte) {
    LoadRun run;
    run.noteRows = true;
    ASSERT_EQ(run.load(depth8File("84 01 04 05 06 07 08 84 03"), 3), ResultOk);
    EXPECT_EQ(run.rowBytes(), (std::vector<std::string>{"01 01 01 01", "05 06 07 08", "03 03 03 03"}));
    // The loader refills when it takes the last byte of the buffer, not when it needs the next
    // one. The fills are 84 01 04, then 05 06 07, then 08 84 03, then the end record. Row 0 uses
    // two bytes of the first. Row 1 empties the first and the second and ends on 08, so two reads
    // come before it. Row 2 empties the third, so one more read comes before it is delivered.
    std::vector<std::string> expected = {allocLine(3), allocLine(32),
                                         "read 3 3 -> 3", "row 0",
                                         "read 3 3 -> 3", "read 3 3 -> 3", "row 1",
                                         "read 3 3 -> 2", "row 2",
                                         freeLine(32), freeLine(3), "close 3"};
    EXPECT_EQ(run.afterScan(), expected);
}

TEST(Load, ReadBufferOfOneReadsAfterEveryByteTaken) {
    LoadRun run;
    run.noteRows = true;
    ASSERT_EQ(run.load(depth8File("04 01 02 03 04 84 09 00 01"), 1), ResultOk);
    std::vector<std::string> expected = {allocLine(1), allocLine(32), "read 3 1 -> 1"};
    // Row 0 takes five bytes, 04 and its four literals, and the read after the fifth still comes
    // before the row is delivered. The other two rows take two bytes each.
    for (int i = 0; i < 5; ++i) expected.push_back("read 3 1 -> 1");
    expected.push_back("row 0");
    for (int i = 0; i < 2; ++i) expected.push_back("read 3 1 -> 1");
    expected.push_back("row 1");
    expected.push_back("read 3 1 -> 1");
    expected.push_back("read 3 1 -> 1");
    expected.push_back("row 2");
    for (const auto& line : {freeLine(32), freeLine(1), std::string("close 3")}) expected.push_back(line);
    EXPECT_EQ(run.afterScan(), expected);
}

TEST(Load, ReadBufferOfZeroFailsAfterTheBitmapIsDescribed) {
    LoadRun run;
    ASSERT_EQ(run.load(fileWithMap({{1, 2, 3}}), 0), ResultNoMemory);
    EXPECT_TRUE(run.rows.empty());
    EXPECT_EQ(run.bitmap.colorCount, 1);
    EXPECT_EQ(run.bitmap.hostPaletteCount, 1);
    EXPECT_EQ(run.bitmap.rowOrder, 1);
    EXPECT_EQ(run.bitmap.xResolution, 75);
    EXPECT_EQ(run.bitmap.yResolution, 65535);
    // A read buffer of size 0 asks the kernel for nothing, so the only allocation is the row
    // buffer's. It is made and freed again before the load gives up, and no fill is tried.
    std::vector<std::string> expected = {allocLine(32), freeLine(32), "close 3"};
    EXPECT_EQ(run.afterScan(), expected);
}

TEST(Load, EndOfFileEndsTheLoadAfterTheRowsDelivered) {
    // The codes stop short of the third row and nothing follows them.
    Bytes cut = WpgBuilder().bitmap(4, 3, 8, hex("84 01 84 02")).bytes();
    for (uint32_t size : {1u, 2u, 3u, 4u, 5u, 4096u}) {
        LoadRun run;
        EXPECT_EQ(run.load(cut, size), ResultBadFormat) << size;
        EXPECT_EQ(run.rowBytes(), (std::vector<std::string>{"01 01 01 01", "02 02 02 02"})) << size;
        EXPECT_TRUE(run.releasedEverything());
    }
    LoadRun two;
    two.noteRows = true;
    ASSERT_EQ(two.load(cut, 2), ResultBadFormat);
    // The second fill comes before row 0, as the first two bytes are used up by then. The third
    // returns 0, yet row 1 is complete and still goes out; only row 2, which needs a byte that is
    // not there, ends the load.
    std::vector<std::string> expected = {allocLine(2), allocLine(32), "read 3 2 -> 2",
                                         "read 3 2 -> 2", "row 0", "read 3 2 -> 0", "row 1",
                                         freeLine(32), freeLine(2), "close 3"};
    EXPECT_EQ(two.afterScan(), expected) << "no read after the fill that came up empty";
}

TEST(Load, AShortFillIsNoErrorByItself) {
    // There is no end record, so the refill after the last byte finds nothing. That must not
    // matter, because no row is left that needs a byte.
    Bytes exact = WpgBuilder().bitmap(4, 3, 8, hex("84 01 84 02 84 03")).bytes();
    for (uint32_t size : {1u, 2u, 3u, 4u, 5u, 6u, 7u, 4096u}) {
        LoadRun run;
        EXPECT_EQ(run.load(exact, size), ResultOk) << size;
        EXPECT_EQ(run.rows.size(), 3u) << size;
    }
}

TEST(Load, AFailedFillCountsAsNoBytes) {
    LoadRun probe;
    ASSERT_EQ(probe.load(depth8File("84 01 84 02 84 03"), 2), ResultOk);
    // The loader itself reads four times with a buffer of two: three codes of two bytes and the
    // end record. What remains is the number of reads in the scan, which makes scanReads the index
    // of the loader's first fill, counting from 0.
    const int scanReads = int(probe.kernel.calls("read").size()) - 4;
    LoadRun run;
    // Index scanReads holds 84 01 and scanReads + 1 holds 84 02, so the failing read is the one
    // for 84 03. Two rows are already complete by then.
    run.kernel.failReadAt = scanReads + 2;  // the refill after row 1
    EXPECT_EQ(run.load(depth8File("84 01 84 02 84 03"), 2), ResultBadFormat);
    EXPECT_EQ(run.rows.size(), 2u);
    EXPECT_TRUE(run.releasedEverything());
}

TEST(Load, EndlessEmptyRunsEnd) {
    Bytes codes;
    // 80 00 adds nothing to the row, so the loop over a row makes no progress except through the
    // file and has to stop when the bytes run out. With the end record behind them, its 10 is
    // taken as a literal of 16 bytes, of which only one is there.
    for (int i = 0; i < 3000; ++i) codes.insert(codes.end(), {0x80, 0x00});
    for (bool withEnd : {false, true}) {
        WpgBuilder b;
        b.bitmap(4, 1, 8, codes);
        if (withEnd) b.end();
        for (uint32_t size : {1u, 2u, 3u, 4096u, 1u << 20}) {
            LoadRun run;
            EXPECT_EQ(run.load(b.bytes(), size), ResultBadFormat) << size;
            EXPECT_TRUE(run.rows.empty());
            EXPECT_TRUE(run.releasedEverything());
        }
    }
}

TEST(Load, CallbackResultsOtherThanOneStopTheLoad) {
    // Only 1 keeps the load going. Other values, 0 and positive ones included, end it and come
    // back from fltLoad unchanged.
    for (int32_t value : {0, 2, -1, -9, 1000}) {
        LoadRun run;
        run.stopAtRow = 1;
        run.stopValue = value;
        run.noteRows = true;
        EXPECT_EQ(run.load(depth8File("04 01 02 03 04 84 09 00 01")), value);
        EXPECT_EQ(run.rows.size(), 2u);
        // The last four lines show that nothing is read between the stopping row and the release.
        std::vector<std::string> tail(run.kernel.log.end() - 4, run.kernel.log.end());
        EXPECT_EQ(tail, (std::vector<std::string>{"row 1", freeLine(32), freeLine(4096), "close 3"}));
    }
}

TEST(Load, RowFlagsFollowTheBitmapsHeightAndRowsTheFiles) {
    struct Case { int32_t bitmapHeight; std::vector<int32_t> flags; };
    // The first-row flag follows the row's index, while the last-row flag goes to the row at the
    // bitmap's height less one, even if the file has more rows: height 2 marks row 1, and row 2
    // still arrives with 3. Heights of 0 or below mark no row. At INT32_MIN, height - 1 would
    // overflow, which is undefined for a signed int.
    const Case cases[] = {{3, {7, 3, 11}}, {5, {7, 3, 3}}, {2, {7, 11, 3}}, {1, {15, 3, 3}},
                          {0, {7, 3, 3}}, {-1, {7, 3, 3}}, {INT32_MIN, {7, 3, 3}}};
    for (const Case& c : cases) {
        LoadRun run;
        run.bitmap.height = c.bitmapHeight;
        ASSERT_EQ(run.load(depth8File("04 01 02 03 04 84 09 00 01")), ResultOk);
        EXPECT_EQ(run.flags(), c.flags) << c.bitmapHeight;
        for (int i = 0; i < 3; ++i) EXPECT_EQ(run.rows[size_t(i)].rowIndex, i);
    }
    LoadRun single;
    single.bitmap.height = 1;
    ASSERT_EQ(single.load(depth8File("84 01", 4, 1)), ResultOk);
    EXPECT_EQ(single.flags(), std::vector<int32_t>{15});
}

TEST(Load, BitmapDepthIsCheckedBeforeAnythingIsOpened) {
    for (int32_t depth : {0, 2, 3, 5, 7, 9, 12, 15, 23, 31, 33, 48, 64, -1, -8, INT32_MIN}) {
        LoadRun run;
        run.bitmap.depth = depth;
        // The file does not exist, so an open would have given ResultOpenFailed. The result here
        // and the empty log show that the depth is checked first.
        EXPECT_EQ(run.loadPath(u"missing.wpg", 4096), ResultBadBitsPerPixel) << depth;
        EXPECT_TRUE(run.kernel.log.empty()) << depth;
        EXPECT_EQ(run.bitmap.rowOrder, 0);
    }
}

TEST(Load, WideBitmapsTakeRowsInTheFilesPacking) {
    Bytes oneBit = WpgBuilder().bitmap(9, 1, 1, hex("02 AA BB")).end().bytes();
    // The bitmap's depth does not convert the rows: nine 1-bit pixels arrive as the file's two
    // bytes whether the bitmap has 1 bit or 32.
    for (int32_t depth : {1, 4, 8, 16, 24, 32}) {
        LoadRun run;
        run.bitmap.width = 9;
        run.bitmap.height = 1;
        run.bitmap.depth = depth;
        run.keepBytes = 2;
        ASSERT_EQ(run.load(oneBit), ResultOk) << depth;
        EXPECT_EQ(run.rowBytes(), std::vector<std::string>{"AA BB"});
    }
}

TEST(Load, FileDepthsOtherThanOneFourEightAreBadFormatWithTheBitmapUntouched) {
    for (uint16_t depth : {0, 2, 3, 16, 24, 32, 65535}) {
        LoadRun run;
        std::memset(&run.bitmap, 0x3C, sizeof run.bitmap);
        // Set after the fill, because the pattern would be refused as a bitmap depth before the
        // file was opened. The colour map stands before the bitmap in the file, so an early
        // palette call would show as well.
        run.bitmap.depth = 8;
        BitmapDescriptor before = run.bitmap;
        Bytes file = WpgBuilder().colorMap(0, {{1, 2, 3}}).bitmap(4, 3, depth, hex("84 01")).end().bytes();
        EXPECT_EQ(run.load(file), ResultBadFormat) << depth;
        EXPECT_EQ(std::memcmp(&before, &run.bitmap, sizeof before), 0);
        EXPECT_TRUE(run.kernel.calls("alloc").empty());
        EXPECT_TRUE(run.kernel.calls("palette").empty());
        EXPECT_EQ(run.kernel.log.back(), "close 3");
    }
}

TEST(Load, ScanFailuresAndOpenFailures) {
    LoadRun badScan;
    Bytes file = depth8File("84 01");
    file[10] = 2;
    EXPECT_EQ(badScan.load(file), ResultBadFormat);
    EXPECT_EQ(badScan.kernel.log.back(), "close 3");
    EXPECT_EQ(badScan.bitmap.rowOrder, 0);

    LoadRun shortFile;  // the scan's ResultReadFailed is not passed on
    // The first read of the scan asks for 16 bytes, and this file has only 15.
    EXPECT_EQ(shortFile.load(Bytes(file.begin(), file.begin() + 15)), ResultBadFormat);

    LoadRun missing;
    EXPECT_EQ(missing.loadPath(u"missing.wpg", 4096), ResultOpenFailed);
    EXPECT_EQ(missing.kernel.log, std::vector<std::string>{"open missing.wpg 0x0 0x100 -> -1"});

    LoadRun refused;
    refused.kernel.failOpen = true;
    EXPECT_EQ(refused.load(file), ResultOpenFailed);
}

TEST(Load, PaletteEntriesAreBlueGreenRedZero) {
    LoadRun run;
    run.bitmap.colorCount = 99;
    ASSERT_EQ(run.load(fileWithMap({{0x10, 0x20, 0x30}, {0xA1, 0xB2, 0xC3}})), ResultOk);
    ASSERT_EQ(run.kernel.palettesSet.size(), 1u);
    // The file holds red, green, blue; the palette takes them reversed with a zero byte behind, so
    // 10 20 30 becomes 30 20 10 00.
    EXPECT_EQ(toHex(run.kernel.palettesSet[0]), "30 20 10 00 C3 B2 A1 00");
    EXPECT_EQ(run.bitmap.colorCount, 2);

    LoadRun none;
    none.bitmap.colorCount = 99;
    ASSERT_EQ(none.load(depth8File("84 01 84 02 84 03")), ResultOk);
    EXPECT_EQ(none.bitmap.colorCount, 0);
    EXPECT_TRUE(none.kernel.calls("palette").empty());
}

TEST(Load, EntriesThatNoColourMapNamesAreBlack) {
    struct Case { uint16_t first; std::vector<std::array<uint8_t, 3>> entries; int count; };
    // The count is first plus the number of entries, at most 256: 2 + 1 = 3, 250 + 1 = 251, and
    // 300 + 1 is cut to 256. In the last case the named entry lies outside the palette, so all 256
    // must be black.
    const Case cases[] = {{2, {{0x10, 0x20, 0x30}}, 3}, {250, {{1, 2, 3}}, 251}, {300, {{1, 2, 3}}, 256}};
    for (const Case& c : cases) {
        LoadRun run;
        // Has to come directly before the load, so that the loader's own stack variables land on
        // the pattern.
        dirtyStack();
        ASSERT_EQ(run.load(fileWithMap(c.entries, c.first)), ResultOk);
        ASSERT_EQ(run.kernel.palettesSet.size(), 1u);
        const Bytes& palette = run.kernel.palettesSet[0];
        ASSERT_EQ(palette.size(), size_t(4 * c.count));
        for (int i = 0; i < c.count; ++i) {
            Bytes entry(palette.begin() + 4 * i, palette.begin() + 4 * i + 4);
            bool named = i >= c.first && i < c.first + int(c.entries.size());
            if (!named) {
                EXPECT_EQ(toHex(entry), "00 00 00 00") << c.first << " entry " << i;
            }
        }
    }
}

TEST(Load, RowBufferSize) {
    struct Case { int32_t bitmapWidth; uint16_t fileWidth; uint64_t rowBytes; };
    // The size is four times the larger width plus 16, whatever the depth: width 10 gives 56 and
    // 65535 gives 262156. Negative bitmap widths lose to the file's width, so INT32_MIN with a
    // file width of 1 gives 20.
    const Case cases[] = {{4, 4, 32}, {10, 4, 56}, {2, 4, 32}, {-5, 4, 32}, {0, 0, 16},
                          {INT32_MIN, 1, 20}, {1, 65535, 262156}, {1000000, 1, 4000016}};
    for (const Case& c : cases) {
        LoadRun run;
        run.bitmap.width = c.bitmapWidth;
        run.keepBytes = 0;
        // The repeat in row 0 completes a row of any length in two bytes. A row of width 0 needs
        // no code.
        Bytes file = WpgBuilder().bitmap(c.fileWidth, 1, 8, c.fileWidth ? hex("00 01") : Bytes{}).bytes();
        ASSERT_EQ(run.load(file), ResultOk) << c.bitmapWidth;
        // Index 1 is the row buffer, because the read buffer is allocated first.
        EXPECT_EQ(run.kernel.calls("alloc")[1], allocLine(c.rowBytes)) << c.bitmapWidth;
    }
}

TEST(Load, ARowBufferSizeBeyond32BitsIsRefusedWithNothingAllocated) {
    // 0x3FFFFFFC is the first width refused: 4 * 0x3FFFFFFC + 16 is exactly 2^32, one more than 32
    // bits can hold.
    for (int32_t width : {0x3FFFFFFC, 0x40000000, INT32_MAX}) {
        LoadRun run;
        run.bitmap.width = width;
        EXPECT_EQ(run.load(fileWithMap({{1, 2, 3}})), ResultNoMemory) << width;
        EXPECT_TRUE(run.kernel.calls("alloc").empty()) << width;
        EXPECT_EQ(run.bitmap.colorCount, 1) << "the bitmap was described before";
        EXPECT_EQ(run.kernel.log.back(), "close 3");
    }
    LoadRun largest;  // R = 2^32 - 4 still fits and is asked for
    largest.bitmap.width = 0x3FFFFFFB;
    // Makes the second allocation fail, so the test sees the size asked for without needing 4 GB.
    largest.kernel.failAllocateAt = 1;
    EXPECT_EQ(largest.load(fileWithMap({{1, 2, 3}})), ResultNoMemory);
    EXPECT_EQ(largest.kernel.calls("alloc")[1], allocLine(4294967292u) + " -> null");
}

TEST(Load, StoresStopAtTheEndOfTheRowBuffer) {
    for (const char* codes : {"80 FF", "7F", "81 01 80 FF 80 FF"}) {
        // The row is one byte long and its buffer 20, while 80 FF writes 255 bytes and 7F copies
        // 127. The 256 guard bytes are more than the 235 by which the longest code could pass the
        // end, so a stray store lands where the kernel notices it. In the third case 81 01 already
        // completes the row, so its first byte must be 01.
        Bytes bytes = hex(codes);
        if (bytes.size() == 1) bytes.insert(bytes.end(), 127, 0xFF);
        LoadRun run;
        run.kernel.allocationGuardBytes = 256;
        run.bitmap.width = 1;
        run.bitmap.height = 1;
        run.keepBytes = 20;
        Bytes file = WpgBuilder().bitmap(1, 1, 8, bytes).end().bytes();
        ASSERT_EQ(run.load(file), ResultOk) << codes;
        EXPECT_EQ(run.kernel.calls("alloc")[1], allocLine(20));
        EXPECT_EQ(run.kernel.guardViolations, 0) << codes << ": nothing written at 20 or beyond";
        EXPECT_EQ(run.rows[0].bytes.substr(0, 2), std::string(codes[0] == '8' && codes[1] == '1' ? "01" : "FF"));
    }
}

TEST(Load, OneRowBufferServesEveryRowAndRepeatsShowWhatTheCallbackLeft) {
    LoadRun run;
    run.scribbleAtRow = 0;
    ASSERT_EQ(run.load(depth8File("04 01 02 03 04 00 03")), ResultOk);
    // Row 0 was copied before the callback changed it. The repeats build on the buffer as the
    // callback left it, so EE shows in both later rows.
    EXPECT_EQ(run.rowBytes(), (std::vector<std::string>{"01 02 03 04", "EE 02 03 04", "EE 02 03 04"}));
    EXPECT_EQ(run.rowPointers[0], run.rowPointers[1]);
    EXPECT_EQ(run.rowPointers[1], run.rowPointers[2]);
    EXPECT_EQ(run.kernel.calls("alloc").size(), 2u) << "nothing allocated per row";
}

TEST(Load, CodesGoOnPastAShortBitmapRecordAndTypeTwoRecordsLoad) {
    WpgBuilder shortRecord;
    // The declared length of 10 covers just the five 16-bit fields, so the codes lie outside the
    // record. The loader must keep reading to the last row instead of stopping at the record's
    // end.
    shortRecord.recordDeclaring(0x0B, 10, testfiles::concat({le16(4), le16(3), le16(8), le16(1), le16(1)}),
                                testfiles::LengthForm::Long)
        .raw(hex("84 01 84 02 84 03")).end();
    LoadRun a;
    ASSERT_EQ(a.load(shortRecord.bytes()), ResultOk);
    EXPECT_EQ(a.rowBytes(), (std::vector<std::string>{"01 01 01 01", "02 02 02 02", "03 03 03 03"}));

    LoadRun b;
    ASSERT_EQ(b.load(WpgBuilder().bitmap(4, 3, 8, hex("84 01 84 02 84 03"), 1, 1, true).end().bytes()),
              ResultOk);
    EXPECT_EQ(b.rowBytes(), a.rowBytes());
}

TEST(Load, GuardsReleaseInOrderWhenTheCallbackThrows) {
    LoadRun run;
    run.throwAtRow = 1;
    // The exception passes through fltLoad, so only destructors can release what it holds: row
    // buffer, read buffer, then file, the reverse of the order in which they were acquired.
    EXPECT_THROW(run.load(depth8File("04 01 02 03 04 84 09 00 01")), std::runtime_error);
    std::vector<std::string> tail(run.kernel.log.end() - 3, run.kernel.log.end());
    EXPECT_EQ(tail, (std::vector<std::string>{freeLine(32), freeLine(4096), "close 3"}));
    EXPECT_TRUE(run.releasedEverything());
}

TEST(Load, GuardsReleaseWhatExistsWhenAKernelReadThrows) {
    const Bytes file = depth8File("04 01 02 03 04 84 09 00 01");
    LoadRun probe;
    ASSERT_EQ(probe.load(file, 1), ResultOk);
    // With a buffer of one byte the loader reads 10 times, the first fill and one for each of the
    // 9 code bytes. The rest belongs to the scan, so scanReads - 1 is its last read and scanReads
    // + 4 falls inside row 0.
    const int scanReads = int(probe.kernel.calls("read").size()) - 10;
    struct Case { int readIndex; std::vector<std::string> tail; };
    const Case cases[] = {
        {0, {"open image.wpg 0x0 0x100 -> 3", "close 3"}},
        {scanReads - 1, {"palette", "close 3"}},
        {scanReads, {freeLine(32), freeLine(1), "close 3"}},
        {scanReads + 4, {freeLine(32), freeLine(1), "close 3"}},
    };
    for (const Case& c : cases) {
        LoadRun run;
        run.kernel.throwOnReadAt = c.readIndex;
        EXPECT_THROW(run.load(file, 1), std::runtime_error) << c.readIndex;
        std::vector<std::string> log;
        // Read lines are dropped so that the expected endings do not depend on how many reads came
        // before the throw.
        for (const auto& line : run.kernel.log) if (line.rfind("read", 0) != 0) log.push_back(line);
        std::vector<std::string> tail(log.end() - std::ptrdiff_t(c.tail.size()), log.end());
        if (c.tail[0] == "palette") {
            EXPECT_TRUE(run.kernel.calls("palette").empty());
            EXPECT_EQ(log.back(), "close 3");
        } else {
            EXPECT_EQ(tail, c.tail) << c.readIndex;
        }
        EXPECT_TRUE(run.releasedEverything()) << c.readIndex;
    }
}

TEST(Load, AllocationFailuresFreeTheOtherBufferAndCloseTheFile) {
    struct Case { int failAt; std::vector<std::string> tail; };
    const Case cases[] = {
        {0, {allocLine(4096) + " -> null", allocLine(32), freeLine(32), "close 3"}},
        {1, {allocLine(4096), allocLine(32) + " -> null", freeLine(4096), "close 3"}},
    };
    for (const Case& c : cases) {
        LoadRun run;
        run.kernel.failAllocateAt = c.failAt;
        EXPECT_EQ(run.load(depth8File("84 01 84 02 84 03")), ResultNoMemory);
        EXPECT_EQ(run.afterScan(), c.tail);
        EXPECT_TRUE(run.rows.empty());
    }
}

TEST(Load, EveryPrefixOfAFileGivesTheRowsItHolds) {
    const Bytes full = fileWithMap({{1, 2, 3}, {4, 5, 6}});
    const size_t codesAt = full.size() - 2 - 9;  // end record, codes
    for (uint32_t size : {1u, 3u, 4096u}) {
        for (size_t length = 0; length <= full.size(); ++length) {
            LoadRun run;
            int32_t result = run.load(Bytes(full.begin(), full.begin() + std::ptrdiff_t(length)), size);
            size_t k = length > codesAt ? length - codesAt : 0;
            // Rows end after 5, 7 and 9 code bytes, so a file cut after 6 of them holds one row. A
            // cut inside the end record still loads fully, as nothing past the last row is needed.
            size_t rows = length < codesAt ? 0 : (k >= 5) + (k >= 7) + (k >= 9);
            EXPECT_EQ(result, rows == 3 ? ResultOk : ResultBadFormat) << length << " " << size;
            EXPECT_EQ(run.rows.size(), rows) << length << " " << size;
            EXPECT_TRUE(run.releasedEverything());
            EXPECT_EQ(run.kernel.guardViolations, 0);
        }
    }
}

namespace {

// Codes rows with a mix of every code, independently of the filter's encoder.
Bytes codeRows(const std::vector<Bytes>& rows, std::mt19937& random) {
    Bytes out;
    for (size_t r = 0; r < rows.size(); ++r) {
        const Bytes& row = rows[r];
        // Half the time an equal row is coded again in full, so both ways of writing it get
        // tested.
        if (r > 0 && row == rows[r - 1] && random() % 2) {
            size_t same = 1;
            while (r + same < rows.size() && same < 255 && rows[r + same] == row) ++same;
            out.insert(out.end(), {0x00, uint8_t(same)});
            // The loop adds the last one itself.
            r += same - 1;
            continue;
        }
        size_t i = 0;
        while (i < row.size()) {
            size_t run = 1;
            while (i + run < row.size() && row[i + run] == row[i] && run < 255) ++run;
            // An FF run has a whole byte for its count and may reach 255; other runs share their
            // byte with the 80 bit and stop at 127. A run of 300 bytes of 09 thus becomes 127, 127
            // and 46.
            if (row[i] == 0xFF && run > 1) {
                out.insert(out.end(), {0x80, uint8_t(run)});
            } else if (run > 1) {
                run = std::min<size_t>(run, 127);
                out.insert(out.end(), {uint8_t(0x80 | run), row[i]});
            } else {
                // The literal's length is random but ends with the row at the latest. It may
                // swallow runs that follow, so literals with equal bytes occur too.
                run = std::min<size_t>(1 + random() % 127, row.size() - i);
                out.push_back(uint8_t(run));
                out.insert(out.end(), row.begin() + std::ptrdiff_t(i), row.begin() + std::ptrdiff_t(i + run));
            }
            i += run;
        }
    }
    return out;
}

}  // namespace

TEST(Load, RandomImagesDecodeToTheirRowsWithAnyBufferSize) {
    // The fixed seed gives the same images on every run, so the image number in a failure message
    // is enough to find it again.
    std::mt19937 random(20240501);
    for (int image = 0; image < 300; ++image) {
        const uint16_t depth = std::array<uint16_t, 3>{1, 4, 8}[random() % 3];
        const uint16_t width = uint16_t(1 + random() % 300);
        const uint16_t height = uint16_t(1 + random() % 12);
        const size_t rowBytes = depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
        std::vector<Bytes> rows;
        for (int r = 0; r < height; ++r) {
            if (r > 0 && random() % 3 == 0) { rows.push_back(rows.back()); continue; }
            Bytes row(rowBytes);
            uint8_t value = uint8_t(random());
            for (auto& b : row) {
                // The value changes for about one byte in four, which leaves runs of several
                // bytes, and one change in three goes to FF so that the 80 n code is used often.
                if (random() % 4 == 0) value = random() % 3 ? uint8_t(random()) : 0xFF;
                b = value;
            }
            rows.push_back(row);
        }
        Bytes file = WpgBuilder().bitmap(width, height, depth, codeRows(rows, random)).end().bytes();
        const uint32_t size = random() % 4 == 0 ? 4096 : 1 + random() % 40;
        LoadRun run;
        run.bitmap.width = width;
        run.bitmap.height = height;
        run.bitmap.depth = depth;
        run.keepBytes = rowBytes;
        run.kernel.allocationGuardBytes = 16;
        ASSERT_EQ(run.load(file, size), ResultOk) << image;
        ASSERT_EQ(run.rows.size(), rows.size()) << image;
        for (size_t r = 0; r < rows.size(); ++r) ASSERT_EQ(run.rows[r].bytes, toHex(rows[r])) << image;
        ASSERT_EQ(run.kernel.guardViolations, 0);
    }
}

TEST(Load, RandomBytesNeverCrashLeakOrWriteOutOfBounds) {
    std::mt19937 random(77);
    for (int trial = 0; trial < 3000; ++trial) {
        const uint16_t width = uint16_t(random() % 3 == 0 ? random() : random() % 40);
        const uint16_t height = uint16_t(random() % 3 == 0 ? random() : random() % 20);
        const uint16_t depth = std::array<uint16_t, 4>{1, 4, 8, 8}[random() % 4];
        Bytes codes(random() % 200);
        // Half the bytes come from the four values that start or shape the special codes, because
        // plain random bytes would rarely give counts of 0 or repeats.
        for (auto& b : codes) b = uint8_t(random() % 2 ? random() : std::array<uint8_t, 4>{0, 0x80, 1, 0x81}[random() % 4]);
        Bytes file = WpgBuilder().bitmap(width, height, depth, codes).bytes();
        // The cut can fall anywhere, in the header too, so the scan also meets short files.
        if (random() % 4 == 0) file.resize(random() % file.size());
        LoadRun run;
        // The rows' content is not known here, so only their number, the result and the kernel's
        // bookkeeping are checked.
        run.keepBytes = 0;
        run.bitmap.width = int32_t(random() % 5 == 0 ? -int32_t(random() % 100) : int32_t(random() % 50));
        run.kernel.allocationGuardBytes = 16;
        const uint32_t size = 1 + random() % 64;
        int32_t result = run.load(file, size);
        // ResultNoMemory would be a failure: the read buffer has at least one byte and the row
        // buffer at most 4 * 65535 + 16.
        ASSERT_TRUE(result == ResultOk || result == ResultBadFormat || result == ResultRowOverrun) << trial;
        ASSERT_LE(run.rows.size(), size_t(height));
        ASSERT_TRUE(run.releasedEverything()) << trial;
        ASSERT_EQ(run.kernel.guardViolations, 0) << trial;
    }
}
