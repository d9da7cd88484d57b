// SPDX-License-Identifier: MIT
// The row encoder: turns the rows of an image being saved into WPG row codes.
//
// Rows are fetched into two alternating slots of the host's row buffer, so
// the last coded row stays where it is while the next one is fetched beside
// it: a repeated row costs one comparison and no copy.
#ifndef WPG_ROW_ENCODER_H
#define WPG_ROW_ENCODER_H

#include <algorithm>
#include <cassert>
#include <cstdint>
#include <cstring>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "filter_records.h"
#include "wpg_format.h"

// Copies count bytes, each XORed with mask (0 copies them as they are).
inline void copyCoded(uint8_t* to, const uint8_t* from, uint32_t count, uint8_t mask) {
    if (mask == 0) {
        std::memcpy(to, from, count);
        return;
    }
    for (uint32_t k = 0; k < count; ++k) to[k] = static_cast<uint8_t>(from[k] ^ mask);
}

// A byte sink. Each call returns ResultOk (1) to go on; any other status stops the
// encoder, which then returns that status unchanged. putPair and putBytes
// stop at the first byte whose put gives another status; a sink may override
// them to take their bytes in one step.
class OutputSink {
public:
    virtual int32_t put(uint8_t byte) = 0;
    virtual int32_t putPair(uint8_t first, uint8_t second) {
        const int32_t status = put(first);
        return status == ResultOk ? put(second) : status;
    }
    virtual int32_t putBytes(const uint8_t* bytes, uint32_t count, uint8_t mask) {
        int32_t status = ResultOk;
        for (uint32_t k = 0; k < count && status == ResultOk; ++k) status = put(static_cast<uint8_t>(bytes[k] ^ mask));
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
    // the packed row length, which is at most wpg::MaxRowBytes. invertBits
    // codes the complement of every byte.
    BasicRowEncoder(int32_t depth, int32_t width, int32_t slotStride, bool invertBits, Sink& sink)
        : packedRowBytes_(wpg::packedRowBytes(depth, width)),
          slotStride_(slotStride),
          mask_(invertBits ? 0xFF : 0x00),
          sink_(sink) {
        assert(packedRowBytes_ <= wpg::MaxRowBytes);
    }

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
            return ResultOk;
        }
        int32_t status = putPendingRepeats();
        if (status != ResultOk) return status;
        status = codeBytes(row);
        if (status != ResultOk) return status;
        previousSlot_ = currentSlot_;
        currentSlot_ = currentSlot_ == 0 ? slotStride_ : 0;
        return ResultOk;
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
            if (status != ResultOk) return status;
            repeatCount_ -= count;
        }
        return ResultOk;
    }

    // Stretches of three or more equal bytes become runs; a pair joins a
    // pending literal when both bytes fit, else it is a run of 2; everything
    // else gathers into literals of at most 127 bytes. Every row ends exactly
    // on its length, as the reader requires.
    //
    // The row's equal neighbours are marked first, 64 bytes to a word, and
    // the row is then walked from pair to pair over the marks: the bytes
    // between are literal bytes, a pair followed by a third equal byte opens a
    // run, and the pending literal is always the stretch of the row just
    // before the walk's position. Marking does not depend on the walk, so it
    // runs at the speed of the compares, and the walk finds where a run or a
    // stretch ends from a few words instead of from the bytes.
    int32_t codeBytes(const uint8_t* row) {
        const int32_t length = packedRowBytes_;
        markEqualNeighbours(row, length);
        int32_t at = 0;
        int32_t pending = 0;
        while (at < length) {
            const int32_t pair = nextMarked(at, length);
            int32_t status = addLiteralBytes(row, at, pair - at, pending);
            if (status != ResultOk) return status;
            at = pair;
            if (at == length) break;
            if (marked(at + 1)) {
                if (pending > 0) status = putPending(row, at, pending);
                if (status != ResultOk) return status;
                // A run that follows a run needs no search for a pair first.
                do {
                    const uint8_t value = coded(row[at]);
                    const int32_t maxRun = value == 0xFF ? wpg::MaxFfRun : wpg::MaxByteRun;
                    const int32_t extent = std::min(nextUnmarked(at) + 1 - at, maxRun);
                    status = putRun(value, extent);
                    if (status != ResultOk) return status;
                    at += extent;
                } while (marked(at) && marked(at + 1));
                continue;
            } else if (pending >= 1 && pending <= wpg::MaxLiteralBytes - 2) {
                status = addLiteralBytes(row, at, 2, pending);
                at += 2;
            } else {
                if (pending > 0) status = putPending(row, at, pending);
                if (status == ResultOk) status = putRun(coded(row[at]), 2);
                at += 2;
            }
            if (status != ResultOk) return status;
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
            if (status != ResultOk) return status;
        }
        pending += count;
        return ResultOk;
    }

    int32_t putLiteral(const uint8_t* bytes, int32_t count) {
        const uint32_t n = static_cast<uint32_t>(count);
        int32_t status = sink_.put(static_cast<uint8_t>(n));
        if (status == ResultOk) status = sink_.putBytes(bytes, n, mask_);
        return status;
    }

    // 0xFF runs take the FF-run code (up to 255); other values a byte run (up to 127).
    int32_t putRun(uint8_t value, int32_t length) {
        const bool ff = value == 0xFF;
        const uint8_t count = static_cast<uint8_t>(length);
        return putCode(ff ? wpg::FfRunCode : static_cast<uint8_t>(count | wpg::ByteRunFlag), ff ? count : value);
    }

    uint8_t coded(uint8_t fetched) const { return static_cast<uint8_t>(fetched ^ mask_); }

    // Whether row[i] == row[i + 1]; never for i >= length - 1.
    bool marked(int32_t i) const { return (equalNext_[i >> 6] >> (i & 63)) & 1; }

    // The first marked position from `from`, or length.
    int32_t nextMarked(int32_t from, int32_t length) const {
        int32_t word = from >> 6;
        uint64_t bits = equalNext_[word] & (~uint64_t{0} << (from & 63));
        const int32_t lastWord = length >> 6;
        while (bits == 0) {
            if (++word > lastWord) return length;
            bits = equalNext_[word];
        }
        return word * 64 + __builtin_ctzll(bits);
    }

    // The first position from `from` that is not marked: the last byte of the
    // run at `from`. There is one before length. Three words hold a byte
    // run's whole reach from anywhere in the first, so only a long 0xFF run
    // decides a branch on where it ends.
    int32_t nextUnmarked(int32_t from) const {
        const int32_t word = from >> 6;
        const uint64_t first = ~equalNext_[word] & (~uint64_t{0} << (from & 63));
        const uint64_t second = ~equalNext_[word + 1];
        const uint64_t third = ~equalNext_[word + 2];
        const int32_t inFirst = first != 0 ? __builtin_ctzll(first) : 64;
        const int32_t inSecond = second != 0 ? __builtin_ctzll(second) : 64;
        const int32_t inThird = third != 0 ? __builtin_ctzll(third) : 64;
        const int32_t offset = first != 0 ? inFirst : second != 0 ? 64 + inSecond : 128 + inThird;
        if (offset < 192) return word * 64 + offset;
        int32_t next = word + 3;
        uint64_t bits = ~equalNext_[next];
        while (bits == 0) bits = ~equalNext_[++next];
        return next * 64 + __builtin_ctzll(bits);
    }

    static uint64_t load8(const uint8_t* p) {
        uint64_t word;
        std::memcpy(&word, p, sizeof word);
        return word;
    }

    // Bytes of which no two neighbours are equal, to follow a row's last bytes.
    static constexpr uint8_t NoEqualNeighbours[66] = {
        0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
        0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
        0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
        0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};

    // Bit i of equalNext_: row[i] == row[i + 1], for i < length - 1; the bits
    // after them are clear up to MarkPadWords words past the row's last.
    void markEqualNeighbours(const uint8_t* row, int32_t length) {
        int32_t i = 0;
        int32_t word = 0;
        for (; i + 65 <= length; i += 64, ++word) equalNext_[word] = equalNeighbours64(row + i);
        if (i < length) {
            // The last bytes, followed by bytes that equal neither their
            // neighbours nor the row's last byte, so that no mark passes it.
            uint8_t tail[64 + 65];
            const int32_t rest = length - i;
            std::memcpy(tail, row + i, static_cast<size_t>(rest));
            const int32_t phase = row[length - 1] == NoEqualNeighbours[0] ? 1 : 0;
            std::memcpy(tail + rest, NoEqualNeighbours + phase, 65);
            equalNext_[word++] = equalNeighbours64(tail);
        }
        for (const int32_t end = (length >> 6) + MarkPadWords; word < end; ++word) equalNext_[word] = 0;
    }

    // Bit k: p[k] == p[k + 1], for the 64 bytes from p (reads 65).
    static uint64_t equalNeighbours64(const uint8_t* p) {
        uint64_t bits = 0;
#if defined(__SSE2__)
        for (int k = 0; k < 4; ++k) {
            const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k));
            const __m128i next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 16 * k + 1));
            const auto mask = static_cast<uint32_t>(_mm_movemask_epi8(_mm_cmpeq_epi8(bytes, next)));
            bits |= static_cast<uint64_t>(mask) << (16 * k);
        }
