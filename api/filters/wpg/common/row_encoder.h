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

#include "filter_records.h"
#include "row_scan.h"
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
    // A sink with a buffer of its own may lend the encoder room in it, to
    // write codes in place: where, and how many bytes may go there (set in
    // `bytes`) without the buffer filling up; nullptr for none. took(count)
    // then takes the first count bytes of that room, as putBytes would.
    virtual uint8_t* room(uint32_t& bytes) {
        bytes = 0;
        return nullptr;
    }
    virtual void took(uint32_t /*count*/) {}

protected:
    ~OutputSink() = default;
};

// The encoder is written once for any sink with put(byte), putPair(first,
// second) and putBytes(bytes, count, mask), each -> status, and room(bytes)
// and took(count) as OutputSink has them. The save instantiates it with its
// own final output buffer, which lends room to write the codes in place;
// RowEncoder works through any OutputSink.
template <typename Sink>
class BasicRowEncoder {
public:
    // slotStride is the offset of the second row slot; it must be at least
    // the packed row length, which is at most wpg::MaxRowBytes. invertBits
    // codes the complement of every byte. scan must be available
    // (rowScanAvailable); every kit writes the same codes.
    BasicRowEncoder(int32_t depth, int32_t width, int32_t slotStride, bool invertBits, Sink& sink,
                    RowScan scan = fastestRowScan())
        : packedRowBytes_(wpg::packedRowBytes(depth, width)),
          slotStride_(slotStride),
          mask_(invertBits ? 0xFF : 0x00),
          sink_(sink),
          codeBytes_(codeBytesWith(scan)) {
        assert(packedRowBytes_ <= wpg::MaxRowBytes);
        assert(rowScanAvailable(scan));
    }

    // Offset in the row buffer of the slot that receives the next row.
    int32_t nextSlot() const { return currentSlot_; }
    int32_t packedRowBytes() const { return packedRowBytes_; }

    // Codes the row just fetched into the slot at nextSlot().
    int32_t codeRow(const uint8_t* rowBuffer) {
        const uint8_t* row = rowBuffer + currentSlot_;
        // Repeats compare the rows as fetched; complementing keeps equal rows equal.
        if (previousSlot_ != -1 && sameBytes(row, rowBuffer + previousSlot_, packedRowBytes_)) {
            ++repeatCount_;
            return ResultOk;
        }
        int32_t status = putPendingRepeats();
        if (status != ResultOk) return status;
        status = (this->*codeBytes_)(row);
        if (status != ResultOk) return status;
        previousSlot_ = currentSlot_;
        currentSlot_ = currentSlot_ == 0 ? slotStride_ : 0;
        return ResultOk;
    }

    // Writes the repeats still pending after the last row.
    int32_t finishRows() { return putPendingRepeats(); }

private:
    // One repeat code per started 255 rows; a count of 0 is never written.
    int32_t putPendingRepeats() {
        while (repeatCount_ > 0) {
            const int32_t count = std::min(repeatCount_, wpg::MaxRepeatCount);
            const int32_t status = sink_.putPair(wpg::RepeatRowCode, static_cast<uint8_t>(count));
            if (status != ResultOk) return status;
            repeatCount_ -= count;
        }
        return ResultOk;
    }

    // The codes of one row as they are written: the row's bytes before `pos`
    // are coded or pending, the pending literal being the `pending` bytes
    // just before `pos`. Everything lives here, in locals of codeBytes, so
    // that the bytes written through `out` are not taken to change it.
    template <typename Scan>
    struct Codes {
        const uint8_t* row;
        int32_t length;
        uint8_t mask;
        uint8_t* start = nullptr;  // where the codes not yet handed on begin
        uint8_t* out = nullptr;    // where the next code goes
        uint8_t* limit = nullptr;  // beyond it they are handed on before a chunk
        int32_t pos = 0;
        int32_t pending = 0;

        // Bytes row[s] to row[e] (e > s) are equal, and row[e + 1] differs.
        // A stretch straight after a run, with no literal between, is runs
        // at once (a pair too, since no literal is pending).
        void stretch(int32_t s, int32_t e) {
            const int32_t bytes = e - s + 1;
            if (((s - pos) | pending) == 0 && putShortRuns(row[s] ^ mask, bytes)) {
                pos = e + 1;
                return;
            }
            if (((s - pos) | pending) != 0) {
                literalsUpTo(s);
                if (bytes == 2 && static_cast<uint32_t>(pending - 1) < wpg::MaxLiteralBytes - 2) {
                    pending += 2;
                    pos += 2;
                    return;
                }
                flushPending();
            }
            putRuns(static_cast<uint8_t>(row[s] ^ mask), bytes);
            pos = e + 1;
        }

