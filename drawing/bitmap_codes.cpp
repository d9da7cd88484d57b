// SPDX-License-Identifier: MIT
#include "bitmap_codes.h"

#include <algorithm>
#include <cstring>

#include "wpg_format.h"

namespace wpgdraw {
namespace {

// Packed rows of `rowBytes` bytes, filled a byte at a time; the last row held
// is where a repeat copies from.
class PackedRows {
public:
    // The product is taken in 64 bits so that large dimensions don't wrap. The zero fill is what
    // rows the codes never reach keep.
    PackedRows(uint32_t rowBytes, uint32_t rows) : rowBytes_(rowBytes), capacity_(uint64_t{rowBytes} * rows) {
        bytes_.assign(static_cast<size_t>(capacity_), 0);
    }
    bool full() const { return filled_ >= capacity_; }
    // Bytes past the last row are dropped without notice, so a run may be longer than the space
    // left.
    void put(uint8_t value) {
        if (!full()) bytes_[static_cast<size_t>(filled_++)] = value;
    }
    // Copies the rowBytes_ bytes just before the fill position, even in mid-row: with rows of 4
    // bytes and 6 filled, bytes 2 to 5 go to 6 to 9. With less than one row filled it does
    // nothing.
    void repeatRow() {
        if (filled_ < rowBytes_) return;
        const uint64_t from = filled_ - rowBytes_;
        for (uint32_t i = 0; i < rowBytes_ && !full(); ++i) put(bytes_[static_cast<size_t>(from + i)]);
    }
    const uint8_t* row(uint32_t y) const { return bytes_.data() + uint64_t{y} * rowBytes_; }

private:
    uint32_t rowBytes_;
    uint64_t capacity_;
    uint64_t filled_ = 0;
    std::vector<uint8_t> bytes_;
};

void decodeCodes(ByteSpan& codes, PackedRows& rows) {
    uint8_t code, value;
    while (!rows.full() && codes.readByte(code)) {
        const uint8_t count = code & 0x7F;
        // Tested ahead of the flag, so this code is never taken for a general run.
        if (code == wpg::FfRunCode) {
            if (!codes.readByte(value)) return;
            for (int i = 0; i < value; ++i) rows.put(0xFF);
        } else if (code & wpg::ByteRunFlag) {
            if (!codes.readByte(value)) return;
            for (int i = 0; i < count; ++i) rows.put(value);
        } else if (code == wpg::RepeatRowCode) {
            if (!codes.readByte(value)) return;
            // A count of 0 still repeats the row once.
            for (int i = 0; i < std::max<int>(value, 1); ++i) rows.repeatRow();
        } else {
            // The count is tested before the read, so the code after the literals is not consumed.
            for (int i = 0; i < count && codes.readByte(value); ++i) rows.put(value);
        }
    }
}

}  // namespace

void unpackIndices(const uint8_t* packed, uint32_t depth, uint32_t columns, uint8_t* out) {
    const uint32_t perByte = 8 / depth;
    const uint8_t mask = static_cast<uint8_t>((1u << depth) - 1);
    for (uint32_t x = 0; x < columns; ++x) {
        // For depth 2 and x = 5, perByte is 4, so the index is in byte 1 at shift 8 - 2 * 2 = 4.
        // The depth must divide 8.
        const uint32_t shift = 8 - depth * (x % perByte + 1);
        out[x] = (packed[x / perByte] >> shift) & mask;
    }
}

bool isDrawingBitmapDepth(uint32_t depth) { return depth == 2 || wpg::isFileDepth(static_cast<int32_t>(depth)); }

bool decodeBitmapRows(ByteSpan codes, uint32_t depth, uint32_t columns, uint32_t rows,
                      std::vector<uint8_t>& indices) {
    // Rounded up to whole bytes: 5 columns of 2 bits take 2 bytes.
    const uint32_t rowBytes = static_cast<uint32_t>((uint64_t{columns} * depth + 7) / 8);
    PackedRows packed(rowBytes, rows);
    decodeCodes(codes, packed);
    indices.assign(static_cast<size_t>(uint64_t{columns} * rows), 0);
    for (uint32_t y = 0; y < rows; ++y) unpackIndices(packed.row(y), depth, columns, indices.data() + uint64_t{y} * columns);
    // A last row filled only in part also gives false; codes left over after the last row are
    // ignored.
    return packed.full();
}

}  // namespace wpgdraw
