// SPDX-License-Identifier: MIT
#include "record_walk.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <vector>

#include "byte_source.h"
#include "failure.h"
#include "file_signatures.h"
#include "text.h"
#include "wpg_format.h"
#include "wpg_records.h"

namespace wpgtool {
namespace {

// A walk stops with OffsetLimit at a record that would start at or past this offset: one at
// 4,294,967,294 is still read, one at 4,294,967,295 is not.
constexpr uint64_t MaxPosition = 0xFFFFFFFFu;
constexpr uint8_t StartType2 = 0x19;  // the start record of a file that also holds type-2 records

// The file through a block of its own: a walk takes each record's type and
// length a byte at a time and skips short records by seeking, and a file of
// millions of empty records should cost a read a block, not a stream call a
// byte. A seek that stays inside the block moves only the cursor.
class FileByteSource {
public:
    explicit FileByteSource(std::FILE* file) : file_(file), block_(BlockBytes) {}
    // False means the file has no more bytes or seek has not been called yet; `value` is then left
    // as it was.
    bool readByte(uint8_t& value) {
        if (cursor_ == filled_ && !refill()) return false;
        value = block_[cursor_++];
        return true;
    }
    // Goes through read rather than straight to the block, because the two bytes may lie on either
    // side of a block's end.
    bool readWord(uint16_t& value) {
        uint8_t bytes[2];
        if (!read(bytes, 2)) return false;
        value = wpg::readLe16(bytes);
        return true;
    }
    // After a false return the bytes that were there have still been copied and the cursor stands
    // behind them, so a caller that wants to go on must seek first.
    bool read(uint8_t* bytes, size_t count) { return readSome(bytes, count) == count; }
    // As many of `count` bytes as the file holds.
    size_t readSome(uint8_t* bytes, size_t count) {
        size_t got = 0;
        // Each turn takes what the block still holds, then refills: 10 bytes asked for with 4 left
        // are copied as 4 and then 6. The loop ends early only when refill finds nothing more.
        while (got < count && (cursor_ < filled_ || refill())) {
            const size_t piece = std::min(count - got, filled_ - cursor_);
            std::memcpy(bytes + got, block_.data() + cursor_, piece);
            cursor_ += piece;
            got += piece;
        }
        return got;
    }
    bool seek(uint64_t position) {
        // The block's end counts as inside it: the cursor then equals filled_, and the next read
        // refills from the very place where the stream already stands. With a full block at 0, a
        // seek to 65,536 costs no stream call, while one to 70,000 does.
        if (placed_ && position >= start_ && position - start_ <= filled_) {
            cursor_ = static_cast<size_t>(position - start_);
            return true;
        }
        // fseeko accepts a position past the end of a file, so success here does not mean that a
        // byte can be read there. When it fails, the block and cursor stay as they were.
        if (::fseeko(file_, static_cast<off_t>(position), SEEK_SET) != 0) return false;
        placed_ = true;
        start_ = position;
        // An empty block makes the next read refill, and lets refill add 0 to start_, which
        // already holds the new position.
        filled_ = 0;
        cursor_ = 0;
        return true;
    }

private:
    static constexpr size_t BlockBytes = 64 * 1024;

    // Keeps the rule seek relies on: start_ is the file offset of the block's first byte, and the
    // stream stands at start_ + filled_. A read error and the end of the file look the same from
    // here, as no bytes.
    bool refill() {
        if (!placed_) return false;
        // Must come before fread replaces filled_, since it steps over the block just used: after
        // a full first block, start_ goes from 0 to 65,536.
        start_ += filled_;
        filled_ = std::fread(block_.data(), 1, block_.size(), file_);
        cursor_ = 0;
        return filled_ > 0;
    }

