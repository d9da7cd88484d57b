// SPDX-License-Identifier: MIT
// Little-endian reads from a span of bytes that never pass its end: the
// file as a whole for the record framing, and one record's data for its
// fields. A read that would pass the end reads nothing and says so.
#ifndef WPG_DRAWING_BYTE_SPAN_H
#define WPG_DRAWING_BYTE_SPAN_H

#include <cstddef>
#include <cstdint>

namespace wpgdraw {

class ByteSpan {
public:
    ByteSpan(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    size_t position() const { return position_; }
    size_t size() const { return size_; }
    size_t left() const { return size_ - position_; }
    const uint8_t* here() const { return data_ + position_; }

    bool readByte(uint8_t& value) {
        if (left() < 1) return false;
        value = data_[position_++];
        return true;
    }
    bool readWord(uint16_t& value) {
        if (left() < 2) return false;
        value = static_cast<uint16_t>(data_[position_] | (data_[position_ + 1] << 8));
        position_ += 2;
        return true;
    }
    bool readSigned(int16_t& value) {
        uint16_t word;
        if (!readWord(word)) return false;
        value = static_cast<int16_t>(word);
        return true;
    }
    bool readLong(uint32_t& value) {
        uint16_t low, high;
        if (left() < 4) return false;
        readWord(low);
        readWord(high);
        value = (static_cast<uint32_t>(high) << 16) | low;
        return true;
    }
    bool skip(size_t count) {
        if (left() < count) return false;
        position_ += count;
        return true;
    }
    // The span of the next `count` bytes, which the reads pass over.
    ByteSpan take(size_t count) {
        const size_t taken = count < left() ? count : left();
        ByteSpan part(data_ + position_, taken);
        position_ += taken;
        return part;
    }

private:
    const uint8_t* data_;
    size_t size_;
    size_t position_ = 0;
};

}  // namespace wpgdraw

#endif
