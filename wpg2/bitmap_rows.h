// SPDX-License-Identifier: MIT
// The rows of a version 2 bitmap, top row first, one at a time, packed as
// the file packs them: 1, 2, 4 or 8 bits an index with the first pixel in
// the high bits, or red, green and blue bytes at 24 bits. Memory is two rows
// and the window's block, whatever the height.
#ifndef WPG2_BITMAP_ROWS_H
#define WPG2_BITMAP_ROWS_H

#include <cstdint>
#include <memory>

#include "bitmaps.h"
#include "byte_source.h"

namespace wpg2 {

enum class RowsFault {
    None,
    Truncated,        // the file ends before the last row
    RepeatInsideRow,  // a row repeat where a row has begun
    BadSampleSize,    // a sample size other than 1 to 8
};

class BitmapRows {
public:
    // `bitmap` must be decodable. The rows are read from its data through
    // `window` on to the end of the file: codes that run past the record's
    // declared length are read on, as the readers of version 2 read them.
    BitmapRows(Window& window, const BitmapInfo& bitmap);

    uint32_t rowBytes() const { return rowBytes_; }
    uint32_t height() const { return height_; }
    // The next row (rowBytes() bytes, valid until the next call); nullptr
    // once every row is given or a fault has stopped the rows.
    const uint8_t* next();
    uint32_t rowsDone() const { return rowsDone_; }
    RowsFault fault() const { return fault_; }
    // Where the fault was met: the offset of the code at fault, or the end
    // of the file.
    uint64_t faultOffset() const { return faultOffset_; }

private:
    enum class Pending { Nothing, Literal, Fill };

    const uint8_t* nextRaw();
    const uint8_t* nextCoded();
    bool code();
    bool take(uint8_t& value);
    bool takeInto(uint8_t* out, size_t count);
    bool refill();
    void fill(uint8_t* out, size_t count);
    void startFill(const uint8_t* pattern, uint32_t samples);
    const uint8_t* finishRow();
    const uint8_t* stopWith(RowsFault fault, uint64_t offset);
    bool failWith(RowsFault fault, uint64_t offset);

    Window& window_;
    bool runLength_;
    uint32_t rowBytes_;
    uint32_t height_;
    uint32_t rowsDone_ = 0;
    RowsFault fault_ = RowsFault::None;
    uint64_t faultOffset_ = 0;

    // The row being formed and the row above it (zeros above the first).
    std::unique_ptr<uint8_t[]> rows_;
    uint8_t* current_;
    uint8_t* above_;
    uint32_t x_ = 0;

    // The input: bytes in place from the window, from `inputOffset_` on.
    uint64_t inputOffset_;
    const uint8_t* in_ = nullptr;
    const uint8_t* inEnd_ = nullptr;

    uint32_t sampleBytes_ = 1;
    uint8_t sample_[MaxSampleBytes] = {};  // the last repeated sample
    Pending pending_ = Pending::Nothing;
    uint64_t pendingBytes_ = 0;
    uint8_t pattern_[MaxSampleBytes] = {};
    uint32_t patternPhase_ = 0;
    uint32_t repeatsLeft_ = 0;   // copies of the row above still to give
    bool xor_ = false;
    uint32_t xorFrom_ = 0;
};

}  // namespace wpg2

#endif