        // The bytes up to `end` join the pending literal, which is written
        // each time it holds 127.
        void literalsUpTo(int32_t end) {
            int32_t start = pos - pending;
            int32_t count = end - start;
            for (; count >= wpg::MaxLiteralBytes; start += wpg::MaxLiteralBytes, count -= wpg::MaxLiteralBytes) {
                putLiteral(start, wpg::MaxLiteralBytes);
            }
            pending = count;
            pos = end;
        }

        void flushPending() {
            if (pending > 0) putLiteral(pos - pending, pending);
            pending = 0;
        }

        // A stretch of bytes equal to value: runs of the most a code takes,
        // the last of what remains; a remainder of one byte opens a literal.
        // The last two codes are written whether they are needed or not, and
        // `out` moves past those that are, so that where the stretch is cut
        // decides no branch.
        void putRuns(uint8_t value, int32_t bytes) {
            const Run run(value);
            for (; bytes > 2 * run.most; bytes -= run.most) out = run.put(out, run.most);
            const int32_t rest = excess(bytes, run.most);
            const int32_t first = bytes - rest;
            run.put(run.put(out, first), rest);
            out += 2 + 2 * static_cast<int32_t>(rest >= 2);
            pending = static_cast<int32_t>(rest == 1);
        }

        // The common stretch of a row of runs: a value other than 0xFF, in
        // one or two codes, with no loop and no pattern chosen; false, with
        // nothing written, for any other.
        bool putShortRuns(uint8_t value, int32_t bytes) {
            if (value == 0xFF || bytes > 2 * wpg::MaxByteRun) return false;
            const uint32_t pattern = wpg::ByteRunFlag | static_cast<uint32_t>(value) << 8;
            const int32_t rest = excess(bytes, wpg::MaxByteRun);
            wpg::writeLe16(out, pattern + static_cast<uint32_t>(bytes - rest));
            wpg::writeLe16(out + 2, pattern + static_cast<uint32_t>(rest));
            out += 2 + 2 * static_cast<int32_t>(rest >= 2);
            pending = static_cast<int32_t>(rest == 1);
            return true;
        }

        // How far bytes passes most, or 0: by arithmetic, since a compiler
        // may make a branch of a comparison, and where a stretch is cut is
        // anyone's guess.
        static int32_t excess(int32_t bytes, int32_t most) {
            const int32_t over = bytes - most;
            return over & ~(over >> 31);
        }

        // 80 n for 0xFF (up to 255 bytes); (n | 80) v for any other value (up
        // to 127): the code's two bytes, first byte low, as a fixed pattern
        // plus the count moved into the byte that holds it.
        struct Run {
            explicit Run(uint8_t value)
                : most(value == 0xFF ? wpg::MaxFfRun : wpg::MaxByteRun),
                  pattern(value == 0xFF ? wpg::FfRunCode : static_cast<uint32_t>(wpg::ByteRunFlag | value << 8)),
                  countShift(value == 0xFF ? 8 : 0) {}
            uint8_t* put(uint8_t* to, int32_t bytes) const {
                wpg::writeLe16(to, pattern + (static_cast<uint32_t>(bytes) << countShift));
                return to + 2;
            }
            int32_t most;
            uint32_t pattern;
            uint32_t countShift;
        };

        void putLiteral(int32_t start, int32_t count) {
            out[0] = static_cast<uint8_t>(count);
            if (start + rowscan::LiteralCopyBytes <= length) {
                Scan::copyCodedBlocks(out + 1, row + start, mask);
            } else {
                copyCoded(out + 1, row + start, static_cast<uint32_t>(count), mask);
            }
            out += 1 + count;
        }
    };

