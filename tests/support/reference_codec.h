// SPDX-License-Identifier: MIT
// The WPG row coding done the plain way, one byte at a time, from the rules
// of the format rather than from the filter's code: what a load delivers for
// a coded stream, and which codes the row encoder chooses for given rows.
// Tests and fuzz targets hold the filter's decoder and RowEncoder to these
// byte for byte, so that the filter may take any shortcut that keeps its
// output the same.
//
// Nothing here is shared with the filter but the host's result codes and row
// flags: row lengths, code bytes and limits are spelled out again, so that a
// wrong constant on the filter's side shows as a difference.
#ifndef WPG_TEST_REFERENCE_CODEC_H
#define WPG_TEST_REFERENCE_CODEC_H

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "filter_records.h"

namespace reference {

using Bytes = std::vector<uint8_t>;

// Bytes of a row of width pixels at 1, 4 or 8 bits; 0 for any other depth.
inline int32_t rowBytes(int32_t depth, int32_t width) {
    int64_t bytes = 0;
    if (depth == 1) bytes = (int64_t{width} + 7) / 8;
    if (depth == 4) bytes = (int64_t{width} + 1) / 2;
    if (depth == 8) bytes = width;
    return bytes > 0 ? static_cast<int32_t>(bytes) : 0;
}

// What fltLoad is asked to do, as far as it decides the rows and the result.
struct LoadSetup {
    int32_t bitmapDepth = 8;
    int32_t bitmapWidth = 0;
    int32_t bitmapHeight = 0;
    int32_t fileDepth = 8;
    int32_t fileWidth = 0;
    int32_t fileHeight = 0;
    uint32_t readBufferSize = 4096;
    uint8_t freshByte = 0;  // what every byte of a new allocation holds
};

// A load of one coded stream (the bytes from the first after the bitmap
// record's header to the end of the file), a row at a time, so that a caller
// can set each row beside the one the filter delivered without keeping
// either. The file's scan is taken to succeed and the kernel to give every
// buffer asked for.
//
// The read buffer changes nothing a host sees: the end of the file ends the
// load with ResultBadFormat instead of replaying the buffer's old bytes, so
// the stream is taken straight, and the buffer's size matters only when it
// is 0.
class Load {
public:
    Load(const LoadSetup& setup, const uint8_t* stream, size_t size)
        : setup_(setup), stream_(stream), size_(size), fileRowBytes_(rowBytes(setup.fileDepth, setup.fileWidth)) {
        const int32_t d = setup.bitmapDepth;
        if (d != 1 && d != 4 && d != 8 && d != 16 && d != 24 && d != 32) {
            end(ResultBadBitsPerPixel);
            return;
        }
        if (setup.fileDepth != 1 && setup.fileDepth != 4 && setup.fileDepth != 8) {
            end(ResultBadFormat);
            return;
        }
        // Four bytes for each pixel of the wider of bitmap and file, and 16 more.
        const int64_t capacity = int64_t{std::max(setup.bitmapWidth, setup.fileWidth)} * 4 + 16;
        if (capacity > int64_t{UINT32_MAX} || setup.readBufferSize == 0) {
            end(ResultNoMemory);
            return;
        }
        row_.assign(static_cast<size_t>(capacity), setup.freshByte);
    }

    // Decodes the next row. True when one is delivered (buffer(), rowIndex(),
    // flags()); false when the load has ended, with result().
    bool nextRow() {
        if (ended_) return false;
        if (delivered_ == setup_.fileHeight) return end(ResultOk);
        rowOffset_ = 0;
        if (fileRowBytes_ == 0) return deliver();
        if (pendingRepeats_ > 0) {
            --pendingRepeats_;
            return deliver();
        }
        for (;;) {
            uint8_t code = 0, operand = 0;
            if (!take(code)) return end(ResultBadFormat);
            if (code == 0x00) {
                // Ends the row as the buffer stands, whatever rowOffset is.
                if (!take(operand)) return end(ResultBadFormat);
                pendingRepeats_ = operand > 0 ? operand - 1 : 0;
                return deliver();
            }
            if (code < 0x80) {
                for (int k = 0; k < code; ++k) {
                    if (!take(operand)) return end(ResultBadFormat);
                    store(operand);
                }
            } else {
                if (!take(operand)) return end(ResultBadFormat);
                const int count = code == 0x80 ? operand : code & 0x7F;
                const uint8_t value = code == 0x80 ? 0xFF : operand;
                for (int k = 0; k < count; ++k) store(value);
            }
            if (rowOffset_ < fileRowBytes_) continue;
            if (rowOffset_ == fileRowBytes_ || delivered_ == setup_.fileHeight - 1) return deliver();
            return end(ResultRowOverrun);
        }
    }

