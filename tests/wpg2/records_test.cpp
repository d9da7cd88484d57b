// SPDX-License-Identifier: MIT
// The version 2 file header and record layer.
#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "records.h"
#include "wpg2_files.h"

namespace {

using wpgtest::Bytes;
using wpgtest::LengthForm;
using wpgtest::Wpg2File;

// Builds small version 2 files with Wpg2File and checks how readFileHeader, RecordReader and
// BoundedReader take them apart. walk() runs the whole path, header first and then record after
// record, and keeps the records with the reason and offset of the stop, which the tests on length
// forms and early ends compare. Others drive the reader by hand to look into the data of single
// records, or read through a FILE stream instead of memory. The header must be read before a
// RecordReader is made, as the reader finds its first record through it.
struct Walked {
    std::vector<wpg2::Record> records;
    wpg2::WalkStop stop = wpg2::WalkStop::More;
    uint64_t stopOffset = 0;
};

Walked walk(const Bytes& bytes) {
    wpg2::MemorySource source(bytes.data(), bytes.size());
    wpg2::FileHeader header;
    // EXPECT, as ASSERT cannot be used in a function that returns a value; after a header fault
    // the walk still goes on, the test already marked failed.
    EXPECT_EQ(wpg2::readFileHeader(source, header), wpg2::HeaderFault::None);
    wpg2::RecordReader reader(source, header);
    Walked walked;
    for (wpg2::Record record; reader.next(record);) walked.records.push_back(record);
    // Asked only after next() has given false, when the walk has really stopped.
    walked.stop = reader.stop();
    walked.stopOffset = reader.stopOffset();
    return walked;
}

TEST(Wpg2Header, FaultsOfTheSixteenBytes) {
    struct Case {
        const char* name;
        Bytes bytes;
        wpg2::HeaderFault fault;
    };
    Bytes version1 = Wpg2File().bytes();
    version1[10] = 1;
    Bytes inHeader = Wpg2File().bytes();
    // The data offset's low byte: 8 points into the 16 bytes of the header itself.
    inHeader[4] = 8;
    // The cut ends just before the changed byte 10, so this is the start of a sound header. Its
    // signature is whole, which makes it Short, where the empty file is NotWpg.
    const Bytes cut(version1.begin(), version1.begin() + 10);
    const Case cases[] = {
        {"empty", {}, wpg2::HeaderFault::NotWpg},
        {"another format", {'G', 'I', 'F', '8', '9', 'a', 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}, wpg2::HeaderFault::NotWpg},
        {"cut header", cut, wpg2::HeaderFault::Short},
        {"version 1", version1, wpg2::HeaderFault::OtherVersion},
        {"encrypted", Wpg2File(0, 0x3030).bytes(), wpg2::HeaderFault::Encrypted},
        {"records inside the header", inHeader, wpg2::HeaderFault::DataOffsetInHeader},
        {"sound", Wpg2File(10).bytes(), wpg2::HeaderFault::None},
    };
    for (const Case& c : cases) {
        wpg2::MemorySource source(c.bytes.data(), c.bytes.size());
        wpg2::FileHeader header;
        EXPECT_EQ(wpg2::readFileHeader(source, header), c.fault) << c.name;
    }
}

TEST(Wpg2Records, EveryLengthFormFromTheDataOffsetToTheEnd) {
    const Bytes big(0x9000, 0xAB);  // needs the long form
    Wpg2File file(10);
    file.record(0x01, Bytes(23, 1), 4)
        .record(0x0C, Bytes(300, 2), 0, LengthForm::Word)
        .record(0x0E, big, 0x1234)
        .record(0x19, Bytes(5, 3), 0, LengthForm::Long, 3)
        .end()
        .raw({0xDE, 0xAD});  // after the end: never read
    const Walked walked = walk(file.bytes());
    // Four records and the end record, which the reader hands out before it stops.
    ASSERT_EQ(walked.records.size(), 5u);
    EXPECT_EQ(walked.stop, wpg2::WalkStop::EndWpg);

    const wpg2::Record& start = walked.records[0];
    // The 16 header bytes and the 10 asked of Wpg2File: the first record is found through the data
    // offset, not right behind the header.
    EXPECT_EQ(start.offset, 26u);
    EXPECT_EQ(start.recordClass, 4);
    EXPECT_EQ(start.type, 0x01);
    EXPECT_EQ(start.extension, 4u);
    EXPECT_EQ(start.length, 23u);
    // Class, type, a one-byte extension and a one-byte length.
    EXPECT_EQ(start.headerBytes, 4u);

    EXPECT_EQ(walked.records[1].length, 300u);
    EXPECT_EQ(walked.records[1].headerBytes, 6u);  // word length
    // end() counts header and data: 26 + 4 + 23 = 53, where the next record must begin.
    EXPECT_EQ(walked.records[1].offset, start.end());
    EXPECT_EQ(walked.records[2].length, big.size());
    EXPECT_EQ(walked.records[2].extension, 0x1234u);
    EXPECT_EQ(walked.records[2].headerBytes, 2u + 3u + 5u);  // word extension, long length
    EXPECT_EQ(walked.records[3].recordClass, 3);
    EXPECT_EQ(walked.records[3].length, 5u);
    EXPECT_EQ(walked.records[3].headerBytes, 8u);  // a long form of a short length
    EXPECT_EQ(walked.records[4].type, 0x02);
    // The walk stops just past the end record, in front of the two raw bytes.
    EXPECT_EQ(walked.stopOffset, file.bytes().size() - 2);
}

TEST(Wpg2Records, HowAWalkEndsEarly) {
    // 16 header bytes, a record of 4 + 8 and one of 4 + 40: 72 bytes, which the cuts below are
    // measured against.
    const Bytes whole = Wpg2File().record(0x0C, Bytes(8, 0)).record(0x0E, Bytes(40, 0)).bytes();
    struct Case {
        const char* name;
        size_t keep;
        size_t records;
        wpg2::WalkStop stop;
    };
    // A record whose data is cut is still handed out, so 71 bytes give two records. One whose
    // header is cut is not, so 31 bytes, with three of the second header's four, give one. A file
    // that ends exactly between records is EndOfFile, even with no record at all.
    const Case cases[] = {
        {"no end record", whole.size(), 2, wpg2::WalkStop::EndOfFile},
        {"inside a data", whole.size() - 1, 2, wpg2::WalkStop::CutData},
        {"inside a header", 16 + 12 + 3, 1, wpg2::WalkStop::CutHeader},
        {"no records", 16, 0, wpg2::WalkStop::EndOfFile},
    };
    for (const Case& c : cases) {
        const Walked walked = walk(Bytes(whole.begin(), whole.begin() + c.keep));
        EXPECT_EQ(walked.records.size(), c.records) << c.name;
        EXPECT_EQ(walked.stop, c.stop) << c.name;
    }
}

TEST(Wpg2Records, DataReadsStopAtTheRecordsEnd) {
    // Two words and four more bytes, so that the three reads below use up the record's 8 bytes
    // exactly.
    Bytes palette = {0x05, 0x00, 0x02, 0x00, 1, 2, 3, 4};
    const Bytes bytes = Wpg2File().record(0x0C, palette).record(0x0E, {0x77, 0x66}).end().bytes();
    wpg2::MemorySource source(bytes.data(), bytes.size());
    wpg2::FileHeader header;
    ASSERT_EQ(wpg2::readFileHeader(source, header), wpg2::HeaderFault::None);
    wpg2::RecordReader reader(source, header);
    wpg2::Record record;
    ASSERT_TRUE(reader.next(record));
    wpg2::BoundedReader data = reader.data(record);
    uint16_t first = 0, count = 0;
    uint32_t entry = 0;
    ASSERT_TRUE(data.u16(first) && data.u16(count) && data.u32(entry));
    EXPECT_EQ(first, 5);
    EXPECT_EQ(count, 2);
    // The bytes 1, 2, 3, 4, low byte first.
    EXPECT_EQ(entry, 0x04030201u);
    uint8_t past = 0;
    EXPECT_FALSE(data.u8(past)) << "the next record's class byte is not the palette's";
    EXPECT_TRUE(data.failed());

    // The bytes in place, and the stretch to the end of the file for rows that
    // run past their record.
    ASSERT_TRUE(reader.next(record));
    // The failed read of the palette's data did not keep next() from reaching this record.
    const uint8_t* view = nullptr;
    wpg2::BoundedReader rows = reader.data(record);
    ASSERT_TRUE(rows.view(2, view));
    EXPECT_EQ(view[0], 0x77);
    // Two data bytes and the four of the end record. The stretch starts at the data again, though
    // `rows` has already taken both bytes.
    EXPECT_EQ(reader.dataToEndOfFile(record).remaining(), 2u + 4u);
}

TEST(Wpg2Records, AFileReadThroughItsStream) {
    const Bytes bytes = Wpg2File().record(0x0E, Bytes(200000, 0x5A)).end().bytes();
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::tmpfile(), &std::fclose);
    ASSERT_NE(file, nullptr);
    ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), file.get()), bytes.size());
    // fwrite leaves the stream at its end and nothing here rewinds it, so the size and the header
    // come out right only if the source positions the stream itself.
    wpg2::FileSource source(file.get());
    ASSERT_EQ(source.size(), bytes.size());
    wpg2::FileHeader header;
    ASSERT_EQ(wpg2::readFileHeader(source, header), wpg2::HeaderFault::None);
    wpg2::RecordReader reader(source, header);
    wpg2::Record record;
    ASSERT_TRUE(reader.next(record));
    wpg2::BoundedReader data = reader.data(record);
    std::vector<uint8_t> all(record.length);
    ASSERT_TRUE(data.read(all.data(), all.size()));
    EXPECT_EQ(all, Bytes(200000, 0x5A));
    ASSERT_TRUE(reader.next(record));
    EXPECT_EQ(record.type, 0x02);
    EXPECT_FALSE(reader.next(record));
    // next() gives false for a read error too, so this tells the end record's stop from a failed
    // stream.
    EXPECT_FALSE(source.failed());
}