#elif defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        // A word's zero bytes flagged in their high bits (no carries between
        // bytes), then the eight flags gathered into one byte by a multiply.
        constexpr uint64_t low7 = 0x7F7F7F7F7F7F7F7Full;
        for (int k = 0; k < 8; ++k) {
            const uint64_t difference = load8(p + 8 * k) ^ load8(p + 8 * k + 1);
            const uint64_t zero = ~(((difference & low7) + low7) | difference | low7);
            bits |= (((zero >> 7) * 0x0102040810204080ull) >> 56) << (8 * k);
        }
#else
        for (int k = 0; k < 64; ++k) bits |= static_cast<uint64_t>(p[k] == p[k + 1]) << k;
#endif
        return bits;
    }

    const int32_t packedRowBytes_;
    const int32_t slotStride_;
    const uint8_t mask_;
    Sink& sink_;
    int32_t currentSlot_ = 0;
    int32_t previousSlot_ = -1;
    int32_t repeatCount_ = 0;
    // The marks of the row being coded, for the longest row a file can hold.
    static constexpr int32_t MarkPadWords = 4;
    uint64_t equalNext_[(wpg::MaxRowBytes >> 6) + MarkPadWords];
};

using RowEncoder = BasicRowEncoder<OutputSink>;

#endif
