// SPDX-License-Identifier: MIT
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

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "wpg_format.h"

// Copies count bytes, each XORed with mask (0 copies them as they are).
inline void copyCoded(uint8_t* to, const uint8_t* from, uint32_t count, uint8_t mask) {
    if (mask == 0) {
        std::memcpy(to, from, count);
        return;
    }
    for (uint32_t k = 0; k < count; ++k) to[k] = static_cast<uint8_t>(from[k] ^ mask);
}

// A byte sink. Each call returns 1 to go on; any other status stops the
// encoder, which then returns that status unchanged. putPair and putBytes
// stop at the first byte whose put gives another status; a sink may override
// them to take their bytes in one step.
class OutputSink {
public:
    virtual int32_t put(uint8_t byte) = 0;
    virtual int32_t putPair(uint8_t first, uint8_t second) {
        const int32_t status = put(first);
        return status == 1 ? put(second) : status;
    }
    virtual int32_t putBytes(const uint8_t* bytes, uint32_t count, uint8_t mask) {
        int32_t status = 1;
        for (uint32_t k = 0; k < count && status == 1; ++k) status = put(static_cast<uint8_t>(bytes[k] ^ mask));
        return status;
    }

protected:
    ~OutputSink() = default;
};

// The encoder is written once for any sink with put(byte), putPair(first,
// second) and putBytes(bytes, count, mask), each -> status. The save
// instantiates it with its own final output buffer, whose block copies then
// inline into the coding loops; RowEncoder works through any OutputSink.
template <typename Sink>
class BasicRowEncoder {
public:
    // slotStride is the offset of the second row slot; it must be at least
    // the packed row length. invertBits codes the complement of every byte.
    BasicRowEncoder(int32_t depth, int32_t width, int32_t slotStride, bool invertBits, Sink& sink)
        : packedRowBytes_(wpg::packedRowBytes(depth, width)),
          slotStride_(slotStride),
          mask_(invertBits ? 0xFF : 0x00),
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
    int32_t putCode(uint8_t first, uint8_t second) { return sink_.putPair(first, second); }

    // One repeat code per started 255 rows; a count of 0 is never written.
    int32_t putPendingRepeats() {
        while (repeatCount_ > 0) {
            const int32_t count = std::min(repeatCount_, wpg::MaxRepeatCount);
            const int32_t status = putCode(wpg::RepeatRowCode, static_cast<uint8_t>(count));
            if (status != 1) return status;
            repeatCount_ -= count;
        }
        return 1;
    }

    // Stretches of three or more equal bytes become runs; a pair joins a
    // pending literal when both bytes fit, else it is a run of 2; everything
    // else gathers into literals of at most 127 bytes. Every row ends exactly
    // on its length, as the reader requires.
    //
    // The row is walked from pair to pair (two equal neighbours, found eight
    // bytes at a time): the bytes between are literal bytes, a pair followed
    // by a third equal byte opens a run, and the pending literal is always the
    // stretch of the row just before the walk's position.
    int32_t codeBytes(const uint8_t* row) {
        const int32_t length = packedRowBytes_;
        int32_t at = 0;
        int32_t pending = 0;
        while (at < length) {
            const int32_t pair = findPair(row, at, length);
            int32_t status = addLiteralBytes(row, at, pair - at, pending);
            if (status != 1) return status;
            at = pair;
            if (at == length) break;
            if (at + 2 < length && row[at + 2] == row[at]) {
                if (pending > 0) status = putPending(row, at, pending);
                if (status != 1) return status;
                // A run that follows a run needs no search for a pair first.
                do {
                    const int32_t extent = runExtent(row, at, length);
                    status = putRun(coded(row[at]), extent);
                    if (status != 1) return status;
                    at += extent;
                } while (at + 2 < length && row[at] == row[at + 1] && row[at] == row[at + 2]);
                continue;
            } else if (pending >= 1 && pending <= wpg::MaxLiteralBytes - 2) {
                status = addLiteralBytes(row, at, 2, pending);
                at += 2;
            } else {
                if (pending > 0) status = putPending(row, at, pending);
                if (status == 1) status = putRun(coded(row[at]), 2);
                at += 2;
            }
            if (status != 1) return status;
        }
        return pending > 0 ? putPending(row, length, pending) : 1;
    }

    // Writes the pending literal, the bytes just before row[at].
    int32_t putPending(const uint8_t* row, int32_t at, int32_t& pending) {
        const int32_t count = pending;
        pending = 0;
        return putLiteral(row + at - count, count);
    }

