// SPDX-License-Identifier: MIT
// The version 2 reader on arbitrary bytes: the header, every record, and
// every record's data read to its end, with a check that the records follow
// each other, that no read passes a record's end or the file's, and that a
// walk ends with a reason; then every bitmap's rows, beside the plain
// decoder of tests/support/wpg2_reference.h, which must give the same rows
// and stop for the same fault.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <algorithm>
#include <vector>

#include "bitmap_rows.h"
#include "bitmaps.h"
#include "records.h"
#include "wpg2_reference.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wpg2 target: %s\n", what);
    std::abort();
}

// Holds two accounts of a record's data against each other: the length the record reader reports
// as present and the bytes the bounded reader hands over. Present, not declared, because a
// record's data may run past the file's end.
void readWhole(wpg2::RecordReader& reader, const wpg2::Record& record) {
    wpg2::BoundedReader data = reader.data(record);
    const uint64_t present = reader.presentLength(record);
    if (data.remaining() != present) fail("a record's reader does not cover its present bytes");
    uint64_t taken = 0;
    uint8_t block[97];
    // Whole blocks first, then single bytes for what is left: 200 present bytes go as two blocks
    // of 97 and six single reads, so both kinds of read meet the end of the data.
    while (data.remaining() >= sizeof block) {
        if (!data.read(block, sizeof block)) fail("a read within a record failed");
        taken += sizeof block;
    }
    uint8_t byte = 0;
    while (data.u8(byte)) ++taken;
    if (taken != present) fail("a record's data did not read to its end");
    // The loop above ended on one refused read; a second must be refused too, and the position
    // must not have moved past the record.
    if (data.u8(byte) || data.position() > record.end()) fail("a read passed a record's end");
}

constexpr uint64_t MaxBytesCompared = 4 << 20;  // bounds the work of one input

// The switch has no default, so a compiler that warns about unhandled enumerators points out a
// fault added to RowsFault but not here.
wpgtest::ReferenceRows::Fault referenceFault(wpg2::RowsFault fault) {
    switch (fault) {
    case wpg2::RowsFault::None: return wpgtest::ReferenceRows::Fault::None;
    case wpg2::RowsFault::Truncated: return wpgtest::ReferenceRows::Fault::Truncated;
    case wpg2::RowsFault::RepeatInsideRow: return wpgtest::ReferenceRows::Fault::RepeatInsideRow;
    case wpg2::RowsFault::BadSampleSize: return wpgtest::ReferenceRows::Fault::BadSampleSize;
    }
    return wpgtest::ReferenceRows::Fault::None;
}

void checkRows(wpg2::MemorySource& source, const wpg2::BitmapInfo& bitmap) {
    const uint64_t rowBytes = wpg2::rowBytesOf(bitmap.width, bitmap.bitsPerPixel);
    // Checked before anything is decoded, since both decoders' rows are held in memory whole.
    if (rowBytes * bitmap.height > MaxBytesCompared) return;
    // The size runs from 97 to 4192 bytes and follows the bitmap's index, so the same input gives
    // the same windows on each run.
    wpg2::Window window(source, 97 + bitmap.index % 4096);  // small windows, so that codes cross them
    wpg2::BitmapRows rows(window, bitmap);
    std::vector<uint8_t> decoded;
    for (const uint8_t* row = rows.next(); row != nullptr; row = rows.next()) decoded.insert(decoded.end(), row, row + rowBytes);
    // Once next() has returned null it must go on doing so.
    if (rows.next() != nullptr) fail("a row after the rows ended");
    if (rows.rowsDone() > bitmap.height || decoded.size() != rows.rowsDone() * rowBytes) fail("rows miscounted");
    const uint8_t* codes = source.inPlace(bitmap.rowsOffset(), 0);
    const size_t size = codes == nullptr ? 0 : static_cast<size_t>(source.size() - bitmap.rowsOffset());
    wpgtest::ReferenceRows expected;
    if (bitmap.compression == wpg2::CompressionRunLength) {
        expected = wpgtest::referenceDecode(codes, size, static_cast<uint32_t>(rowBytes), bitmap.height);
    } else {
        // Uncompressed rows need no decoder: the whole rows that fit are the expected ones. With
        // 25 bytes left, 10 to a row and a height of 4, that is 2 rows and the fault Truncated;
        // the 5 odd bytes are dropped.
        expected.rowsDone = static_cast<uint32_t>(std::min<uint64_t>(bitmap.height, size / rowBytes));
        expected.rows.assign(codes, codes + expected.rowsDone * rowBytes);
        if (expected.rowsDone < bitmap.height) expected.fault = wpgtest::ReferenceRows::Fault::Truncated;
    }
    if (expected.rows != decoded) fail("rows differ from the plain decoder's");
    if (expected.fault != referenceFault(rows.fault())) fail("the rows stop for another fault than the plain decoder's");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wpg2::MemorySource source(data, size);
    wpg2::FileHeader header;
    if (wpg2::readFileHeader(source, header) != wpg2::HeaderFault::None) return 0;
    wpg2::RecordReader reader(source, header);
    // Where the next record must start: first the header's data offset, then the end of each
    // record in turn, so a gap or an overlap fails.
    uint64_t expected = header.dataOffset;
    for (wpg2::Record record; reader.next(record);) {
        if (record.offset != expected) fail("a record does not begin where the one before ends");
        if (record.headerBytes < 4 || record.headerBytes > 12) fail("a record header of an impossible size");
        // Equality passes: a header may end exactly at the file's end, with none of its data
        // present.
        if (record.dataOffset() > size) fail("a record given whose header passes the file's end");
        readWhole(reader, record);
        expected = record.end();
    }
    if (reader.stop() == wpg2::WalkStop::More) fail("a walk ended with no reason");
    size_t seen = 0;
    const wpg2::BitmapScan scan = wpg2::scanBitmaps(source, [&](const wpg2::BitmapInfo& bitmap) {
        // Counts as it compares, so indices must run 0, 1, 2 without gaps, and the total can be
        // held against the scan's own count below.
        if (bitmap.index != seen++) fail("bitmaps out of order");
        if (bitmap.palette == nullptr || bitmap.palette->reach > wpg2::PaletteEntries) fail("a palette past 256");
        if (bitmap.decodable()) checkRows(source, bitmap);
        return true;
    });
    if (scan.bitmaps != seen) fail("bitmaps miscounted");
    return 0;
}