    // Stretches of three or more equal bytes become runs; a pair joins a
    // pending literal when both bytes fit, else it is a run of 2; everything
    // else gathers into literals of at most 127 bytes. Every row ends exactly
    // on its length, as the reader requires.
    //
    // The row is taken ChunkBytes at a time. The chunk's equal neighbours are
    // marked 64 bytes to a word, and every place where the marks change (the
    // first and the last byte of each stretch of equal bytes) is listed, each
    // word's at once by bit scans: nothing there waits on a code. The codes are
    // then written from the list, a stretch at a time, in place in the sink's
    // buffer where it lends room, else into the staging area, and handed on
    // when that fills and at the end of the row.
    template <typename Scan>
    int32_t codeBytes(const uint8_t* row) {
        const int32_t length = packedRowBytes_;
        if (length > 64 && length <= ChunkBytes) return codeOneChunk<Scan>(row);
        Codes<Scan> codes{row, length, mask_};
        target(codes);
        uint32_t open = 0;     // 1 when the list's first place starts a stretch not yet ended
        uint64_t carried = 0;  // the last mark of the chunk before
        for (int32_t chunk = 0; chunk < length; chunk += ChunkBytes) {
            if (codes.out > codes.limit) {
                const int32_t status = handOn(codes);
                if (status != ResultOk) return status;
                target(codes);
            }
            const int32_t chunkEnd = std::min(chunk + ChunkBytes, length);
            uint32_t listed = open;
            int32_t at = chunk;
            for (const int32_t wholeEnd = std::min(chunkEnd, length - 64); at < wholeEnd; at += 64) {
                listed = listChanges<Scan>(Scan::equalNeighbours64(row + at), carried, at, listed);
            }
            for (; at < chunkEnd; at += 64) {
                listed = listChanges<Scan>(lastMarks<Scan>(row, at, length), carried, at, listed);
            }
            uint32_t k = 0;
            for (; k + 1 < listed; k += 2) {
                codes.stretch(static_cast<int32_t>(places_[k]), static_cast<int32_t>(places_[k + 1]));
            }
            open = listed - k;
            places_[0] = places_[k];
            codes.literalsUpTo(open != 0 ? static_cast<int32_t>(places_[0]) : chunkEnd);
        }
        codes.flushPending();
        return handOn(codes);
    }

    // A row of one chunk, and more than one word: the same codes with no
    // chunk to keep between, so that the loops' values stay in registers.
    template <typename Scan>
    int32_t codeOneChunk(const uint8_t* row) {
        const int32_t length = packedRowBytes_;
        Codes<Scan> codes{row, length, mask_};
        target(codes);
        uint64_t carried = 0;
        uint32_t listed = 0;
        int32_t at = 0;
        for (; at < length - 64; at += 64) {
            listed = listChanges<Scan>(Scan::equalNeighbours64(row + at), carried, at, listed);
        }
        listed = listChanges<Scan>(lastMarks<Scan>(row, at, length), carried, at, listed);
        // The row's last mark is clear, so its places pair up: no stretch is open.
        for (uint32_t k = 0; k < listed; k += 2) {
            codes.stretch(static_cast<int32_t>(places_[k]), static_cast<int32_t>(places_[k + 1]));
        }
        codes.literalsUpTo(length);
        codes.flushPending();
        return handOn(codes);
    }

    // Lists the places where the marks of the word at `at` change, carried
    // being the last mark of the word before; returns how many are listed.
    template <typename Scan>
    uint32_t listChanges(uint64_t marks, uint64_t& carried, int32_t at, uint32_t listed) {
        const uint64_t changes = marks ^ ((marks << 1) | carried);
        carried = marks >> 63;
        return listBits<Scan>(changes, static_cast<uint32_t>(at), listed);
    }

    // Where the next codes go: the room the sink lends, where it has enough
    // for the codes of a chunk, else the staging area.
    template <typename Codes>
    void target(Codes& codes) {
        uint32_t room = 0;
        uint8_t* lent = sink_.room(room);
        if (lent != nullptr && room >= MostChunkCodes) {
            codes.start = codes.out = lent;
            codes.limit = lent + (room - MostChunkCodes);
        } else {
            codes.start = codes.out = staged_;
            codes.limit = staged_ + StagingBytes;
        }
    }

    template <typename Codes>
    int32_t handOn(const Codes& codes) {
        const uint32_t count = static_cast<uint32_t>(codes.out - codes.start);
        if (codes.start != staged_) {
            sink_.took(count);
            return ResultOk;
        }
        return count > 0 ? sink_.putBytes(staged_, count, 0) : ResultOk;
    }

    // Appends the places of the set bits of `bits`, from `base`, to the list
    // of places after its first `listed`; returns how many it now holds. The
    // first ListedAtOnce are written whether there are so many or not, so
    // that only a word with more decides a branch. Where the processor counts
    // bits in one step, the count moves the list on at once, and no place
    // written waits for the one before it.
    static constexpr int32_t ListedAtOnce = 2;