    // Adds count bytes from row[at] to the pending literal, writing each
    // literal as it fills.
    int32_t addLiteralBytes(const uint8_t* row, int32_t at, int32_t count, int32_t& pending) {
        while (pending + count >= wpg::MaxLiteralBytes) {
            const int32_t taken = wpg::MaxLiteralBytes - pending;
            at += taken;
            count -= taken;
            pending = 0;
            const int32_t status = putLiteral(row + at - wpg::MaxLiteralBytes, wpg::MaxLiteralBytes);
            if (status != 1) return status;
        }
        pending += count;
        return 1;
    }

    int32_t putLiteral(const uint8_t* bytes, int32_t count) {
        const uint32_t n = static_cast<uint32_t>(count);
        int32_t status = sink_.put(static_cast<uint8_t>(n));
        if (status == 1) status = sink_.putBytes(bytes, n, mask_);
        return status;
    }

    // 0xFF runs take the FF-run code (up to 255); other values a byte run (up to 127).
    int32_t putRun(uint8_t value, int32_t length) {
        const bool ff = value == 0xFF;
        const uint8_t count = static_cast<uint8_t>(length);
        return putCode(ff ? wpg::FfRunCode : static_cast<uint8_t>(count | wpg::ByteRunFlag), ff ? count : value);
    }

    uint8_t coded(uint8_t fetched) const { return static_cast<uint8_t>(fetched ^ mask_); }

    static uint64_t load8(const uint8_t* p) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }

    // The zero bytes of a word, each flagged by its high bit (no carries
    // between bytes, so every flag is exact).
    static uint64_t zeroBytes(uint64_t word) {
        constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
        return ~(((word & low7) + low7) | word | low7);
    }

    // Where in memory the first byte of a word with any bit of `mask` lies; mask != 0.
    static int32_t firstMarkedByte(uint64_t mask) {
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
        return __builtin_clzll(mask) / 8;
#else
        return __builtin_ctzll(mask) / 8;
#endif
    }

    // The first position from `from` whose byte equals the next one, or length.
    static int32_t findPair(const uint8_t* row, int32_t from, int32_t length) {
        int32_t p = from;
        for (; p + 9 <= length; p += 8) {
            const uint64_t pairs = zeroBytes(load8(row + p) ^ load8(row + p + 1));
            if (pairs != 0) return p + firstMarkedByte(pairs);
        }
        for (; p + 1 < length; ++p) {
            if (row[p] == row[p + 1]) return p;
        }
        return length;
    }

#if defined(__SSE2__)
    // Bit k set: byte k of the 64 from p is not the byte broadcast in `value`.
    static uint64_t differingBytes64(const uint8_t* p, __m128i value) {
        uint64_t equal = 0;
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, value)));
            equal |= static_cast<uint64_t>(mask) << (16 * k);
        }
        return ~equal;
    }
#endif

    // The length of the run of equal bytes at row[at], at least 3 and at most
    // what one run code holds.
    int32_t runExtent(const uint8_t* row, int32_t at, int32_t length) const {
        const uint8_t value = row[at];
        const int32_t maxRun = coded(value) == 0xFF ? wpg::MaxFfRun : wpg::MaxByteRun;
        const int32_t limit = std::min(maxRun, length - at);
        int32_t n = 3;
#if defined(__SSE2__)
        // A byte run code's worth of the row measured at once: where the run
        // ends decides no branch, so it costs no mispredicted one.
        if (at + 128 <= length) {
            const __m128i broadcast = _mm_set1_epi8(static_cast<char>(value));
            const uint64_t low = differingBytes64(row + at, broadcast);
            const uint64_t high = differingBytes64(row + at + 64, broadcast);
            const int32_t inLow = low != 0 ? __builtin_ctzll(low) : 64;
            const int32_t inHigh = high != 0 ? __builtin_ctzll(high) : 64;
            n = inLow < 64 ? inLow : 64 + inHigh;
            if (n < 128 || limit <= 128) return std::min(n, limit);
        }
#endif
        const uint64_t broadcast = 0x0101010101010101ull * value;
        for (; n < limit && at + n + 8 <= length; n += 8) {
            const uint64_t differing = load8(row + at + n) ^ broadcast;
            if (differing != 0) return std::min(limit, n + firstMarkedByte(differing));
        }
        if (n >= limit) return limit;
        while (n < limit && row[at + n] == value) ++n;
        return n;
    }

    const int32_t packedRowBytes_;
    const int32_t slotStride_;
    const uint8_t mask_;
    Sink& sink_;
    int32_t currentSlot_ = 0;
    int32_t previousSlot_ = -1;
    int32_t repeatCount_ = 0;
};

using RowEncoder = BasicRowEncoder<OutputSink>;

#endif
