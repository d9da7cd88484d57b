// SPDX-License-Identifier: MIT
#include "box_average.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wpgtool {
namespace {

// A colour's red, green and blue in one word, 21 bits each, so that one add
// sums all three. Each pixel adds at most 255 to each; spilling the word into
// 64-bit sums every SpillPixels pixels (and the six at most that a column's
// partial bytes add) keeps every lane below 2^21.
constexpr int LaneBits = 21;
constexpr uint64_t LaneMask = (uint64_t{1} << LaneBits) - 1;
constexpr uint32_t SpillPixels = 8192;
static_assert((SpillPixels + 6) * 255 < (uint32_t{1} << LaneBits), "a lane must hold a spill's pixels");

uint64_t sumWordOf(Rgb c) {
    return uint64_t{c.r} | uint64_t{c.g} << LaneBits | uint64_t{c.b} << (2 * LaneBits);
}

void spill(uint64_t word, uint64_t* sum) {
    sum[0] += word & LaneMask;
    sum[1] += (word >> LaneBits) & LaneMask;
    sum[2] += word >> (2 * LaneBits);
}

// The set bits of a word, added in place: without the processor's own
// instruction (not in the x86-64 baseline) the compiler's builtin is a call.
uint64_t onesOf(uint64_t word) {
    word -= (word >> 1) & 0x5555555555555555u;
    word = (word & 0x3333333333333333u) + ((word >> 2) & 0x3333333333333333u);
    word = (word + (word >> 4)) & 0x0F0F0F0F0F0F0F0Fu;
    return (word * 0x0101010101010101u) >> 56;
}

// The set bits among pixels [from, to) of a 1-bit row, first pixel in the
// high bit, which may be read a word past the byte of pixel `to`.
uint64_t onesIn(const uint8_t* bits, uint32_t from, uint32_t to) {
    uint64_t ones = 0;
    while (from < to) {
        uint64_t word;
        std::memcpy(&word, bits + (from >> 3), 8);
        if constexpr (__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__) word = __builtin_bswap64(word);
        word <<= from & 7;  // pixel `from` in the top bit, at least 57 pixels of the word after it
        const uint32_t taken = std::min<uint32_t>(to - from, 56);
        ones += onesOf(word >> (64 - taken));
        from += taken;
    }
    return ones;
}

// The sum words of a stretch of whole packed bytes, of `perByte` pixels
// each, into `sum`.
void addBytes(const uint8_t* packed, uint32_t first, uint32_t last, uint32_t perByte, const uint64_t* byteSums,
              uint64_t word, uint64_t* sum) {
    const uint32_t spillBytes = SpillPixels / perByte;
    while (first < last) {
        const uint32_t chunkEnd = std::min(last, first + spillBytes);
        for (; first < chunkEnd; ++first) word += byteSums[packed[first]];
        spill(word, sum);
        word = 0;
    }
    spill(word, sum);
}

}  // namespace

ThumbnailSize thumbnailSize(uint32_t width, uint32_t height, uint32_t longest) {
    const uint32_t longer = std::max(width, height);
    if (longer <= longest) return ThumbnailSize{width, height};
    auto scaled = [&](uint32_t side) {
        return std::max<uint32_t>(1, static_cast<uint32_t>((uint64_t{side} * longest + longer / 2) / longer));
    };
    return ThumbnailSize{scaled(width), scaled(height)};
}

void BoxAverager::begin(const WpgImage& image) {
    depth_ = image.depth;
    height_ = image.height;
    size_ = thumbnailSize(image.width, image.height, longest_);
    // The thumbnail is never wider than the source, so each source column
    // moves the thumbnail column on by at most one.
    columnStart_.clear();
    for (uint32_t x = 0; x < image.width; ++x) {
        if (uint64_t{x} * size_.width / image.width == columnStart_.size()) columnStart_.push_back(x);
    }
    columnStart_.push_back(image.width);

    auto colourOf = [&](uint32_t index) { return index < image.palette.size() ? image.palette[index] : Rgb{}; };
    const uint32_t rowBytes = rowBytesAt(depth_, image.width);
    if (!isIndexedDepth(depth_)) {
        sums_.assign(size_t{size_.width} * 3, 0);
    } else if (depth_ == 1) {
        bitColours_ = {colourOf(0), colourOf(1)};
        bits_.assign(size_t{rowBytes} + 8, 0);
        ones_.assign(size_.width, 0);
    } else {
        const uint32_t mask = (1u << depth_) - 1;
        for (uint32_t i = 0; i <= mask; ++i) pixelSums_[i & 15] = sumWordOf(colourOf(i));
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint64_t word = 0;
            for (int shift = 8 - depth_; shift >= 0; shift -= depth_) word += sumWordOf(colourOf((byte >> shift) & mask));
            byteSums_[byte] = word;
        }
        sums_.assign(size_t{size_.width} * 3, 0);
    }
    output_.resize(size_t{size_.width} * 3);
    band_ = 0;
    rowsInBand_ = 0;
    out_.begin(size_.width, size_.height);
}

