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

// The coded rows as a stream of bytes taken one at a time from the read
// buffer. The buffer is refilled the moment its last byte is taken. Each fill
// remembers how much it delivered, so that the end of the file is an error
// rather than a replay of stale buffer bytes.
class CodeStream {
public:
    CodeStream(KernelFile file, uint8_t* buffer, uint32_t size)
        : file_(file), buffer_(buffer), size_(size) {}

    void fill() {
        int32_t delivered = KernelReadFile(file_, buffer_, size_);
        filled_ = delivered > 0 ? std::min(static_cast<uint32_t>(delivered), size_) : 0;
        readPos_ = 0;
        ++fills_;
    }
    uint32_t fills() const { return fills_; }

    bool take(uint8_t& byte) {
        if (readPos_ >= filled_) return false;
        byte = buffer_[readPos_++];
        if (readPos_ == size_) fill();
        return true;
    }

    // The bytes from the next one to take to the end of the last fill.
    const uint8_t* ahead() const { return buffer_ + readPos_; }
    uint32_t filledAhead() const { return filled_ - readPos_; }

    // Takes count bytes and hands them on in pieces as large as the buffer
    // allows, each with how many bytes of the buffer lie from its start on
    // (the piece and stale bytes after it, all safe to read) and how many
    // filled bytes follow it.
    template <typename Sink>
    bool takeMany(uint32_t count, Sink&& sink) {
        while (count > 0) {
            uint32_t available = filled_ - readPos_;
            if (available == 0) return false;
            uint32_t piece = std::min(count, available);
            sink(buffer_ + readPos_, piece, size_ - readPos_, available - piece);
            readPos_ += piece;
            count -= piece;
            if (readPos_ == size_) fill();
        }
        return true;
    }

private:
    KernelFile file_;
    uint8_t* buffer_;
    uint32_t size_;
    uint32_t filled_ = 0;
    uint32_t readPos_ = 0;
    uint32_t fills_ = 0;
};

// Decodes rows into the row buffer. The buffer is never cleared between rows:
// a repeated row is the buffer exactly as the previous row (and the host's
// callback) left it, and a repeat code that ends a row after other codes
// leaves the bytes after rowOffset as the previous row left them.
class RowDecoder {
public:
    RowDecoder(CodeStream& stream, uint8_t* rowBuffer, uint32_t rowCapacity, int32_t fileRowBytes)
        : stream_(stream),
          row_(rowBuffer),
          capacity_(rowCapacity),
          fileRowBytes_(fileRowBytes),
          roomInRow_(std::min(rowCapacity, static_cast<uint32_t>(fileRowBytes))) {}

    // ResultOk when the row is complete, ResultRowOverrun when a code carries
    // a row other than the last past its length, ResultBadFormat when the
    // file ends first.
    int32_t decodeRow(bool isLastRow) {
        rowOffset_ = 0;
        noRepeatBefore_ = 0;
        scanFinal_ = false;
        scanFill_ = stream_.fills() - 1;  // no walk in this row yet
        if (fileRowBytes_ == 0) return ResultOk;
        if (pendingRepeats_ > 0) {
            --pendingRepeats_;
            return ResultOk;
        }
        for (;;) {
            uint8_t code, operand;
            if (!stream_.take(code)) return ResultBadFormat;
            if (code == wpg::RepeatRowCode) {
                if (!stream_.take(operand)) return ResultBadFormat;
                pendingRepeats_ = operand > 0 ? operand - 1 : 0;
                return ResultOk;
            }
            if (code < wpg::ByteRunFlag) {
                bool taken = stream_.takeMany(code, [this](const uint8_t* bytes, uint32_t count,
                                                           uint32_t readable, uint32_t filledAfter) {
                    store<false>(bytes, count, readable, bytes + count, filledAfter);
                });
                if (!taken) return ResultBadFormat;
            } else {
                if (!stream_.take(operand)) return ResultBadFormat;
                // 80 n: n bytes of 0xFF; 81..FF v: (code & 0x7F) bytes of v.
                const bool ffRun = code == wpg::FfRunCode;
                const uint8_t value = ffRun ? uint8_t{0xFF} : operand;
                const uint64_t pattern[2] = {0x0101010101010101ull * value, 0x0101010101010101ull * value};
                store<true>(reinterpret_cast<const uint8_t*>(pattern), codeLength(code, operand), Wide,
                            stream_.ahead(), stream_.filledAhead());
            }
            if (rowOffset_ < fileRowBytes_) continue;
            if (rowOffset_ == fileRowBytes_ || isLastRow) return ResultOk;
            return ResultRowOverrun;
        }
    }

private:
    // A run or literal with Wide bytes of the row ahead of it is stored as
    // that many bytes, whatever its length: fixed stores cost less than the
    // mispredicted branches of a loop over a run's length, and the codes
    // after it overwrite the excess. A repeat code may end the row after any
    // code, though, and must find the previous row's bytes after rowOffset,
    // so a wide store is made only where the row's codes, walked once in the
    // read buffer, hold no repeat code before the store's end. Elsewhere
    // codes are stored byte-exact. A run's source is one 16-byte pattern, a
    // literal's the bytes themselves.
    static constexpr uint32_t Move = 16;
    static constexpr uint32_t Wide = 128;