    std::FILE* file_;
    std::vector<uint8_t> block_;
    bool placed_ = false;  // seeked once: start_ is the block's offset in the file
    uint64_t start_ = 0;
    size_t filled_ = 0;
    size_t cursor_ = 0;
};

// A file's bytes in memory, read as FileByteSource reads a file. The cursor
// never passes the end.
class MemoryByteSource {
public:
    // The bytes are borrowed, not copied, and must outlive the source.
    MemoryByteSource(const uint8_t* bytes, size_t size) : bytes_(bytes), size_(size) {}
    bool readByte(uint8_t& value) {
        if (cursor_ == size_) return false;
        value = bytes_[cursor_++];
        return true;
    }
    bool readWord(uint16_t& value) {
        // The subtraction cannot wrap, because cursor_ is never greater than size_. A single byte
        // left over is not consumed.
        if (size_ - cursor_ < 2) return false;
        value = wpg::readLe16(bytes_ + cursor_);
        cursor_ += 2;
        return true;
    }
    bool read(uint8_t* bytes, size_t count) { return readSome(bytes, count) == count; }
    size_t readSome(uint8_t* bytes, size_t count) {
        const size_t got = std::min(count, size_ - cursor_);
        // An empty buffer may come with a null pointer, which memcpy must not be given even for 0
        // bytes.
        if (got > 0) std::memcpy(bytes, bytes_ + cursor_, got);
        cursor_ += got;
        return got;
    }
    bool seek(uint64_t position) {
        // The end itself is a valid position, where reads give nothing. Refusing what lies past it
        // also means the cast below cannot lose bits.
        if (position > size_) return false;
        cursor_ = static_cast<size_t>(position);
        return true;
    }

private:
    const uint8_t* bytes_;
    size_t size_;
    size_t cursor_ = 0;
};

// Any source of bytes by offset (a described file's bytes()), through a
// window of its own.
class WindowByteSource {
public:
    explicit WindowByteSource(wpg2::ByteSource& bytes) : window_(bytes) {}
    bool readByte(uint8_t& value) { return read(&value, 1); }
    bool readWord(uint16_t& value) {
        uint8_t bytes[2];
        if (!read(bytes, sizeof bytes)) return false;
        value = wpg::readLe16(bytes);
        return true;
    }
    bool read(uint8_t* bytes, size_t count) { return readSome(bytes, count) == count; }
    size_t readSome(uint8_t* bytes, size_t count) {
        // The window takes an offset with each read and keeps no place for the caller, so the
        // cursor is held here and moved by what was really read.
        const size_t got = window_.read(cursor_, bytes, count);
        cursor_ += got;
        return got;
    }
    bool seek(uint64_t position) {
        if (position > window_.size()) return false;
        cursor_ = position;
        return true;
    }

private:
    wpg2::Window window_;
    uint64_t cursor_ = 0;
};

// Gives 0 when the size cannot be learnt or the file is not a regular one; walkFrom then raises it
// to the number of header bytes it read.
uint64_t sizeOf(std::FILE* file) {
    struct stat st {};
    if (::fstat(::fileno(file), &st) == 0 && S_ISREG(st.st_mode)) return static_cast<uint64_t>(st.st_size);
    return 0;
}

// Reads what the listing shows of a bitmap or colour map record, whose data
// starts at `data`; false with `walk.stop` set when the file ends first.
template <class ByteSource>
bool readRecordDetails(ByteSource& source, uint64_t data, WpgRecord& record, RecordWalk& walk) {
    if (wpg::isBitmapRecord(record.type)) {
        // A type 2 bitmap has other fields before the same header, so the header is sought, not
        // read from where the source stands.
        const uint64_t header = data + (record.type == wpg::WpgRecordBitmap2 ? wpg::Bitmap2SkippedBytes : 0);
        uint8_t bytes[wpg::BitmapHeaderBytes];
        if (!source.seek(header) || !source.read(bytes, sizeof bytes)) {
            walk.stop = WalkStop::CutBitmapHeader;
            return false;
        }
        // Set only once the whole header has been read. refusalReason uses it to tell a file cut
        // inside the header from one whose depth is not supported.
        record.hasBitmapHeader = true;
        record.width = wpg::readLe16(bytes);
        record.height = wpg::readLe16(bytes + 2);
        record.depth = wpg::readLe16(bytes + 4);
        record.xResolution = wpg::readLe16(bytes + 6);
        record.yResolution = wpg::readLe16(bytes + 8);
        return true;
    }
    if (record.type == wpg::WpgRecordColorMap) {
        // There is no seek here: the source must still stand at `data`, just behind the record's
        // length field, as walkVersion1 leaves it.
        if (!source.readWord(record.firstIndex) || !source.readWord(record.count)) {
            walk.stop = WalkStop::CutColourMap;
            return false;
        }
        record.hasColourMap = true;
        // The filter reads the entries it can store, even past the record's end.
        const uint32_t stored = wpg::storedColorEntries(record.firstIndex, record.count);
        // Measured against the file's size, not the record's length, and before any entry is read.
        // The product is taken in 64 bits so that it cannot overflow.
        if (data + wpg::ColorMapHeaderBytes + uint64_t{stored} * wpg::ColorEntryBytes > walk.fileSize) {
            walk.stop = WalkStop::CutColourMap;
            return false;
        }
        // The table in force is carried from map to map through the whole walk, so a visitor at a
        // later bitmap sees the maps up to that point.
        if (!wpg::gatherColorEntries(source, record.firstIndex, record.count, walk.colorTableInForce,
                                     walk.colorCountInForce)) {
            walk.stop = WalkStop::CutColourMap;
            return false;
        }
        // Only the maps before the first bitmap colour it.
        if (!walk.hasBitmap) {
            // hasBitmap is set by count, which runs after this function, so here it speaks of
            // earlier records only. From the first bitmap on, colorTable stays fixed while
            // colorTableInForce goes on changing.
            std::memcpy(walk.colorTable, walk.colorTableInForce, sizeof walk.colorTable);
            walk.colorCount = walk.colorCountInForce;
        }
    }
    return true;
}

// Everything that is not a start, colour map, end or bitmap record counts, types without a name in
// recordTypeName included.
bool isDrawingRecord(uint8_t type) {
    return type != wpg::WpgRecordStart && type != StartType2 && type != wpg::WpgRecordColorMap &&
           type != wpg::WpgRecordEnd && !wpg::isBitmapRecord(type);
}

// Called for cut records too, as long as their type and length could be read, so that whereItEnds
// can name the record in which the file ends.
void count(RecordWalk& walk, const WpgRecord& record) {
    ++walk.recordCount;
    walk.lastRecord = record;
    if (isDrawingRecord(record.type)) ++walk.drawingRecords;
    if (!wpg::isBitmapRecord(record.type)) return;
    // Must be tested before hasBitmap is set on the next line, or the first bitmap would never be
    // kept.
    if (!walk.hasBitmap) walk.firstBitmapRecord = record;
    walk.hasBitmap = true;
    ++walk.bitmapCount;
}

// Steps from record to record: type and length, then the details, the counts, the visitor, and on
// to the next offset. Each turn moves on by at least the type byte, so even empty records cannot
// hold the loop in place. Every way out sets walk.stop, either here or in readRecordDetails, and
// stopOffset.
template <class ByteSource>
void walkVersion1(ByteSource& source, RecordWalk& walk, const RecordVisitor& visit) {
    uint64_t position = wpg::FileHeaderSize;
    for (;;) {
        // Set before anything can fail, so that the early returns report where the record in
        // question starts. The end record and a cut record replace it below.
        walk.stopOffset = position;
        if (position >= MaxPosition) {
            walk.stop = WalkStop::OffsetLimit;
            return;
        }
        if (position >= walk.fileSize || !source.seek(position)) {
            walk.stop = WalkStop::EndOfFile;
            return;
        }
        WpgRecord record;
        record.offset = position;
        wpg::RecordLength length;
        if (!source.readByte(record.type) || !wpg::readRecordLength(source, length)) {
            walk.stop = WalkStop::CutLength;
            return;
        }
        record.fieldSize = length.fieldSize;
        record.dataLength = length.dataLength;
        // The 1 is the type byte. A record at offset 100 with a 1-byte length field and 10 bytes
        // of data has its data at 102 and the next record at 112.
        const uint64_t data = position + 1 + length.fieldSize;
        const uint64_t next = data + length.dataLength;
        const bool detailed = readRecordDetails(source, data, record, walk);
        // Counted before the visit, so the visitor finds this record already in the totals: at the
        // first bitmap, bitmapCount is 1. A record whose details were cut is also counted and
        // visited before the walk ends.
        count(walk, record);
        if (visit) visit(walk, record);
        if (!detailed) return;
        // Tested before the check for a cut record, so an end record whose length runs past the
        // file still ends the walk as EndRecord. In a file of 100 bytes, a `next` of 90 leaves 10
        // bytes after the end, and a `next` of 120 leaves 0.
        if (record.type == wpg::WpgRecordEnd) {
            walk.stop = WalkStop::EndRecord;
            walk.bytesAfterEnd = walk.fileSize > next ? walk.fileSize - next : 0;
            walk.stopOffset = next;
            return;
        }
        // A bitmap whose header is whole but whose rows are cut gets this far, already counted and
        // visited. A record that ends exactly at the file's end is whole; the next turn then stops
        // with EndOfFile.
        if (next > walk.fileSize) {
            walk.stop = WalkStop::CutRecord;
            walk.stopOffset = walk.fileSize;
            return;
        }
        position = next;
    }
}

std::string plural(size_t n, const char* one, const char* many) {
    return withThousands(n) + " " + (n == 1 ? one : many);
}

std::string offsetText(uint64_t offset) { return "offset " + withThousands(offset); }

}  // namespace

// Gives the second half of a sentence such as "a WPG version 1 file that ends at offset 1,234,
// ...", so each text begins with a verb.
std::string whereItEnds(const RecordWalk& walk) {
    const WpgRecord* last = &walk.lastRecord;
    switch (walk.stop) {
    // The record whose length is cut was never counted, so lastRecord is still the one before it
    // and stopOffset has to give the place. For a cut record it is the reverse: stopOffset is the
    // file's end and lastRecord has the offset.
    case WalkStop::CutLength:
        return "ends at " + offsetText(walk.fileSize) + ", inside the length of the record at " +
               offsetText(walk.stopOffset);
    case WalkStop::CutRecord:
        return "ends at " + offsetText(walk.fileSize) + ", inside the " + recordTypeName(last->type) +
               " record at " + offsetText(last->offset);
    case WalkStop::CutColourMap:
        return "ends at " + offsetText(walk.fileSize) + ", inside the colour map at " + offsetText(last->offset);
    case WalkStop::CutBitmapHeader:
        return "ends at " + offsetText(walk.fileSize) + ", inside the header of the bitmap at " +
               offsetText(last->offset);
    case WalkStop::OffsetLimit:
        return "has a record beyond the 4 GiB a WPG file can address, at " + offsetText(walk.stopOffset);
    default:
        return "ends at " + offsetText(walk.fileSize);
    }
}

namespace {

// Walks a file of `fileSize` bytes (0 when its size is not known) from
// `source`'s first byte.
template <class ByteSource>
RecordWalk walkFrom(ByteSource& source, uint64_t fileSize, const RecordVisitor& visit) {
    RecordWalk walk;
    walk.fileSize = fileSize;
    // A stream that cannot seek, such as a pipe, returns here with no header bytes read and `stop`
    // at its initial value.
    if (!source.seek(0)) return walk;
    walk.headerBytes = static_cast<uint32_t>(source.readSome(walk.header, sizeof walk.header));
    if (walk.fileSize < walk.headerBytes) walk.fileSize = walk.headerBytes;
    walk.stopOffset = walk.headerBytes;
    // The length is tested along with the identifier because the version bytes read below lie
    // inside the header.
    if (walk.headerBytes < wpg::FileHeaderSize || !wpg::beginsWithFileIdentifier(walk.header, walk.headerBytes)) {
        walk.stop = WalkStop::NotWpg;
        return walk;
    }
    walk.majorVersion = walk.header[wpg::MajorVersionOffset];
    walk.minorVersion = walk.header[wpg::MajorVersionOffset + 1];
    // Only version 1 framing is known to walkVersion1, so a file of another version is left with
    // its header read and no record counted.
    if (walk.majorVersion != wpg::MajorVersion) {
        walk.stop = WalkStop::OtherVersion;
        return walk;
    }
    walkVersion1(source, walk, visit);
    return walk;
}

}  // namespace

// The walk seeks to the file's first byte whatever its position was, and leaves the file open, at
// no particular position, for the caller.
RecordWalk walkRecords(std::FILE* file, const RecordVisitor& visit) {
    FileByteSource source(file);
    return walkFrom(source, sizeOf(file), visit);
}

RecordWalk walkRecords(const uint8_t* bytes, size_t size, const RecordVisitor& visit) {
    MemoryByteSource source(bytes, size);
    return walkFrom(source, size, visit);
}

RecordWalk walkRecords(wpg2::ByteSource& bytes, const RecordVisitor& visit) {
    WindowByteSource source(bytes);
    return walkFrom(source, bytes.size(), visit);
}

RecordWalk walkRecordsOf(const std::string& path, const std::string& display, const RecordVisitor& visit) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    // errno is taken directly after fopen, before another call can change it.
    if (file == nullptr) throw systemFailure(display, "cannot open", errno);
    // Closed however the visitor leaves.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> closer(file, &std::fclose);
    return walkRecords(file, visit);
}

