// SPDX-License-Identifier: MIT
#include "bitmap_rows.h"

#include <algorithm>
#include <cstring>
#include <utility>

namespace wpg2 {
namespace {

constexpr uint8_t Zeros[MaxSampleBytes] = {};
constexpr uint8_t Ones[MaxSampleBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

}  // namespace

BitmapRows::BitmapRows(Window& window, const BitmapInfo& bitmap)
    : window_(window),
      runLength_(bitmap.compression == CompressionRunLength),
      rowBytes_(static_cast<uint32_t>(rowBytesOf(bitmap.width, bitmap.bitsPerPixel))),
      height_(bitmap.height),
      rows_(new uint8_t[2 * size_t{rowBytes_}]()),
      current_(rows_.get()),
      above_(rows_.get() + rowBytes_),
      inputOffset_(bitmap.rowsOffset()) {}

const uint8_t* BitmapRows::next() {
    if (fault_ != RowsFault::None || rowsDone_ == height_) return nullptr;
    return runLength_ ? nextCoded() : nextRaw();
}

const uint8_t* BitmapRows::stopWith(RowsFault fault, uint64_t offset) {
    failWith(fault, offset);
    return nullptr;
}

bool BitmapRows::failWith(RowsFault fault, uint64_t offset) {
    fault_ = fault;
    faultOffset_ = offset;
    return false;
}

bool BitmapRows::refill() {
    const uint64_t size = window_.size();
    if (inputOffset_ >= size) return false;
    const size_t count = static_cast<size_t>(std::min<uint64_t>(window_.blockBytes(), size - inputOffset_));
    const uint8_t* bytes = window_.view(inputOffset_, count);
    if (bytes == nullptr) return false;
    in_ = bytes;
    inEnd_ = bytes + count;
    inputOffset_ += count;
    return true;
}

bool BitmapRows::take(uint8_t& value) {
    if (in_ == inEnd_ && !refill()) return false;
    value = *in_++;
    return true;
}

bool BitmapRows::takeInto(uint8_t* out, size_t count) {
    while (count > 0) {
        if (in_ == inEnd_ && !refill()) return false;
        const size_t piece = std::min(count, static_cast<size_t>(inEnd_ - in_));
        std::memcpy(out, in_, piece);
        in_ += piece;
        out += piece;
        count -= piece;
    }
    return true;
}

const uint8_t* BitmapRows::nextRaw() {
    if (!takeInto(current_, rowBytes_)) return stopWith(RowsFault::Truncated, window_.size());
    ++rowsDone_;
    return current_;
}

void BitmapRows::startFill(const uint8_t* pattern, uint32_t samples) {
    std::memcpy(pattern_, pattern, sampleBytes_);
    patternPhase_ = 0;
    pending_ = Pending::Fill;
    pendingBytes_ = uint64_t{samples} * sampleBytes_;
}

void BitmapRows::fill(uint8_t* out, size_t count) {
    if (sampleBytes_ == 1) {
        std::memset(out, pattern_[0], count);
        return;
    }
    // One period of the pattern from where it stands, then copies of what is
    // written, doubling.
    const size_t first = std::min<size_t>(count, sampleBytes_);
    for (size_t i = 0; i < first; ++i) out[i] = pattern_[(patternPhase_ + i) % sampleBytes_];
    for (size_t done = first; done < count;) {
        const size_t piece = std::min(done - done % sampleBytes_, count - done);
        std::memcpy(out + done, out, piece);
        done += piece;
    }
    patternPhase_ = static_cast<uint32_t>((patternPhase_ + count) % sampleBytes_);
}

// Reads one code and sets up what it writes; false when it stops the rows
// or, for a row repeat, gives rows of its own (repeatsLeft_).
bool BitmapRows::code() {
    const uint64_t at = inputOffset_ - static_cast<uint64_t>(inEnd_ - in_);
    uint8_t c = 0;
    uint8_t n = 0;
    if (!take(c)) return failWith(RowsFault::Truncated, window_.size());
    const bool counted = c == CodeSampleSize || c == CodeZeroRun || c == CodeSampleRun || c == CodeRowRepeat ||
                         c == CodeOnesRun;
    if (counted && !take(n)) return failWith(RowsFault::Truncated, window_.size());
    switch (c) {
    case CodeSampleSize:
        if (n < 1 || n > MaxSampleBytes) return failWith(RowsFault::BadSampleSize, at);
        sampleBytes_ = n;
        return true;
    case CodeXor:
        if (xor_) {
            for (uint32_t i = xorFrom_; i < x_; ++i) current_[i] ^= above_[i];
        }
        xor_ = !xor_;
        xorFrom_ = x_;
        return true;
    case CodeZeroRun:
        startFill(Zeros, n + 1u);
        return true;
    case CodeOnesRun:
        startFill(Ones, n + 1u);
        return true;
    case CodeSampleRun:
        startFill(sample_, n + 1u);
        return true;
    case CodeRowRepeat:
        // Both readers of version 2 refuse a repeat once a row has begun.
        if (x_ != 0) return failWith(RowsFault::RepeatInsideRow, at);
        repeatsLeft_ = n + 1u;
        return false;
    default:
        break;
    }
    if (c & RepeatFlag) {
        if (!takeInto(sample_, sampleBytes_)) return failWith(RowsFault::Truncated, window_.size());
        startFill(sample_, (c & 0x7Fu) + 1u);
        return true;
    }
    pending_ = Pending::Literal;
    pendingBytes_ = (c + uint64_t{1}) * sampleBytes_;
    return true;
}

const uint8_t* BitmapRows::finishRow() {
    if (xor_) {
        for (uint32_t i = xorFrom_; i < rowBytes_; ++i) current_[i] ^= above_[i];
        xor_ = false;
    }
    std::swap(current_, above_);
    x_ = 0;
    ++rowsDone_;
    return above_;
}

// The codes are one stream over all rows: what a code writes past the end
// of a row goes on in the next, as both readers of version 2 take it. A row
// repeat at the first row repeats a row of zeros, and repeats past the last
// row are dropped, as both readers do too.
const uint8_t* BitmapRows::nextCoded() {
    if (repeatsLeft_ > 0) {
        --repeatsLeft_;
        ++rowsDone_;
        return above_;
    }
    while (x_ < rowBytes_) {
        if (pending_ == Pending::Nothing) {
            if (code()) continue;
            if (fault_ != RowsFault::None) return nullptr;
            --repeatsLeft_;  // a row repeat: its first copy is this row
            ++rowsDone_;
            return above_;
        }
        const uint32_t piece = static_cast<uint32_t>(std::min<uint64_t>(pendingBytes_, rowBytes_ - x_));
        if (pending_ == Pending::Literal) {
            if (!takeInto(current_ + x_, piece)) return stopWith(RowsFault::Truncated, window_.size());
        } else {
            fill(current_ + x_, piece);
        }
        x_ += piece;
        pendingBytes_ -= piece;
        if (pendingBytes_ == 0) pending_ = Pending::Nothing;
    }
    return finishRow();
}

}  // namespace wpg2