    template <typename Scan>
    uint32_t listBits(uint64_t bits, uint32_t base, uint32_t listed) {
        uint32_t* at = places_ + listed;
        if constexpr (Scan::CountsBits) {
            const auto count = static_cast<uint32_t>(__builtin_popcountll(bits));
            at[0] = base + Scan::lowestBit(bits);
            bits &= bits - 1;
            at[1] = base + Scan::lowestBit(bits);
            if (count > ListedAtOnce) {
                bits &= bits - 1;
                for (uint32_t k = ListedAtOnce; bits != 0; bits &= bits - 1) at[k++] = base + Scan::lowestBit(bits);
            }
            return listed + count;
        }
#pragma GCC unroll 2
        for (int32_t k = 0; k < ListedAtOnce; ++k) {
            at[k] = base + Scan::lowestBit(bits);
            listed += static_cast<uint32_t>(bits != 0);
            bits &= bits - 1;
        }
        for (; bits != 0; bits &= bits - 1) places_[listed++] = base + Scan::lowestBit(bits);
        return listed;
    }

    // Most rows that differ from the last one differ in their first or last
    // byte: those are told apart before the call of a comparison.
    static bool sameBytes(const uint8_t* a, const uint8_t* b, int32_t length) {
        if (length > 0 && (a[0] != b[0] || a[length - 1] != b[length - 1])) return false;
        return std::memcmp(a, b, static_cast<size_t>(length)) == 0;
    }

    // Bytes of which no two neighbours are equal, to follow a row's last bytes.
    static constexpr uint8_t NoEqualNeighbours[66] = {
        0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
        0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF,
        0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00,
        0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF, 0x00, 0xFF};

    // Bit k: row[at + k] == row[at + k + 1], for at + k < length - 1; clear
    // for the places after. For the last 64 bytes of a row or fewer.
    template <typename Scan>
    static uint64_t lastMarks(const uint8_t* row, int32_t at, int32_t length) {
        // The marks of the row's last 65 bytes, moved to start at `at` (by 1
        // to 64 places, in two steps, since a shift by 64 is none).
        if (length >= 65) return (Scan::equalNeighbours64(row + length - 65) >> 1) >> (at + 64 - length);
        // The last bytes, followed by bytes that equal neither their
        // neighbours nor the row's last byte, so that no mark passes it.
        uint8_t tail[64 + 65];
        const int32_t rest = length - at;
        std::memcpy(tail, row + at, static_cast<size_t>(rest));
        const int32_t phase = row[length - 1] == NoEqualNeighbours[0] ? 1 : 0;
        std::memcpy(tail + rest, NoEqualNeighbours + phase, 65);
        return Scan::equalNeighbours64(tail);
    }

    // codeBytes for each kit, the AVX2 one compiled for AVX2 as a whole.
    using CodeBytes = int32_t (BasicRowEncoder::*)(const uint8_t*);
#if WPG_ROW_SCAN_AVX2
    WPG_AVX2_TARGET __attribute__((flatten)) int32_t codeBytesAvx2(const uint8_t* row) {
        return codeBytes<rowscan::Avx2>(row);
    }
#endif
    static CodeBytes codeBytesWith(RowScan scan) {
        switch (scan) {
#if WPG_ROW_SCAN_AVX2
            case RowScan::Avx2: return &BasicRowEncoder::codeBytesAvx2;
#endif
#if defined(__SSE2__)
            case RowScan::Sse2: return &BasicRowEncoder::codeBytes<rowscan::Sse2>;
#endif
            default: return &BasicRowEncoder::codeBytes<rowscan::Portable>;
        }
    }

    const int32_t packedRowBytes_;
    const int32_t slotStride_;
    const uint8_t mask_;
    Sink& sink_;
    const CodeBytes codeBytes_;
    int32_t currentSlot_ = 0;
    int32_t previousSlot_ = -1;
    int32_t repeatCount_ = 0;

    // A chunk of the row, and the places where its marks change: at most one
    // a byte, one carried from the chunk before, and those that listBits may
    // write past the last.
    static constexpr int32_t ChunkBytes = 2048;
    uint32_t places_[ChunkBytes + 1 + ListedAtOnce];
    // The codes of a row wait here when the sink lends no room; they go to
    // the sink once more than StagingBytes wait before a chunk, and at the
    // end of the row. One chunk adds at most two bytes for each of its bytes,
    // the literal pending before it, the runs of the longest stretch that ends
    // in it, and a literal's excess copy.
    static constexpr int32_t StagingBytes = 4096;
    static constexpr int32_t MostChunkCodes = 2 * ChunkBytes + (1 + wpg::MaxLiteralBytes) +
                                              2 * (wpg::MaxRowBytes / wpg::MaxByteRun + 2) + rowscan::LiteralCopyBytes;
    uint8_t staged_[StagingBytes + MostChunkCodes];
};

using RowEncoder = BasicRowEncoder<OutputSink>;

#endif