void BoxAverager::packedRow(const uint8_t* packed, uint32_t rowIndex) {
    const auto band = static_cast<uint32_t>(uint64_t{rowIndex} * size_.height / height_);
    if (band != band_ && rowsInBand_ > 0) emitBand();
    band_ = band;
    if (!isIndexedDepth(depth_)) {
        addRgbRow(packed);
    } else if (depth_ == 1) {
        addBitRow(packed);
    } else {
        addIndexRow(packed);
    }
    ++rowsInBand_;
}

void BoxAverager::finish() {
    if (rowsInBand_ > 0) emitBand();
    out_.end();
}

void BoxAverager::addBitRow(const uint8_t* packed) {
    uint8_t* bits = bits_.data();
    std::memcpy(bits, packed, bits_.size() - 8);
    const uint32_t* start = columnStart_.data();
    uint64_t* ones = ones_.data();
    for (uint32_t c = 0; c < size_.width; ++c) ones[c] += onesIn(bits, start[c], start[c + 1]);
}

// At 2 and 4 bits a column may begin and end inside a byte; the pixels of
// those bytes in the column are added on their own, the bytes between whole.
void BoxAverager::addIndexRow(const uint8_t* packed) {
    const uint32_t* start = columnStart_.data();
    const uint64_t* byteSums = byteSums_.data();
    const uint64_t* pixelSums = pixelSums_.data();
    uint64_t* sums = sums_.data();
    const auto perByte = static_cast<uint32_t>(8 / depth_);
    const uint32_t mask = (1u << depth_) - 1;
    auto pixelAt = [&](uint32_t x) { return (packed[x / perByte] >> (8 - depth_ * (x % perByte + 1))) & mask; };
    for (uint32_t c = 0; c < size_.width; ++c) {
        uint32_t from = start[c];
        uint32_t to = start[c + 1];
        if (depth_ == 8) {
            addBytes(packed, from, to, 1, byteSums, 0, sums + 3 * size_t{c});
            continue;
        }
        uint64_t word = 0;
        while (from < to && from % perByte != 0) word += pixelSums[pixelAt(from++)];
        while (to > from && to % perByte != 0) word += pixelSums[pixelAt(--to)];
        addBytes(packed, from / perByte, to / perByte, perByte, byteSums, word, sums + 3 * size_t{c});
    }
}

void BoxAverager::addRgbRow(const uint8_t* rgb) {
    const uint32_t* start = columnStart_.data();
    uint64_t* sums = sums_.data();
    for (uint32_t c = 0; c < size_.width; ++c) {
        uint64_t* sum = sums + 3 * size_t{c};
        for (uint32_t x = start[c]; x < start[c + 1]; ++x) {
            sum[0] += rgb[3 * x];
            sum[1] += rgb[3 * x + 1];
            sum[2] += rgb[3 * x + 2];
        }
    }
}

void BoxAverager::emitBand() {
    for (uint32_t c = 0; c < size_.width; ++c) {
        const uint64_t pixels = uint64_t{columnStart_[c + 1] - columnStart_[c]} * rowsInBand_;
        uint64_t sum[3];
        if (depth_ == 1) {
            const uint64_t ones = std::exchange(ones_[c], 0);
            const Rgb zero = bitColours_[0], one = bitColours_[1];
            sum[0] = ones * one.r + (pixels - ones) * zero.r;
            sum[1] = ones * one.g + (pixels - ones) * zero.g;
            sum[2] = ones * one.b + (pixels - ones) * zero.b;
        } else {
            for (int k = 0; k < 3; ++k) sum[k] = std::exchange(sums_[size_t{c} * 3 + k], 0);
        }
        for (int k = 0; k < 3; ++k) output_[size_t{c} * 3 + k] = static_cast<uint8_t>((sum[k] + pixels / 2) / pixels);
    }
    out_.row(output_.data());
    rowsInBand_ = 0;
}

}  // namespace wpgtool