    int32_t result() const { return result_; }
    int32_t rowIndex() const { return delivered_ - 1; }
    int32_t flags() const { return flags_; }
    int32_t fileRowBytes() const { return fileRowBytes_; }
    // The whole row buffer: the row and every byte after it that a host may read.
    uint8_t* buffer() { return row_.data(); }
    size_t bufferSize() const { return row_.size(); }

private:
    bool take(uint8_t& byte) {
        if (taken_ >= size_) return false;
        byte = stream_[taken_++];
        return true;
    }
    // Bytes past the buffer's end are counted and not stored.
    void store(uint8_t byte) {
        if (static_cast<size_t>(rowOffset_) < row_.size()) row_[static_cast<size_t>(rowOffset_)] = byte;
        ++rowOffset_;
    }
    bool deliver() {
        flags_ = RowFlagsBase;
        if (delivered_ == 0) flags_ |= RowFlagFirstRow;
        if (int64_t{delivered_} == int64_t{setup_.bitmapHeight} - 1) flags_ |= RowFlagLastRow;
        ++delivered_;
        return true;
    }
    bool end(int32_t result) {
        ended_ = true;
        result_ = result;
        return false;
    }

    LoadSetup setup_;
    const uint8_t* stream_;
    size_t size_;
    size_t taken_ = 0;
    int32_t fileRowBytes_;
    Bytes row_;
    int32_t rowOffset_ = 0;
    int32_t pendingRepeats_ = 0;
    int32_t delivered_ = 0;
    int32_t flags_ = 0;
    bool ended_ = false;
    int32_t result_ = ResultOk;
};

// Appends the codes of one row's bytes, the row's bytes complemented first
// when invertBits is set. No code reaches past the row.
inline void appendRowCodes(const uint8_t* row, int32_t length, bool invertBits, Bytes& out) {
    Bytes literal;
    auto coded = [&](uint8_t b) { return static_cast<uint8_t>(invertBits ? b ^ 0xFF : b); };
    auto flush = [&] {
        if (literal.empty()) return;
        out.push_back(static_cast<uint8_t>(literal.size()));
        out.insert(out.end(), literal.begin(), literal.end());
        literal.clear();
    };
    int32_t i = 0;
    while (i < length) {
        const uint8_t c = coded(row[i]);
        const int32_t limit = std::min(c == 0xFF ? 254 : 126, length - i - 1);
        int32_t extent = 0;
        while (extent < limit && row[i + 1 + extent] == row[i]) ++extent;
        if (extent == 1 && !literal.empty() && literal.size() <= 125) {
            literal.insert(literal.end(), 2, c);
            i += 2;
        } else if (extent == 0 && literal.size() < 127) {
            literal.push_back(c);
            i += 1;
        } else {
            flush();
            if (extent == 0) continue;  // a full literal went out; the byte opens the next
            if (c == 0xFF) {
                out.push_back(0x80);
                out.push_back(static_cast<uint8_t>(extent + 1));
            } else {
                out.push_back(static_cast<uint8_t>((extent + 1) | 0x80));
                out.push_back(c);
            }
            i += extent + 1;
        }
    }
    flush();
}

inline Bytes codeRowBytes(const Bytes& row, bool invertBits) {
    Bytes out;
    appendRowCodes(row.data(), static_cast<int32_t>(row.size()), invertBits, out);
    return out;
}

// The encoder over a whole image: a row equal to the last one coded is a
// repeat, and repeats go out as 00 n codes of up to 255 rows just before the
// next row that differs, or at the end.
class RowCoder {
public:
    RowCoder(int32_t depth, int32_t width, bool invertBits)
        : rowBytes_(reference::rowBytes(depth, width)), invertBits_(invertBits) {}

    int32_t rowBytes() const { return rowBytes_; }

    // Appends the codes that the row's codeRow puts.
    void codeRow(const uint8_t* row, Bytes& out) {
        if (coded_ && std::equal(row, row + rowBytes_, previous_.begin())) {
            ++repeats_;
            return;
        }
        putRepeats(out);
        appendRowCodes(row, rowBytes_, invertBits_, out);
        previous_.assign(row, row + rowBytes_);
        coded_ = true;
    }

    // Appends what finishRows puts.
    void finishRows(Bytes& out) { putRepeats(out); }

private:
    void putRepeats(Bytes& out) {
        while (repeats_ > 0) {
            const int64_t count = std::min<int64_t>(repeats_, 255);
            out.push_back(0x00);
            out.push_back(static_cast<uint8_t>(count));
            repeats_ -= count;
        }
    }

    int32_t rowBytes_;
    bool invertBits_;
    bool coded_ = false;
    Bytes previous_;
    int64_t repeats_ = 0;
};

}  // namespace reference

#endif
