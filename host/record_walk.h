// SPDX-License-Identifier: MIT
// The records of a WPG file as they stand, read by the host itself: what
// `info --records` lists, what a description learns beside fltInfo (the
// bitmaps, the colour map), and why the filter refuses a file.
#ifndef WPG_TOOL_RECORD_WALK_H
#define WPG_TOOL_RECORD_WALK_H

#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>

#include "wpg_records.h"

namespace wpg2 {
class ByteSource;
}

namespace wpgtool {

struct WpgRecord {
    uint64_t offset = 0;       // of the type byte
    uint8_t type = 0;
    uint32_t fieldSize = 0;    // of the length field: 1, 3 or 5
    uint32_t dataLength = 0;
    bool hasBitmapHeader = false;
    uint16_t width = 0, height = 0, depth = 0, xResolution = 0, yResolution = 0;
    bool hasColourMap = false;
    uint16_t firstIndex = 0, count = 0;
};

// Why a walk stopped where it did.
enum class WalkStop {
    EndRecord,          // at the end record, as a well-formed file does
    EndOfFile,          // between records, without an end record
    NotWpg,             // no WPG identifier
    OtherVersion,       // a WPG file of a version other than 1: not walked
    CutLength,          // inside a record's length field
    CutRecord,          // inside a record's data
    CutColourMap,       // before the entries of a colour map
    CutBitmapHeader,    // inside a bitmap record's header
    OffsetLimit,        // a next record beyond 2^32 - 1 bytes
};

struct RecordWalk {
    uint64_t fileSize = 0;
    uint8_t header[16] = {};
    uint32_t headerBytes = 0;         // read of the 16-byte file header
    uint8_t majorVersion = 0;
    uint8_t minorVersion = 0;
    // Counts, not the records themselves: a file may hold millions.
    size_t recordCount = 0;           // the end record included
    size_t bitmapCount = 0;
    size_t drawingRecords = 0;        // records of a drawing: neither start, colour map, bitmap nor end
    bool hasBitmap = false;
    WpgRecord firstBitmapRecord;      // when hasBitmap
    // The colour maps before the first bitmap, gathered as the filter's load
    // gathers them: entry i from the last map that names it, black where
    // none does; colorCount is how far the maps reach.
    int32_t colorCount = 0;
    uint8_t colorTable[wpg::ColorTableEntries][wpg::ColorEntryBytes] = {};
    // The same of every colour map so far: at a later bitmap, the colour map
    // in force where it stands.
    int32_t colorCountInForce = 0;
    uint8_t colorTableInForce[wpg::ColorTableEntries][wpg::ColorEntryBytes] = {};
    WpgRecord lastRecord;             // when recordCount > 0
    WalkStop stop = WalkStop::NotWpg;
    uint64_t stopOffset = 0;          // where the file ends or the next record would be
    uint64_t bytesAfterEnd = 0;       // after the end record

    const WpgRecord* firstBitmap() const { return hasBitmap ? &firstBitmapRecord : nullptr; }
};

// Called with each record as the walk meets it; the walk's file header and
// counts so far are filled in.
using RecordVisitor = std::function<void(const RecordWalk& walk, const WpgRecord& record)>;

// Walks `file` from offset 0 to its end record or the first record it cannot
// frame. Reads only headers and lengths, seeking over record data.
RecordWalk walkRecords(std::FILE* file, const RecordVisitor& visit = {});
// The same over a file's `size` bytes in memory.
RecordWalk walkRecords(const uint8_t* bytes, size_t size, const RecordVisitor& visit = {});
// The same over any source of bytes by offset.
RecordWalk walkRecords(wpg2::ByteSource& bytes, const RecordVisitor& visit = {});
// Throws Failure naming `display` when the file cannot be opened.
RecordWalk walkRecordsOf(const std::string& path, const std::string& display, const RecordVisitor& visit = {});

// "colour map", "bitmap (type 2)", "polygon", ...; "unknown" for types the
// format does not define.
std::string recordTypeName(uint8_t type);
std::string lengthFormName(uint32_t fieldSize);

// Where a walk that did not reach an end record stopped: "ends at offset
// 1,234, inside the colour map at offset 24".
std::string whereItEnds(const RecordWalk& walk);

// Why the filter refuses the walked file, in one line ("a WPG version 2
// file: ..."); empty when nothing in its framing stops the filter.
std::string refusalReason(const RecordWalk& walk);

// What a file the filter refuses is, when its walk finds no other reason.
constexpr const char* GeneralRefusal = "not a WPG version 1 file";

// The same, or GeneralRefusal when the walk finds no other reason: for a
// file the filter has refused.
std::string wpgRefusalReason(const RecordWalk& walk);
// For a file by path; the general reason too when it cannot be read.
std::string wpgRefusalReason(const std::string& path);

// "unsupported bit depth 2: ...".
std::string unsupportedDepthReason(int32_t depth);

}  // namespace wpgtool

#endif
