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
    }

    bool take(uint8_t& byte) {
        if (readPos_ >= filled_) return false;
        byte = buffer_[readPos_++];
        if (readPos_ == size_) fill();
        return true;
    }

    // Takes count bytes and hands them on in pieces as large as the buffer
    // allows, each with how many bytes of the buffer lie from its start on
    // (the piece and stale bytes after it, all safe to read).
    template <typename Sink>
    bool takeMany(uint32_t count, Sink&& sink) {
        while (count > 0) {
            uint32_t available = filled_ - readPos_;
            if (available == 0) return false;
            uint32_t piece = std::min(count, available);
            sink(buffer_ + readPos_, piece, size_ - readPos_);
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
};

// Decodes rows into the row buffer. The buffer is never cleared between rows:
// a repeated row is the buffer exactly as the previous row (and the host's
// callback) left it.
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
                                                           uint32_t readable) {
                    storeBytes(bytes, count, readable);
                });
                if (!taken) return ResultBadFormat;
            } else {
                if (!stream_.take(operand)) return ResultBadFormat;
                // 80 n: n bytes of 0xFF; 81..FF v: (code & 0x7F) bytes of v.
                const bool ffRun = code == wpg::FfRunCode;
                storeRun(ffRun ? uint8_t{0xFF} : operand, ffRun ? operand : code & 0x7Fu);
            }
            if (rowOffset_ < fileRowBytes_) continue;
            if (rowOffset_ == fileRowBytes_ || isLastRow) return ResultOk;
            return ResultRowOverrun;
        }
    }

private:
    // Stores are bounded by the row buffer; bytes beyond it are counted only.
    uint32_t storable(uint32_t count) const {
        uint32_t offset = static_cast<uint32_t>(rowOffset_);
        return offset >= capacity_ ? 0 : std::min(count, capacity_ - offset);
    }
    void storeRun(uint8_t value, uint32_t count) {
        const uint32_t offset = static_cast<uint32_t>(rowOffset_);
        if (count <= WideFill && offset + WideFill <= roomInRow_) {
            fillWide(row_ + offset, value);
        } else if (uint32_t n = storable(count)) {
            fill(row_ + offset, value, n);
        }
        rowOffset_ += static_cast<int32_t>(count);
    }
    // A run with WideFill bytes of the row still ahead of it is stored as
    // that many bytes, whatever its length: the codes after it overwrite the
    // excess before the row is handed on, and fixed stores cost less than the
    // mispredicted branches of a loop over a run's length.
    static constexpr uint32_t WideFill = 128;
    static void fillWide(uint8_t* to, uint8_t value) {
        const uint64_t word[2] = {0x0101010101010101ull * value, 0x0101010101010101ull * value};
        for (uint32_t k = 0; k < WideFill; k += 16) std::memcpy(to + k, word, 16);
    }
    // Runs are short: eight bytes a store, the last store overlapping the one
    // before, and nothing written past the run (a string instruction costs
    // more to start than such a run takes).
    static void fill(uint8_t* to, uint8_t value, uint32_t n) {
        if (n < 8) {
            for (uint32_t k = 0; k < n; ++k) to[k] = value;
            return;
        }
        const uint64_t word[2] = {0x0101010101010101ull * value, 0x0101010101010101ull * value};
        if (n < 16) {
            std::memcpy(to, word, 8);
            std::memcpy(to + n - 8, word, 8);
            return;
        }
        for (uint32_t k = 0; k + 16 < n; k += 16) std::memcpy(to + k, word, 16);
        std::memcpy(to + n - 16, word, 16);
    }
    // Literals are as short as runs, and copied the same way.
    static void copy(uint8_t* to, const uint8_t* from, uint32_t n) {
        if (n < 16) {
            std::memcpy(to, from, n);
            return;
        }
        for (uint32_t k = 0; k + 16 < n; k += 16) std::memcpy(to + k, from + k, 16);
        std::memcpy(to + n - 16, from + n - 16, 16);
    }
    // Literals as runs: a fixed copy of WideFill bytes when the row and the
    // read buffer both have them.
    void storeBytes(const uint8_t* bytes, uint32_t count, uint32_t readable) {
        const uint32_t offset = static_cast<uint32_t>(rowOffset_);
        if (count <= WideFill && offset + WideFill <= roomInRow_ && readable >= WideFill) {
            std::memcpy(row_ + offset, bytes, WideFill);
        } else if (uint32_t n = storable(count)) {
            copy(row_ + offset, bytes, n);
        }
        rowOffset_ += static_cast<int32_t>(count);
    }

    CodeStream& stream_;
    uint8_t* row_;
    uint32_t capacity_;
    int32_t fileRowBytes_;
    uint32_t roomInRow_;  // bytes of a row that later codes of the row overwrite
    int32_t rowOffset_ = 0;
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
