// The row encoder: turns the rows of an image being saved into WPG row codes.
//
// Rows are fetched into two alternating slots of the host's row buffer, so
// the last coded row stays where it is while the next one is fetched beside
// it: a repeated row costs one comparison and no copy.
#ifndef WPG_ROW_ENCODER_H
#define WPG_ROW_ENCODER_H

#include <algorithm>
#include <cstdint>
#include <cstring>

#include "wpg_format.h"

// A byte sink. put returns 1 to go on; any other status stops the encoder,
// which then returns that status unchanged.
class OutputSink {
public:
    virtual int32_t put(uint8_t byte) = 0;

protected:
    ~OutputSink() = default;
};

// The encoder is written once for any sink with put(byte) -> status. The save
// instantiates it with its own final output buffer, whose put then inlines
// into the coding loops; RowEncoder works through any OutputSink.
template <typename Sink>
class BasicRowEncoder {
public:
    // slotStride is the offset of the second row slot; it must be at least
    // the packed row length. invertBits codes the complement of every byte.
    BasicRowEncoder(int32_t depth, int32_t width, int32_t slotStride, bool invertBits, Sink& sink)
        : packedRowBytes_(wpg::packedRowBytes(depth, width)),
          slotStride_(slotStride),
          invertBits_(invertBits),
          sink_(sink) {}

    // Offset in the row buffer of the slot that receives the next row.
    int32_t nextSlot() const { return currentSlot_; }
    int32_t packedRowBytes() const { return packedRowBytes_; }

    // Codes the row just fetched into the slot at nextSlot().
    int32_t codeRow(const uint8_t* rowBuffer) {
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

    // Writes the repeats still pending after the last row.
    int32_t finishRows() { return putPendingRepeats(); }

private:
    int32_t put(uint8_t byte) { return sink_.put(byte); }
    uint8_t coded(uint8_t fetched) const { return invertBits_ ? fetched ^ 0xFF : fetched; }

    // One repeat code per started 255 rows; a count of 0 is never written.
    int32_t putPendingRepeats() {
        while (repeatCount_ > 0) {
            const int32_t count = std::min(repeatCount_, wpg::MaxRepeatCount);
            int32_t status = put(wpg::RepeatRowCode);
            if (status == 1) status = put(static_cast<uint8_t>(count));
            if (status != 1) return status;
            repeatCount_ -= count;
        }
        return 1;
    }

    // Stretches of three or more equal bytes become runs; a pair joins a
    // pending literal when both bytes fit, else it is a run of 2; everything
    // else gathers into literals of at most 127 bytes. Every row ends exactly
    // on its length, as the reader requires.
    int32_t codeBytes(const uint8_t* row) {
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
                    const int32_t status = putLiteral();
                    if (status != 1) return status;
                }
                if (extent == 0) continue;  // a full literal was written; this byte opens the next
                const int32_t status = putRun(c, extent + 1);
                if (status != 1) return status;
                i += extent + 1;
            }
        }
        return literalCount_ > 0 ? putLiteral() : 1;
    }

    int32_t putLiteral() {
        const int32_t count = literalCount_;
        literalCount_ = 0;
        int32_t status = put(static_cast<uint8_t>(count));
        for (int32_t k = 0; k < count && status == 1; ++k) status = put(literal_[k]);
        return status;
    }

    // 0xFF runs take the FF-run code (up to 255); other values a byte run (up to 127).
    int32_t putRun(uint8_t value, int32_t length) {
        int32_t status;
        if (value == 0xFF) {
            status = put(wpg::FfRunCode);
            if (status == 1) status = put(static_cast<uint8_t>(length));
        } else {
            status = put(static_cast<uint8_t>(length | wpg::ByteRunFlag));
            if (status == 1) status = put(value);
        }
        return status;
    }

    const int32_t packedRowBytes_;
    const int32_t slotStride_;
    const bool invertBits_;
    Sink& sink_;
    int32_t currentSlot_ = 0;
    int32_t previousSlot_ = -1;
    int32_t repeatCount_ = 0;
    uint8_t literal_[wpg::MaxLiteralBytes];
    int32_t literalCount_ = 0;
};

using RowEncoder = BasicRowEncoder<OutputSink>;

#endif
