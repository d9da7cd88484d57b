// SPDX-License-Identifier: MIT
// fltLoad: decodes a file's bitmap row by row into the host's bitmap.
//
// The coded rows are one stream of row codes for the whole image; nothing in
// the stream marks a row's end, so the decoder counts each row up to its
// packed length. Bytes come from the file in blocks of the host's
// readBufferSize, through one reused read buffer, into one reused row buffer.
#include <algorithm>
#include <cstring>

#include "filter_records.h"
#include "kernel_services.h"
#include "qmclasses_.h"
#include "wpg_format.h"
#include "wpg_scan.h"

namespace {

bool isLoadableBitmapDepth(int32_t depth) {
    switch (depth) {
        case 1: case 4: case 8: case 16: case 24: case 32: return true;
        default: return false;
    }
}

// The coded rows as a stream of bytes taken from the read buffer. The buffer
// is refilled the moment its last byte is taken. Each fill remembers how much
// it delivered, so that the end of the file is an error rather than a replay
// of stale buffer bytes.
//
// Most codes lie wholly inside the buffer, short of its last byte: those can
// be taken in place, through a pointer, with no check per byte and no refill
// (position, fastEnd, moveTo). Codes near the buffer's end are taken a byte
// at a time.
class CodeStream {
public:
    // The bytes from a code byte on that a code taken in place may read: the
    // code byte and a literal of up to 127 bytes (a short one is read a whole
    // block at a time), and one more, so that the buffer's last byte, whose
    // taking refills it, is never among them.
    static constexpr uint32_t FastReach = 1 + 127 + 1;

    CodeStream(KernelFile file, uint8_t* buffer, uint32_t size)
        : file_(file), buffer_(buffer), size_(size) {}

    void fill() {
        int32_t delivered = KernelReadFile(file_, buffer_, size_);
        filled_ = delivered > 0 ? std::min(static_cast<uint32_t>(delivered), size_) : 0;
        readPos_ = 0;
        fastEnd_ = buffer_ + (filled_ >= FastReach ? filled_ - FastReach + 1 : 0);
    }

    bool take(uint8_t& byte) {
        if (readPos_ >= filled_) return false;
        byte = buffer_[readPos_++];
        if (readPos_ == size_) fill();
        return true;
    }

    // Takes count bytes and hands each piece of them that the buffer holds
    // at once to sink(bytes, count).
    template <typename Sink>
    bool takeMany(uint32_t count, Sink&& sink) {
        while (count > 0) {
            uint32_t available = filled_ - readPos_;
            if (available == 0) return false;
            uint32_t piece = std::min(count, available);
            sink(buffer_ + readPos_, piece);
            readPos_ += piece;
            count -= piece;
            if (readPos_ == size_) fill();
        }
        return true;
    }

    // The next byte to take, and the end of the stretch in which a code may
    // begin and be taken in place: FastReach bytes from a code byte before
    // fastEnd() are filled, and none of them is the buffer's last.
    const uint8_t* position() const { return buffer_ + readPos_; }
    const uint8_t* fastEnd() const { return fastEnd_; }
    // Takes the bytes up to `next`, a position reached by codes taken in place.
    void moveTo(const uint8_t* next) { readPos_ = static_cast<uint32_t>(next - buffer_); }

private:
    KernelFile file_;
    uint8_t* buffer_;
    uint32_t size_;
    uint32_t filled_ = 0;
    uint32_t readPos_ = 0;
    const uint8_t* fastEnd_ = nullptr;
};

// A code's bytes go to the row in 16-byte blocks: a fixed number of stores,
// placed by the code's length, costs less than the mispredicted branches of a
// loop over it. Every block lies within the code's own bytes, but the first:
// it keeps the bytes after a code shorter than a block as they were. So a
// code stores exactly its bytes, as a repeat code that ends the row after it
// requires.
typedef uint8_t Block __attribute__((vector_size(16)));
constexpr uint32_t BlockBytes = sizeof(Block);
constexpr uint32_t BlocksPerCode = 8;
constexpr uint32_t MaxBlockedBytes = BlocksPerCode * BlockBytes;

// Blocks pass only between the functions of this file, all built alike, so
// that a target without vector registers passes them differently (GCC's
// note on it) concerns no other code.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wpsabi"
#endif

Block loadBlock(const uint8_t* from) {
    Block block;
    std::memcpy(&block, from, sizeof block);
    return block;
}
void storeBlock(uint8_t* to, Block block) { std::memcpy(to, &block, sizeof block); }

// Where the blocks of a code of each length go: block k at 16 k, but none
// past the code's end nor before its start. Looked up rather than computed,
// so that the places never become branches.
struct BlockPlaces {
    uint8_t at[MaxBlockedBytes + 1][BlocksPerCode];
};
constexpr BlockPlaces placeBlocks() {
    BlockPlaces places{};
    for (int32_t length = 0; length <= static_cast<int32_t>(MaxBlockedBytes); ++length) {
        const int32_t last = length - static_cast<int32_t>(BlockBytes);
        for (int32_t k = 0; k < static_cast<int32_t>(BlocksPerCode); ++k) {
            const int32_t at = std::min(k * static_cast<int32_t>(BlockBytes), last);
            places.at[length][k] = static_cast<uint8_t>(std::max(at, 0));
        }
    }
    return places;
}
constexpr BlockPlaces CodeBlockPlaces = placeBlocks();

// From offset 16 - n: n bytes of 0xFF, then zeros.
constexpr uint8_t FirstBytesMask[2 * BlockBytes] = {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF,
                                                    0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF};

// Stores length bytes (0 to MaxBlockedBytes) from the blocks source(at); the
// buffer must hold BlockBytes bytes from `to` whatever the length.
template <typename Source>
void storeExactly(uint8_t* to, uint32_t length, Source&& source) {
    const Block before = loadBlock(to);
    const uint8_t* const blockAt = CodeBlockPlaces.at[length];
#pragma GCC unroll 8
    for (uint32_t k = 1; k < BlocksPerCode; ++k) storeBlock(to + blockAt[k], source(blockAt[k]));
    const Block keep = loadBlock(FirstBytesMask + BlockBytes - std::min(length, BlockBytes));
    storeBlock(to, before ^ ((source(0) ^ before) & keep));
}

// A code of BlocksPerCode - 1 blocks or more (the long literals of noisy
// rows): blocks at fixed places, and one that ends with the code.
constexpr uint32_t LongCodeBytes = (BlocksPerCode - 1) * BlockBytes;

void storeLongExactly(uint8_t* to, const uint8_t* from, uint32_t length) {
#pragma GCC unroll 8
    for (uint32_t at = 0; at < LongCodeBytes; at += BlockBytes) storeBlock(to + at, loadBlock(from + at));
    storeBlock(to + length - BlockBytes, loadBlock(from + length - BlockBytes));
}

// Decodes rows into the row buffer. The buffer is never cleared between rows:
// a repeated row is the buffer exactly as the previous row (and the host's
// callback) left it, and a repeat code that ends a row after other codes
// leaves the bytes after rowOffset as the previous row left them. So every
// code stores exactly its own bytes and not one more.
class RowDecoder {
public:
    RowDecoder(CodeStream& stream, uint8_t* rowBuffer, uint32_t rowCapacity, int32_t fileRowBytes)
        : stream_(stream),
          row_(rowBuffer),
          capacity_(rowCapacity),
          rowBytes_(static_cast<uint32_t>(fileRowBytes)) {}

