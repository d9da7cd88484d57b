// SPDX-License-Identifier: MIT
// The version 2 reader on arbitrary bytes: the header, every record, and
// every record's data read to its end, with a check that the records follow
// each other, that no read passes a record's end or the file's, and that a
// walk ends with a reason.
#include <cstdint>
#include <cstdio>
#include <cstdlib>

#include "records.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "wpg2 target: %s\n", what);
    std::abort();
}

void readWhole(wpg2::RecordReader& reader, const wpg2::Record& record) {
    wpg2::BoundedReader data = reader.data(record);
    const uint64_t present = reader.presentLength(record);
    if (data.remaining() != present) fail("a record's reader does not cover its present bytes");
    uint64_t taken = 0;
    uint8_t block[97];
    while (data.remaining() >= sizeof block) {
        if (!data.read(block, sizeof block)) fail("a read within a record failed");
        taken += sizeof block;
    }
    uint8_t byte = 0;
    while (data.u8(byte)) ++taken;
    if (taken != present) fail("a record's data did not read to its end");
    if (data.u8(byte) || data.position() > record.end()) fail("a read passed a record's end");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    wpg2::MemorySource source(data, size);
    wpg2::FileHeader header;
    if (wpg2::readFileHeader(source, header) != wpg2::HeaderFault::None) return 0;
    wpg2::RecordReader reader(source, header);
    uint64_t expected = header.dataOffset;
    for (wpg2::Record record; reader.next(record);) {
        if (record.offset != expected) fail("a record does not begin where the one before ends");
        if (record.headerBytes < 4 || record.headerBytes > 12) fail("a record header of an impossible size");
        if (record.dataOffset() > size) fail("a record given whose header passes the file's end");
        readWhole(reader, record);
        expected = record.end();
    }
    if (reader.stop() == wpg2::WalkStop::More) fail("a walk ended with no reason");
    return 0;
}
