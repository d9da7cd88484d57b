// SPDX-License-Identifier: MIT
// Record framing of WPG files: a type byte, then the data length in one of
// three forms. Both the filter's scan and the tool's record listing read
// lengths through readRecordLength, each from its own byte source.
#ifndef WPG_RECORDS_H
#define WPG_RECORDS_H

#include <cstdint>

#include "wpg_format.h"

namespace wpg {

// Field sizes of the three length forms.
constexpr uint32_t ShortLengthField = 1;  // one byte below 0xFF
constexpr uint32_t WordLengthField = 3;   // 0xFF, a word with bit 15 clear
constexpr uint32_t LongLengthField = 5;   // 0xFF, high word with bit 15 set, low word

struct RecordLength {
    uint32_t fieldSize;   // 1, 3 or 5 bytes
    uint32_t dataLength;  // 0 to 2^31 - 1
};

inline bool isBitmapRecord(uint8_t type) { return type == WpgRecordBitmap1 || type == WpgRecordBitmap2; }

// Reads a length field from `source`, which offers bool readByte(uint8_t&)
// and bool readWord(uint16_t&) (little-endian); each counts only when
// complete. Reads one byte, then for the longer forms one or two words, and
// not a byte more. False when a read comes up short.
template <class ByteSource>
bool readRecordLength(ByteSource& source, RecordLength& length) {
    uint8_t first;
    if (!source.readByte(first)) return false;
    if (first != LengthEscape) {
        length = {ShortLengthField, first};
        return true;
    }
    uint16_t word;
    if (!source.readWord(word)) return false;
    if ((word & LongLengthFlag) == 0) {
        length = {WordLengthField, word};
        return true;
    }
    uint16_t low;
    if (!source.readWord(low)) return false;
    // The first word's low 15 bits are the high half.
    length = {LongLengthField, (static_cast<uint32_t>(word & 0x7FFF) << 16) | low};
    return true;
}

}  // namespace wpg

#endif