std::string recordTypeName(uint8_t type) {
    static const char* const names[] = {
        nullptr,                      // 0x00
        "fill attributes",            // 0x01
        "line attributes",            // 0x02
        "marker attributes",          // 0x03
        "polymarker",                 // 0x04
        "line",                       // 0x05
        "polyline",                   // 0x06
        "rectangle",                  // 0x07
        "polygon",                    // 0x08
        "ellipse",                    // 0x09
        nullptr,                      // 0x0A
        "bitmap",                     // 0x0B
        "graphics text",              // 0x0C
        "text attributes",            // 0x0D
        "colour map",                 // 0x0E
        "start",                      // 0x0F
        "end",                        // 0x10
        "PostScript data",            // 0x11
        "output attributes",          // 0x12
        "curved polyline",            // 0x13
        "bitmap (type 2)",            // 0x14
        "start figure",               // 0x15
        "start chart",                // 0x16
        "PlanPerfect data",           // 0x17
        "graphics text (type 2)",     // 0x18
        "start (type 2)",             // 0x19
        "graphics text (type 3)",     // 0x1A
        "PostScript data (type 2)",   // 0x1B
    };
    // The bound is tested first, since a type can be any byte up to 0xFF and the table ends at
    // 0x1B.
    if (type < sizeof names / sizeof names[0] && names[type] != nullptr) return names[type];
    return "unknown";
}