    template <bool RunPattern>
    void store(const uint8_t* from, uint32_t count, uint32_t readable, const uint8_t* next,
               uint32_t nextFilled) {
        const uint32_t offset = static_cast<uint32_t>(rowOffset_);
        rowOffset_ += static_cast<int32_t>(count);
        uint8_t* to = row_ + offset;
        if (count <= Wide && offset + Wide <= roomInRow_ && readable >= Wide) {
            if (offset + Wide > noRepeatBefore_) scanRow(offset + count, next, nextFilled);
            if (offset + Wide <= noRepeatBefore_) {
                for (uint32_t k = 0; k < Wide; k += Move) std::memcpy(to + k, source<RunPattern>(from, k), Move);
                return;
            }
        }
        if (offset < capacity_) storeExactly<RunPattern>(to, from, std::min(count, capacity_ - offset));
    }

    // Walks the codes of the rest of the row that are in the read buffer, to
    // find where the first repeat code among them begins. Once per row, and
    // again after a refill when the buffer ended first.
    void scanRow(uint32_t offset, const uint8_t* next, uint32_t filled) {
        if (scanFinal_ || scanFill_ == stream_.fills()) return;
        scanFill_ = stream_.fills();
        uint32_t at = 0;
        while (offset < static_cast<uint32_t>(fileRowBytes_)) {
            if (at + 2 > filled) {
                noRepeatBefore_ = offset;
                return;
            }
            if (next[at] == wpg::RepeatRowCode) break;
            offset += codeLength(next[at], next[at + 1]);
            at += next[at] < wpg::ByteRunFlag ? 1u + next[at] : 2u;
        }
        noRepeatBefore_ = offset < static_cast<uint32_t>(fileRowBytes_) ? offset : UINT32_MAX;
        scanFinal_ = true;
    }
    static uint32_t codeLength(uint8_t code, uint8_t operand) {
        if (code < wpg::ByteRunFlag) return code;
        return code == wpg::FfRunCode ? operand : code & 0x7Fu;
    }

    template <bool RunPattern>
    static const uint8_t* source(const uint8_t* from, uint32_t at) {
        return RunPattern ? from : from + at;
    }
    template <bool RunPattern>
    static void storeExactly(uint8_t* to, const uint8_t* from, uint32_t n) {
        if (n >= Move) {
            for (uint32_t at = 0; at + Move < n; at += Move) {
                std::memcpy(to + at, source<RunPattern>(from, at), Move);
            }
            std::memcpy(to + n - Move, source<RunPattern>(from, n - Move), Move);
        } else if (n >= 8) {
            std::memcpy(to, source<RunPattern>(from, 0), 8);
            std::memcpy(to + n - 8, source<RunPattern>(from, n - 8), 8);
        } else if (n >= 4) {
            std::memcpy(to, source<RunPattern>(from, 0), 4);
            std::memcpy(to + n - 4, source<RunPattern>(from, n - 4), 4);
        } else if (n > 0) {
            to[0] = *source<RunPattern>(from, 0);
            to[n / 2] = *source<RunPattern>(from, n / 2);
            to[n - 1] = *source<RunPattern>(from, n - 1);
        }
    }

    CodeStream& stream_;
    uint8_t* row_;
    uint32_t capacity_;
    int32_t fileRowBytes_;
    uint32_t roomInRow_;  // bytes of the row that a wide store may cover
    int32_t rowOffset_ = 0;
    int32_t pendingRepeats_ = 0;
    uint32_t noRepeatBefore_ = 0;  // row offset before which no repeat code of the row begins
    bool scanFinal_ = false;       // the row's codes were walked to its end or its repeat code
    uint32_t scanFill_ = 0;        // the fill in which they were walked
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
