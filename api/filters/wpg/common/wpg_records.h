// SPDX-License-Identifier: MIT
// Record framing of WPG files: a type byte, then the data length in one of
// three forms; and the colour map's entries. Both the filter's scan and the
// host's record walk read lengths through readRecordLength and colour maps
// through gatherColorEntries, each from its own byte source.
#ifndef WPG_RECORDS_H
#define WPG_RECORDS_H

#include <algorithm>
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

// A colour map record's data: the first index and the count (words), then
// red, green and blue for each entry. A table holds indices 0 to 255; entries
// a map names from 256 on are not stored.
constexpr uint32_t ColorMapHeaderBytes = 4;
constexpr uint32_t ColorEntryBytes = 3;
constexpr uint32_t ColorTableEntries = 256;

inline uint32_t storedColorEntries(uint16_t firstIndex, uint16_t count) {
    return firstIndex >= ColorTableEntries ? 0 : std::min<uint32_t>(count, ColorTableEntries - firstIndex);
}

// Reads the stored entries of a map whose header has been read into `table`,
// a byte at a time from `source` (bool readByte(uint8_t&)), and raises
// `colorCount` to how far the map reaches, at most 256. False when a read
// comes up short.
template <class ByteSource>
bool gatherColorEntries(ByteSource& source, uint16_t firstIndex, uint16_t count,
                        uint8_t (&table)[ColorTableEntries][ColorEntryBytes], int32_t& colorCount) {
    const uint32_t stored = storedColorEntries(firstIndex, count);
    for (uint32_t k = 0; k < stored; ++k) {
        for (uint32_t channel = 0; channel < ColorEntryBytes; ++channel) {
            if (!source.readByte(table[firstIndex + k][channel])) return false;
        }
    }
    const uint32_t reach = static_cast<uint32_t>(firstIndex) + count;
    colorCount = static_cast<int32_t>(std::min(ColorTableEntries, std::max(static_cast<uint32_t>(colorCount), reach)));
    return true;
}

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