std::string lengthFormName(uint32_t fieldSize) {
    switch (fieldSize) {
    case wpg::ShortLengthField: return "short";
    case wpg::WordLengthField: return "word";
    case wpg::LongLengthField: return "long";
    default: return "?";
    }
}

// An empty string means the walk found nothing to refuse. Only the header, the first bitmap and
// what comes before it are judged: a file cut inside the first bitmap's rows, or anywhere later,
// still gives an empty string.
std::string refusalReason(const RecordWalk& walk) {
    if (walk.stop == WalkStop::NotWpg) {
        const ContentKind kind = contentKindOf(walk.header, walk.headerBytes);
        if (kind == ContentKind::Empty) return "not a WPG file: the file is empty";
        // walkFrom also gives NotWpg when the identifier is right but the header is too short, and
        // this case words that one.
        if (kind == ContentKind::Wpg) {
            return "not a WPG file: " + plural(walk.headerBytes, "byte", "bytes") +
                   ", shorter than the " + std::to_string(wpg::FileHeaderSize) + "-byte file header";
        }
        return kind == ContentKind::Unknown ? "not a WPG file" : "not a WPG file: " + contentName(kind);
    }
    if (walk.stop == WalkStop::OtherVersion) {
        const std::string version = std::to_string(walk.majorVersion);
        // A version 2 file is the host's own reader's (frames.h), not the filter's.
        if (walk.majorVersion == 2) return "a WPG version 2 file: the filter reads version 1";
        return "a WPG version " + version + " file: versions 1 and 2 are read";
    }
    const WpgRecord* bitmap = walk.firstBitmap();
    const size_t drawingRecords = walk.drawingRecords;
    if (bitmap == nullptr) {
        if (walk.stop == WalkStop::EndRecord) {
            return "a WPG version 1 drawing without a bitmap (" +
                   plural(drawingRecords, "vector record", "vector records") + ")";
        }
        if (walk.stop == WalkStop::EndOfFile) {
            return "a WPG version 1 file without a bitmap (" +
                   plural(drawingRecords, "vector record", "vector records") + ", no end record)";
        }
        // What remains are the stops that cut a record short or pass the offset limit, which
        // whereItEnds describes.
        return "a WPG version 1 file that " + whereItEnds(walk) + ", before its bitmap";
    }
    if (!bitmap->hasBitmapHeader) return "a WPG version 1 file that " + whereItEnds(walk);
    if (!wpg::isFileDepth(bitmap->depth)) return unsupportedDepthReason(bitmap->depth);
    return "";
}

std::string wpgRefusalReason(const RecordWalk& walk) {
    const std::string reason = refusalReason(walk);
    // The general words stand in when the walk itself finds no fault to name.
    return reason.empty() ? GeneralRefusal : reason;
}

std::string wpgRefusalReason(const std::string& path) {
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    // A file that cannot be opened gives the general words too, where walkRecordsOf would throw.
    if (file == nullptr) return GeneralRefusal;
    const RecordWalk walk = walkRecords(file);
    std::fclose(file);
    return wpgRefusalReason(walk);
}

std::string unsupportedDepthReason(int32_t depth) {
    return "unsupported bit depth " + withThousands(depth) + ": WPG bitmaps of 1, 4 and 8 bits are supported";
}

}  // namespace wpgtool
