// SPDX-License-Identifier: MIT
#include "records.h"

#include <algorithm>

#include "wpg2_format.h"
#include "wpg_records.h"

namespace wpg2 {
namespace {

// A walk stops before a record that would start at this offset or later.
constexpr uint64_t MaxPosition = 0xFFFFFFFFu;

}  // namespace

// The identifier is tested before the length, so a file too short for a header is Short only when
// its identifier matches.
HeaderFault readFileHeader(ByteSource& source, FileHeader& header) {
    uint8_t bytes[wpg::FileHeaderSize];
    const size_t got = source.readAt(0, bytes, sizeof bytes);
    if (!wpg::beginsWithFileIdentifier(bytes, got)) return HeaderFault::NotWpg;
    // Past this point all the header bytes are present; without the return, the fields below would
    // be read from uninitialised bytes.
    if (got < sizeof bytes) return HeaderFault::Short;
    // Two little-endian words, low one first: 1A 00 01 00 gives 0x0001001A, or 65562.
    header.dataOffset = static_cast<uint32_t>(wpg::readLe16(bytes + DataOffsetOffset)) |
                        (static_cast<uint32_t>(wpg::readLe16(bytes + DataOffsetOffset + 2)) << 16);
    header.productType = bytes[ProductTypeOffset];
    header.fileType = bytes[FileTypeOffset];
    header.majorVersion = bytes[wpg::MajorVersionOffset];
    header.minorVersion = bytes[MinorVersionOffset];
    header.encryption = wpg::readLe16(bytes + EncryptionOffset);
    // These checks come after the fields are stored, so a caller told of another version or of
    // encryption can still see which values were found.
    if (header.majorVersion != MajorVersion) return HeaderFault::OtherVersion;
    if (header.encryption != 0) return HeaderFault::Encrypted;
    if (header.dataOffset < wpg::FileHeaderSize) return HeaderFault::DataOffsetInHeader;
    return HeaderFault::None;
}

// The data offset is not compared with the file's size here; one past the end makes the first
// next() stop with EndOfFile.
RecordReader::RecordReader(ByteSource& source, const FileHeader& header)
    : window_(source), position_(header.dataOffset) {}

// Frames one record from `position_` and moves on by its declared length, whatever the caller read
// of its data. Records counted by an extension are not skipped but given in their turn. When it
// returns false, `record` is left unchanged.
bool RecordReader::next(Record& record) {
    if (stop_ != WalkStop::More) return false;
    if (position_ >= MaxPosition) {
        stop_ = WalkStop::OffsetLimit;
        return false;
    }
    if (position_ >= fileSize()) {
        stop_ = WalkStop::EndOfFile;
        return false;
    }
    // The record's own end is unknown until its length is read, so the file's end is the bound.
    BoundedReader header(window_, position_, fileSize());
    Record found;
    found.offset = position_;
    wpg::RecordLength extension{};
    wpg::RecordLength length{};
    if (!header.u8(found.recordClass) || !header.u8(found.type) || !wpg::readRecordLength(header, extension) ||
        !wpg::readRecordLength(header, length)) {
        // `position_` still points at the class byte, which is what stopOffset() then reports.
        stop_ = WalkStop::CutHeader;
        return false;
    }
    found.extension = extension.dataLength;
    found.length = length.dataLength;
    // Each length field takes 1, 3 or 5 bytes. With both at 1, a record at offset 16 has 4 header
    // bytes and its data at 20; a length of 10 ends it at 30.
    found.headerBytes = ClassAndTypeBytes + extension.fieldSize + length.fieldSize;
    record = found;
    // The sum is made in 64 bits, so a large declared length cannot wrap. A record ending exactly
    // at the file's end is whole, and the following call stops with EndOfFile.
    if (found.end() > fileSize()) {
        stop_ = WalkStop::CutData;
        // The record is still returned as found, with its declared length; presentLength() tells
        // how much of it is there. An End_WPG record cut this way stops the walk as CutData, not
        // EndWpg.
        position_ = fileSize();
    } else {
        position_ = found.end();
        if (found.type == RecordEndWpg) stop_ = WalkStop::EndWpg;
    }
    return true;
}

// Each reader keeps its own position but shares `window_` with next(), so bytes viewed in place
// must be used before the walk goes on.
BoundedReader RecordReader::data(const Record& record) {
    return BoundedReader(window_, record.dataOffset(), record.end());
}

// Reading past the record's end here does not move the walk: next() carries on from the declared
// end.
BoundedReader RecordReader::dataToEndOfFile(const Record& record) {
    return BoundedReader(window_, record.dataOffset(), fileSize());
}

uint64_t RecordReader::presentLength(const Record& record) const {
    const uint64_t size = window_.size();
    // Without this test the subtraction below would wrap for data that starts past the end. In a
    // file of 1000 bytes, a length of 100 with data at 950 gives 50.
    if (record.dataOffset() >= size) return 0;
    return std::min<uint64_t>(record.length, size - record.dataOffset());
}

std::string recordTypeName(uint8_t type) {
    // Indexed by the type byte, so a gap needs its nullptr to keep later names in place.
    static const char* const names[] = {
        nullptr,                    // 0x00
        "start WPG",                // 0x01
        "end WPG",                  // 0x02
        "form settings",            // 0x03
        "ruler settings",           // 0x04
        "grid settings",            // 0x05
        "layer",                    // 0x06
        nullptr,                    // 0x07
        "pen style definition",     // 0x08
        "pattern definition",       // 0x09
        "comment",                  // 0x0A
        "colour transfer",          // 0x0B
        "colour palette",           // 0x0C
        "DP colour palette",        // 0x0D
        "bitmap data",              // 0x0E
        "text data",                // 0x0F
        "chart style",              // 0x10
        "chart data",               // 0x11
        "object image",             // 0x12
        nullptr,                    // 0x13
        nullptr,                    // 0x14
        "polyline",                 // 0x15
        "polyspline",               // 0x16
        "polycurve",                // 0x17
        "rectangle",                // 0x18
        "arc",                      // 0x19
        "compound polygon",         // 0x1A
        "bitmap",                   // 0x1B
        "text line",                // 0x1C
        "text block",               // 0x1D
        "text path",                // 0x1E
        "chart",                    // 0x1F
        "group",                    // 0x20
        "object capsule",           // 0x21
        "font settings",            // 0x22
        nullptr,                    // 0x23
        nullptr,                    // 0x24
        "pen fore colour",          // 0x25
        "DP pen fore colour",       // 0x26
        "pen back colour",          // 0x27
        "DP pen back colour",       // 0x28
        "pen style",                // 0x29
        "pen pattern",              // 0x2A
        "pen size",                 // 0x2B
        "DP pen size",              // 0x2C
        "line cap",                 // 0x2D
        "line join",                // 0x2E
        "brush gradient",           // 0x2F
        "DP brush gradient",        // 0x30
        "brush fore colour",        // 0x31
        "DP brush fore colour",     // 0x32
        "brush back colour",        // 0x33
        "DP brush back colour",     // 0x34
        "brush pattern",            // 0x35
        "horizontal line",          // 0x36
        "vertical line",            // 0x37
        "poster settings",          // 0x38
        "image state",              // 0x39
        "envelope definition",      // 0x3A
        "envelope",                 // 0x3B
        "texture definition",       // 0x3C
        "brush texture",            // 0x3D
        "texture alignment",        // 0x3E
        "pen texture",              // 0x3F
    };
    // The bound is tested before the lookup, and the null test keeps a std::string from being
    // built from a null pointer. Both 0x13, a gap, and 0x40, past the table, give "unknown".
    if (type < sizeof names / sizeof names[0] && names[type] != nullptr) return names[type];
    return "unknown";
}

}  // namespace wpg2
