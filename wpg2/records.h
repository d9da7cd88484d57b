// SPDX-License-Identifier: MIT
// The record layer of WPG version 2: the file header, and the records from
// the header's data offset to the End_WPG record, each with its class, type,
// extension, length, offset and a bounded reader of its data.
//
//     wpg2::FileHeader header;
//     if (wpg2::readFileHeader(source, header) != wpg2::HeaderFault::None) ...
//     wpg2::RecordReader records(source, header);
//     for (wpg2::Record record; records.next(record);) {
//         wpg2::BoundedReader data = records.data(record);
//         uint16_t word;
//         if (!data.u16(word)) ...           // the record ends first
//     }
//     records.stop();                        // why the walk ended there
//
// The reader allocates its one block when it is made, nothing a record.
#ifndef WPG2_RECORDS_H
#define WPG2_RECORDS_H

#include <cstdint>
#include <string>

#include "byte_source.h"

namespace wpg2 {

struct FileHeader {
    uint32_t dataOffset = 0;  // of the first record
    uint8_t productType = 0;
    uint8_t fileType = 0;
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    uint16_t encryption = 0;
};

enum class HeaderFault {
    None,
    Short,             // fewer than the 16 bytes of a header
    NotWpg,            // no WPG identifier
    OtherVersion,      // a WPG file of another major version (the header is filled in)
    Encrypted,         // an encryption word other than 0
    DataOffsetInHeader,  // records would begin inside the header
};

// Reads and checks the 16-byte header at the start of `source`. The fields
// are filled in whenever the identifier matches.
HeaderFault readFileHeader(ByteSource& source, FileHeader& header);

struct Record {
    uint64_t offset = 0;       // of the class byte
    uint8_t recordClass = 0;
    uint8_t type = 0;
    uint32_t extension = 0;    // how many of the records after it belong to it
    uint32_t length = 0;       // of the data, as the record declares it
    uint32_t headerBytes = 0;  // class, type, extension and length: 4 to 12

    uint64_t dataOffset() const { return offset + headerBytes; }
    uint64_t end() const { return dataOffset() + length; }
};

// Why a walk ended where it did.
enum class WalkStop {
    More,          // not ended yet
    EndWpg,        // after the End_WPG record, as a well-formed file ends
    EndOfFile,     // between records, without an End_WPG record
    CutHeader,     // inside a record's class, type, extension or length
    CutData,       // inside a record's data (the record was given, cut short)
    OffsetLimit,   // a next record beyond 2^32 - 1 bytes
};

class RecordReader {
public:
    RecordReader(ByteSource& source, const FileHeader& header);

    // The next record; false once the walk has ended (stop() says why). The
    // End_WPG record is given, and a record whose data the file cuts short,
    // and then the walk ends.
    bool next(Record& record);
    WalkStop stop() const { return stop_; }
    // Where the walk ended: the offset of the record it could not read, or
    // the end of the last one it gave.
    uint64_t stopOffset() const { return position_; }

    // A reader of the record's data that stops at its end (or the file's).
    BoundedReader data(const Record& record);
    // From the record's data offset to the end of the file: for row codes,
    // which readers take past the record's declared end.
    BoundedReader dataToEndOfFile(const Record& record);
    // The bytes of the record's data the file holds: fewer than its length
    // when it is cut short.
    uint64_t presentLength(const Record& record) const;

    Window& window() { return window_; }
    uint64_t fileSize() const { return window_.size(); }

private:
    Window window_;
    uint64_t position_;
    WalkStop stop_ = WalkStop::More;
};

// "Bitmap Data", "Color Palette", ...; "unknown" for a type the format does
// not define.
std::string recordTypeName(uint8_t type);

}  // namespace wpg2

#endif
