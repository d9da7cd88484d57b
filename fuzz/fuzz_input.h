// SPDX-License-Identifier: MIT
// Reads a fuzzer's input front to back as parameters, then as data; past its
// end every read gives zeros, so any input is a complete one.
#ifndef WPG_FUZZ_INPUT_H
#define WPG_FUZZ_INPUT_H

#include <cstddef>
#include <cstdint>

class FuzzInput {
public:
    FuzzInput(const uint8_t* data, size_t size) : data_(data), size_(size) {}

    uint8_t byte() { return offset_ < size_ ? data_[offset_++] : 0; }
    uint16_t word() {
        uint16_t low = byte();
        return static_cast<uint16_t>(low | (byte() << 8));
    }
    bool exhausted() const { return offset_ >= size_; }
    const uint8_t* rest() const { return data_ + offset_; }
    size_t restSize() const { return size_ - offset_; }

private:
    const uint8_t* data_;
    size_t size_;
    size_t offset_ = 0;
};

#endif
