// The row encoder: turns the rows of an image being saved into WPG row codes.
//
// Rows are fetched into two alternating slots of the host's row buffer, so
// the last coded row stays where it is while the next one is fetched beside
// it: a repeated row costs one comparison and no copy.
#ifndef WPG_ROW_ENCODER_H
#define WPG_ROW_ENCODER_H

#include <cstdint>

#include "wpg_format.h"

// A byte sink. put returns 1 to go on; any other status stops the encoder,
// which then returns that status unchanged.
class OutputSink {
public:
    virtual int32_t put(uint8_t byte) = 0;

protected:
    ~OutputSink() = default;
};

class RowEncoder {
public:
    // slotStride is the offset of the second row slot; it must be at least
    // the packed row length. invertBits codes the complement of every byte.
    RowEncoder(int32_t depth, int32_t width, int32_t slotStride, bool invertBits, OutputSink& sink);

    // Offset in the row buffer of the slot that receives the next row.
    int32_t nextSlot() const { return currentSlot_; }
    // Codes the row just fetched into the slot at nextSlot().
    int32_t codeRow(const uint8_t* rowBuffer);
    // Writes the repeats still pending after the last row.
    int32_t finishRows() { return putPendingRepeats(); }

    int32_t packedRowBytes() const { return packedRowBytes_; }

private:
    int32_t putPendingRepeats();
    int32_t codeBytes(const uint8_t* row);
    int32_t putLiteral();
    int32_t putRun(uint8_t value, int32_t length);
    uint8_t coded(uint8_t fetched) const { return invertBits_ ? fetched ^ 0xFF : fetched; }

    const int32_t packedRowBytes_;
    const int32_t slotStride_;
    const bool invertBits_;
    OutputSink& sink_;
    int32_t currentSlot_ = 0;
    int32_t previousSlot_ = -1;
    int32_t repeatCount_ = 0;
    uint8_t literal_[wpg::MaxLiteralBytes];
    int32_t literalCount_ = 0;
};

#endif
