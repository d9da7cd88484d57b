#include "row_encoder.h"

#include <algorithm>
#include <cstring>

#define PUT_OR_STOP(byte)                                   \
    do {                                                    \
        int32_t status_ = sink_.put(static_cast<uint8_t>(byte)); \
        if (status_ != 1) return status_;                   \
    } while (0)

RowEncoder::RowEncoder(int32_t depth, int32_t width, int32_t slotStride, bool invertBits,
                       OutputSink& sink)
    : packedRowBytes_(wpg::packedRowBytes(depth, width)),
      slotStride_(slotStride),
      invertBits_(invertBits),
      sink_(sink) {}

int32_t RowEncoder::codeRow(const uint8_t* rowBuffer) {
    const uint8_t* row = rowBuffer + currentSlot_;
    // Repeats compare the rows as fetched; complementing keeps equal rows equal.
    if (previousSlot_ != -1 &&
        std::memcmp(row, rowBuffer + previousSlot_, static_cast<size_t>(packedRowBytes_)) == 0) {
        ++repeatCount_;
        return 1;
    }
    int32_t status = putPendingRepeats();
    if (status != 1) return status;
    status = codeBytes(row);
    if (status != 1) return status;
    previousSlot_ = currentSlot_;
    currentSlot_ = currentSlot_ == 0 ? slotStride_ : 0;
    return 1;
}

// One repeat code per started 255 rows; a count of 0 is never written.
int32_t RowEncoder::putPendingRepeats() {
    while (repeatCount_ > 0) {
        int32_t count = std::min(repeatCount_, wpg::MaxRepeatCount);
        PUT_OR_STOP(wpg::RepeatRowCode);
        PUT_OR_STOP(count);
        repeatCount_ -= count;
    }
    return 1;
}

// Stretches of three or more equal bytes become runs; a pair joins a pending
// literal when both bytes fit, else it is a run of 2; everything else gathers
// into literals of at most 127 bytes. Every row ends exactly on its length.
int32_t RowEncoder::codeBytes(const uint8_t* row) {
    const int32_t length = packedRowBytes_;
    int32_t i = 0;
    while (i < length) {
        const uint8_t c = coded(row[i]);
        const int32_t limit = std::min(c == 0xFF ? wpg::MaxFfRun - 1 : wpg::MaxByteRun - 1,
                                       length - i - 1);
        int32_t extent = 0;
        while (extent < limit && row[i + 1 + extent] == row[i]) ++extent;

        if (extent == 1 && literalCount_ >= 1 && literalCount_ <= wpg::MaxLiteralBytes - 2) {
            literal_[literalCount_++] = c;
            literal_[literalCount_++] = c;
            i += 2;
        } else if (extent == 0 && literalCount_ < wpg::MaxLiteralBytes) {
            literal_[literalCount_++] = c;
            i += 1;
        } else {
            if (literalCount_ > 0) {
                int32_t status = putLiteral();
                if (status != 1) return status;
            }
            if (extent == 0) continue;  // a full literal was written; this byte opens the next
            int32_t status = putRun(c, extent + 1);
            if (status != 1) return status;
            i += extent + 1;
        }
    }
    return literalCount_ > 0 ? putLiteral() : 1;
}

int32_t RowEncoder::putLiteral() {
    int32_t count = literalCount_;
    literalCount_ = 0;
    PUT_OR_STOP(count);
    for (int32_t k = 0; k < count; ++k) PUT_OR_STOP(literal_[k]);
    return 1;
}

// 0xFF runs take the FF-run code (up to 255); other values a byte run (up to 127).
int32_t RowEncoder::putRun(uint8_t value, int32_t length) {
    if (value == 0xFF) {
        PUT_OR_STOP(wpg::FfRunCode);
        PUT_OR_STOP(length);
    } else {
        PUT_OR_STOP(length | wpg::ByteRunFlag);
        PUT_OR_STOP(value);
    }
    return 1;
}