    // ResultOk when the row is complete, ResultRowOverrun when a code carries
    // a row other than the last past its length, ResultBadFormat when the
    // file ends first.
    int32_t decodeRow(bool isLastRow) {
        if (rowBytes_ == 0) return ResultOk;
        if (pendingRepeats_ > 0) {
            --pendingRepeats_;
            return ResultOk;
        }
        uint32_t offset = 0;
        for (;;) {
            const uint8_t* at = stream_.position();
            for (const uint8_t* const fastEnd = stream_.fastEnd(); at < fastEnd;) {
                const uint8_t code = at[0];
                uint32_t length;
                if (code >= wpg::ByteRunFlag) {
                    length = runLength(code, at[1]);
                    storeRun(offset, runValue(code, at[1]), length);
                    at += 2;
                } else if (code != wpg::RepeatRowCode) {
                    length = code;
                    storeLiteral(offset, at + 1, length);
                    at += 1 + length;
                } else {
                    startRepeats(at[1]);
                    stream_.moveTo(at + 2);
                    return ResultOk;
                }
                offset += length;
                if (offset >= rowBytes_) {
                    stream_.moveTo(at);
                    return rowEnd(offset, isLastRow);
                }
            }
            stream_.moveTo(at);
            // A code at the buffer's end, a byte at a time.
            uint8_t code, operand;
            if (!stream_.take(code)) return ResultBadFormat;
            if (code == wpg::RepeatRowCode) {
                if (!stream_.take(operand)) return ResultBadFormat;
                startRepeats(operand);
                return ResultOk;
            }
            if (code < wpg::ByteRunFlag) {
                const bool taken = stream_.takeMany(code, [&](const uint8_t* bytes, uint32_t count) {
                    copyClipped(offset, bytes, count);
                    offset += count;
                });
                if (!taken) return ResultBadFormat;
            } else {
                if (!stream_.take(operand)) return ResultBadFormat;
                const uint32_t length = runLength(code, operand);
                fillClipped(offset, runValue(code, operand), length);
                offset += length;
            }
            if (offset >= rowBytes_) return rowEnd(offset, isLastRow);
        }
    }

private:
    // 80 n: n bytes of 0xFF; 81..FF v: (code & 0x7F) bytes of v.
    static uint32_t runLength(uint8_t code, uint8_t operand) {
        return code == wpg::FfRunCode ? operand : code & 0x7Fu;
    }
    static uint8_t runValue(uint8_t code, uint8_t operand) {
        return code == wpg::FfRunCode ? uint8_t{0xFF} : operand;
    }

    void startRepeats(uint8_t count) { pendingRepeats_ = count > 0 ? count - 1 : 0; }

    int32_t rowEnd(uint32_t offset, bool isLastRow) const {
        return offset == rowBytes_ || isLastRow ? ResultOk : ResultRowOverrun;
    }

