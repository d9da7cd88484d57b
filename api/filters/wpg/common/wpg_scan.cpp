// SPDX-License-Identifier: MIT
#include "wpg_scan.h"

#include "kernel_services.h"
#include "wpg_format.h"
#include "wpg_records.h"

namespace {

// A scan reads only what it interprets, in reads of 1, 2 or 16 bytes, each of
// which counts only when it is complete.
bool readExactly(KernelFile file, uint8_t* buffer, uint32_t count) {
    return KernelReadFile(file, buffer, count) == static_cast<int32_t>(count);
}

bool readByte(KernelFile file, uint8_t& value) { return readExactly(file, &value, 1); }

bool readWord(KernelFile file, uint16_t& value) {
    uint8_t bytes[2];
    if (!readExactly(file, bytes, 2)) return false;
    value = wpg::readLe16(bytes);
    return true;
}

// The scanned file as the byte source of the shared length reader.
struct KernelByteSource {
    KernelFile file;
    bool readByte(uint8_t& value) { return ::readByte(file, value); }
    bool readWord(uint16_t& value) { return ::readWord(file, value); }
};

// Colours are read one byte at a time, and from beyond the record's end when
// the map's count asks for more than its length holds; the walk goes on by
// the record's length either way.
bool gatherColorMap(KernelFile file, WpgImageHeader& header) {
    uint16_t firstIndex, count;
    if (!readWord(file, firstIndex) || !readWord(file, count)) return false;
    KernelByteSource source{file};
    return wpg::gatherColorEntries(source, firstIndex, count, header.colorTable, header.colorCount);
}

// Walks the records from offset 16 and stops just after the first bitmap
// record's length field, telling which bitmap type it found.
int32_t walkToBitmap(KernelFile file, WpgImageHeader& header, bool collectColorMaps,
                     uint8_t& bitmapType) {
    for (;;) {
        uint8_t type;
        if (!readByte(file, type)) return ResultBadFormat;
        if (type == wpg::WpgRecordEnd) return ResultBadFormat;
        uint32_t lengthFieldPosition = KernelSeekFile(file, 0, 0, KernelSeekFromCurrent);
        KernelByteSource source{file};
        wpg::RecordLength length;
        if (!wpg::readRecordLength(source, length)) return ResultBadFormat;
        if (collectColorMaps && type == wpg::WpgRecordColorMap) {
            if (!gatherColorMap(file, header)) return ResultBadFormat;
        }
        if (wpg::isBitmapRecord(type)) {
            bitmapType = type;
            return ResultOk;
        }
        uint64_t next = uint64_t{lengthFieldPosition} + length.fieldSize + length.dataLength;
        // Positions are 32-bit: a record whose successor (with its length
        // field) lies past 2^32 - 1 cannot be followed without wrapping.
        if (next >= 0xFFFFFFFFu) return ResultBadFormat;
        KernelSeekFile(file, static_cast<int32_t>(static_cast<uint32_t>(next)), 0,
                       KernelSeekFromStart);
    }
}

}  // namespace

int32_t ScanWpgImageHeader(KernelFile file, WpgImageHeader& header, bool collectColorMaps) {
    uint8_t fileHeader[wpg::FileHeaderSize];
    if (!readExactly(file, fileHeader, wpg::FileHeaderSize)) return ResultReadFailed;
    if (!wpg::isVersion1Header(fileHeader)) return ResultBadFormat;
    header.colorCount = 0;

    uint8_t bitmapType = 0;
    int32_t walked = walkToBitmap(file, header, collectColorMaps, bitmapType);
    if (walked != ResultOk) return walked;
    if (bitmapType == wpg::WpgRecordBitmap2) {
        KernelSeekFile(file, wpg::Bitmap2SkippedBytes, 0, KernelSeekFromCurrent);
    }

    uint16_t word;
    if (!readWord(file, word)) return ResultBadFormat;
    header.width = word;
    if (!readWord(file, word)) return ResultBadFormat;
    header.height = word;
    if (!readWord(file, word)) return ResultBadFormat;
    header.depth = word;
    if (!readWord(file, header.xResolution)) return ResultBadFormat;
    if (!readWord(file, header.yResolution)) return ResultBadFormat;
    return ResultOk;
}