TEST(Wpg2Records, TheCorpusSampleWithTwoBitmaps) {
    const std::string path = std::string(WPG_CORPUS_DIR) + "/neg_imagemagick_PerlMagick_input_wpg2.wpg";
    // GTEST_SKIP returns from the test, so without the corpus nothing below runs and the test does
    // not fail.
    if (!std::filesystem::exists(path)) GTEST_SKIP() << "no corpus at " << WPG_CORPUS_DIR;
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    wpg2::FileSource source(file.get());
    wpg2::FileHeader header;
    ASSERT_EQ(wpg2::readFileHeader(source, header), wpg2::HeaderFault::None);
    wpg2::RecordReader reader(source, header);
    std::string types;
    for (wpg2::Record record; reader.next(record);) types += wpg2::recordTypeName(record.type) + ";";
    EXPECT_EQ(reader.stop(), wpg2::WalkStop::EndWpg);
    // One string holds the order of all 18 records. The second bitmap has no palette record of its
    // own.
    EXPECT_EQ(types,
              "start WPG;brush pattern;brush fore colour;brush back colour;pen fore colour;pen style;pen size;"
              "bitmap;colour palette;bitmap data;bitmap;bitmap data;pen fore colour;pen style;pen size;text line;"
              "text data;end WPG;");
}

}  // namespace