    // Bytes at the row buffer's capacity or beyond are counted and not stored.
    void storeRun(uint32_t offset, uint8_t value, uint32_t length) {
        if (length <= MaxBlockedBytes && offset + length <= capacity_) {
            Block pattern;
            std::memset(&pattern, value, sizeof pattern);
            storeExactly(row_ + offset, length, [pattern](uint32_t) { return pattern; });
        } else {
            fillClipped(offset, value, length);
        }
    }

    // A literal's bytes, and BlockBytes bytes from its first, are in the read buffer.
    void storeLiteral(uint32_t offset, const uint8_t* bytes, uint32_t length) {
        if (offset + length > capacity_) {
            copyClipped(offset, bytes, length);
        } else if (length >= LongCodeBytes) {
            storeLongExactly(row_ + offset, bytes, length);
        } else {
            storeExactly(row_ + offset, length, [bytes](uint32_t at) { return loadBlock(bytes + at); });
        }
    }

    void copyClipped(uint32_t offset, const uint8_t* bytes, uint32_t count) {
        if (offset < capacity_) std::memcpy(row_ + offset, bytes, std::min(count, capacity_ - offset));
    }
    void fillClipped(uint32_t offset, uint8_t value, uint32_t count) {
        if (offset < capacity_) std::memset(row_ + offset, value, std::min(count, capacity_ - offset));
    }

    CodeStream& stream_;
    uint8_t* row_;
    uint32_t capacity_;
    uint32_t rowBytes_;
    int32_t pendingRepeats_ = 0;
};

// The file's colours as the kernel takes them: blue, green, red, 0.
void buildPaletteTable(const WpgImageHeader& header, uint8_t (&table)[256][4]) {
    for (int32_t i = 0; i < header.colorCount; ++i) {
        table[i][0] = header.colorTable[i][2];
        table[i][1] = header.colorTable[i][1];
        table[i][2] = header.colorTable[i][0];
    }
}

void describeBitmap(BitmapDescriptor& bitmap, const WpgImageHeader& header,
                    const uint8_t (&palette)[256][4]) {
    bitmap.colorCount = header.colorCount;
    if (header.colorCount > 0) {
        KernelSetBitmapPalette(&bitmap, &palette[0][0], header.colorCount);
    }
    bitmap.rowOrder = RowOrderTopFirst;
    bitmap.word34 = 0;
    bitmap.xResolution = header.xResolution;
    bitmap.yResolution = header.yResolution;
}

int32_t rowFlags(int32_t rowIndex, int32_t bitmapHeight) {
    int32_t flags = RowFlagsBase;
    if (rowIndex == 0) flags |= RowFlagFirstRow;
    if (int64_t{rowIndex} == int64_t{bitmapHeight} - 1) flags |= RowFlagLastRow;
    return flags;
}

}  // namespace

extern "C" int32_t fltLoad(FilterLoadRequest* request) {
    uint8_t palette[256][4] = {};
    BitmapDescriptor& bitmap = *request->bitmap;
    if (!isLoadableBitmapDepth(bitmap.depth)) return ResultBadBitsPerPixel;

    KernelFile opened = KernelOpenFile(request->path, KernelOpenReadOnly, KernelPermissionRead);
    if (opened == NoKernelFile) return ResultOpenFailed;
    FileGuard file(0, opened);

    WpgImageHeader header;
    // Entries that no colour map of the file names are black.
    std::memset(header.colorTable, 0, sizeof header.colorTable);
    if (ScanWpgImageHeader(file.file(), header, true) != ResultOk) return ResultBadFormat;
    if (!wpg::isFileDepth(header.depth)) return ResultBadFormat;
    const int32_t fileRowBytes = wpg::packedRowBytes(header.depth, header.width);

    buildPaletteTable(header, palette);
    describeBitmap(bitmap, header, palette);

    // Four bytes for each pixel of the wider of bitmap and file, and 16 more.
    const uint64_t rowCapacity = uint64_t(std::max(bitmap.width, header.width)) * 4 + 16;
    if (rowCapacity > UINT32_MAX) return ResultNoMemory;
    BufferGuard readBuffer(request->readBufferSize);
    BufferGuard rowBuffer(static_cast<uint32_t>(rowCapacity));
    if (readBuffer.empty() || rowBuffer.empty()) return ResultNoMemory;

    CodeStream stream(file.file(), readBuffer.bytes(), request->readBufferSize);
    stream.fill();
    RowDecoder decoder(stream, rowBuffer.bytes(), static_cast<uint32_t>(rowCapacity), fileRowBytes);
    for (int32_t rowIndex = 0; rowIndex < header.height; ++rowIndex) {
        int32_t decoded = decoder.decodeRow(rowIndex == header.height - 1);
        if (decoded != ResultOk) return decoded;
        int32_t status = request->rowCallback(request->callbackContext, request->bitmap,
                                              rowBuffer.bytes(), rowFlags(rowIndex, bitmap.height),
                                              rowIndex, 1, request->userValue);
        if (status != ResultOk) return status;
    }
    return ResultOk;
}
