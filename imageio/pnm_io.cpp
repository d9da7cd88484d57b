// SPDX-License-Identifier: MIT
#include "pnm_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "failure.h"
#include "text.h"

namespace wpgtool {
namespace {

class PnmReader {
public:
    PnmReader(std::FILE* in, const std::string& display) : in_(in), display_(display) {}

    [[noreturn]] void fail(const std::string& reason) const { throw Failure(display_, reason); }

    int next() {
        const int c = std::getc(in_);
        if (c == EOF && std::ferror(in_)) fail("cannot read: " + systemReason(errno));
        return c;
    }

    // A number of the header, or a sample of a plain-format raster (`part`
    // names which in a failure), past white space and comments. The one byte
    // after it is taken too: white space, or the line end of a comment that
    // follows it at once, so that a raster starts right after the last
    // number's.
    uint32_t number(const char* part = "header") {
        int c = skipSpace(next());
        if (!isDigit(c)) fail(std::string(c == EOF ? "truncated PNM " : "damaged PNM ") + part);
        uint64_t value = 0;
        while (isDigit(c)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            if (value > 0xFFFFFFFFu) fail(std::string("damaged PNM ") + part + ": number too large");
            c = next();
        }
        if (c == '#') c = skipComment();
        if (c != EOF && !isSpace(c)) fail(std::string("damaged PNM ") + part);
        return static_cast<uint32_t>(value);
    }

    // One plain-format P1 digit, which needs no white space between pixels.
    uint32_t plainBit() {
        const int c = skipSpace(next());
        if (c != '0' && c != '1') fail(c == EOF ? "truncated PNM data" : "damaged PNM data");
        return static_cast<uint32_t>(c - '0');
    }

    void raw(uint8_t* bytes, size_t count) {
        if (std::fread(bytes, 1, count, in_) != count) {
            if (std::ferror(in_)) fail("cannot read: " + systemReason(errno));
            fail("truncated PNM data");
        }
    }

private:
    static bool isDigit(int c) { return c >= '0' && c <= '9'; }
    static bool isSpace(int c) { return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r'; }

    // A comment runs to the end of its line; the line end stands as white space.
    int skipComment() {
        int c = next();
        while (c != '\n' && c != '\r' && c != EOF) c = next();
        return c;
    }

    int skipSpace(int c) {
        while (c == '#' || isSpace(c)) c = c == '#' ? (skipComment() == EOF ? EOF : next()) : next();
        return c;
    }

    std::FILE* in_;
    const std::string& display_;
};

// Rows of P1 to P6. Samples scale to 8 bits; a sample above maxval is refused.
class PnmRows : public RasterRows {
public:
    PnmRows(std::FILE* in, const std::string& display, const ReadLimits& limits) : reader_(in, display) {
        const int p = reader_.next();
        kind_ = reader_.next();
        if (p != 'P' || kind_ < '1' || kind_ > '6') reader_.fail("not a PNM file");
        header_.width = reader_.number();
        header_.height = reader_.number();
        const bool bitmap = kind_ == '1' || kind_ == '4';
        maxValue_ = bitmap ? 1 : reader_.number();
        if (maxValue_ == 0 || maxValue_ > 65535) reader_.fail("bad PNM maximum value " + withThousands(maxValue_));
        checkRasterSize(header_.width, header_.height, limits, display);
        const bool colour = kind_ == '3' || kind_ == '6';
        header_.format = bitmap ? RowFormat::Bits : colour ? RowFormat::Rgbx : RowFormat::Gray;
        header_.reducedSampleMaximum = maxValue_ > 255 ? maxValue_ : 0;
        channels_ = colour ? 3 : 1;
        if (!bitmap && kind_ >= '4' && maxValue_ > 255) raw_.resize(static_cast<size_t>(header_.width) * channels_ * 2);
        if (colour) samples_.resize(static_cast<size_t>(header_.width) * 3);
        for (uint32_t v = 0; v <= std::min<uint32_t>(maxValue_, 255); ++v) scale8_[v] = scaled(v);
    }

    void read(uint8_t* row) override {
        if (kind_ == '4') return reader_.raw(row, rowBytesOf(header_));
        if (kind_ == '1') return readPlainBits(row);
        const size_t count = static_cast<size_t>(header_.width) * channels_;
        // 8-bit samples of maxval 255 need neither a check nor scaling.
        const bool asIs = kind_ >= '4' && maxValue_ == 255;
        uint8_t* samples = channels_ == 1 ? row : samples_.data();
        if (kind_ <= '3') {
            for (size_t i = 0; i < count; ++i) samples[i] = sample(reader_.number("data"));
        } else if (maxValue_ > 255) {
            reader_.raw(raw_.data(), raw_.size());
            for (size_t i = 0; i < count; ++i) samples[i] = sample(uint32_t{raw_[2 * i]} << 8 | raw_[2 * i + 1]);
        } else {
            reader_.raw(samples, count);
            if (!asIs) {
                for (size_t i = 0; i < count; ++i) samples[i] = sample(samples[i]);
            }
        }
        if (channels_ == 3) spreadToRgbx(samples, row);
    }

private:
    uint8_t scaled(uint32_t value) const {
        if (maxValue_ == 255) return static_cast<uint8_t>(value);
        return static_cast<uint8_t>((uint64_t{value} * 255 + maxValue_ / 2) / maxValue_);
    }

    uint8_t sample(uint32_t value) const {
        if (value > maxValue_) {
            reader_.fail("damaged PNM data: sample " + withThousands(value) + " is above the maximum value " +
                         withThousands(maxValue_));
        }
        return value <= 255 ? scale8_[value] : scaled(value);
    }

    void readPlainBits(uint8_t* row) {
        std::memset(row, 0, rowBytesOf(header_));
        for (uint32_t x = 0; x < header_.width; ++x) {
            if (reader_.plainBit()) row[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
        }
    }

    void spreadToRgbx(const uint8_t* rgb, uint8_t* row) const {
        const uint8_t* end = rgb + 3 * size_t{header_.width};
        // Four bytes at a time while a fourth source byte is there to read.
        for (; rgb + 4 <= end; rgb += 3, row += 4) {
            std::memcpy(row, rgb, 4);
            row[3] = 255;
        }
        for (; rgb < end; rgb += 3, row += 4) {
            row[0] = rgb[0];
            row[1] = rgb[1];
            row[2] = rgb[2];
            row[3] = 255;
        }
    }

    PnmReader reader_;
    int kind_ = 0;
    uint32_t maxValue_ = 0;
    uint32_t channels_ = 1;
    std::vector<uint8_t> raw_;      // 16-bit samples as read
    std::vector<uint8_t> samples_;  // a colour row's samples, three a pixel
    uint8_t scale8_[256] = {};
};

uint8_t luminance(Rgb c) { return static_cast<uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }

}  // namespace

std::unique_ptr<RasterRows> openPnmRows(std::FILE* in, const std::string& display, const ReadLimits& limits) {
    return std::make_unique<PnmRows>(in, display, limits);
}

RasterImage readPnm(std::FILE* in, const std::string& display) {
    return readWholeImage(*openPnmRows(in, display, ReadLimits{}));
}

namespace {

// The index of pixel k of a byte packed at `depth` bits, first pixel high.
uint8_t pixelOfByte(uint32_t byte, int depth, int k) {
    const int shift = 8 - depth * (k + 1);
    return static_cast<uint8_t>((byte >> shift) & ((1u << depth) - 1));
}

// PGM and PPM rows: every packed byte copies its N output bytes from the table.
template <size_t N>
void expandRow(const uint8_t* packed, uint32_t count, const uint8_t* table, uint8_t* out) {
    for (uint32_t i = 0; i < count; ++i) std::memcpy(out + i * N, table + packed[i] * N, N);
}

void expandRow(size_t n, const uint8_t* packed, uint32_t count, const uint8_t* table, uint8_t* out) {
    switch (n) {
    case 1: return expandRow<1>(packed, count, table, out);
    case 2: return expandRow<2>(packed, count, table, out);
    case 3: return expandRow<3>(packed, count, table, out);
    case 4: return expandRow<4>(packed, count, table, out);
    case 6: return expandRow<6>(packed, count, table, out);
    case 8: return expandRow<8>(packed, count, table, out);
    case 12: return expandRow<12>(packed, count, table, out);
    case 24: return expandRow<24>(packed, count, table, out);
    }
}

// PBM rows from 1 bit: each byte kept, complemented or made constant. The
// masks come in as values: read through `this`, a store through uint8_t*
// (which may alias anything) would make the compiler load them again for
// every byte. Eight bytes go at a time.
void maskBits(const uint8_t* packed, uint32_t count, uint8_t keepBits, uint8_t flipBits, uint8_t* out) {
    constexpr uint64_t EveryByte = 0x0101010101010101u;
    const uint64_t keepWord = keepBits * EveryByte;
    const uint64_t flipWord = flipBits * EveryByte;
    uint32_t i = 0;
    for (; i + 8 <= count; i += 8) {
        uint64_t word;
        std::memcpy(&word, packed + i, 8);
        word = (word & keepWord) ^ flipWord;
        std::memcpy(out + i, &word, 8);
    }
    for (; i < count; ++i) out[i] = static_cast<uint8_t>((packed[i] & keepBits) ^ flipBits);
}

// PBM rows: each packed byte gives the bits of its pixels; `depth` packed
// bytes (8 pixels) make one output byte.
void packDarkBits(const uint8_t* packed, uint32_t count, int depth, const uint8_t* bits, uint8_t* out) {
    const int bitsPerByte = 8 / depth;
    const uint32_t whole = count / static_cast<uint32_t>(depth);
    for (uint32_t j = 0; j < whole; ++j) {
        uint32_t value = 0;
        for (int k = 0; k < depth; ++k) value = (value << bitsPerByte) | bits[packed[j * depth + k]];
        out[j] = static_cast<uint8_t>(value);
    }
    const uint32_t rest = count - whole * static_cast<uint32_t>(depth);
    if (rest == 0) return;
    uint32_t value = 0;
    for (int k = 0; k < depth; ++k) {
        value = (value << bitsPerByte) | (static_cast<uint32_t>(k) < rest ? bits[packed[whole * depth + k]] : 0u);
    }
    out[whole] = static_cast<uint8_t>(value);
}

}  // namespace

PnmRowWriter::PnmRowWriter(std::FILE* out, std::string display, PnmKind kind)
    : out_(out), display_(std::move(display)), kind_(kind) {}

void PnmRowWriter::writeOut(const uint8_t* bytes, size_t count) {
    if (std::fwrite(bytes, 1, count, out_) != count) throw Failure(display_, "cannot write: " + systemReason(errno));
}

void PnmRowWriter::buildTable(const std::vector<Rgb>& palette) {
    std::vector<Rgb> colours = palette;
    colours.resize(256);  // indices past the palette show black
    const int pixels = 8 / depth_;
    if (kind_ == PnmKind::Bitmap) {
        table_.assign(256, 0);
        for (uint32_t byte = 0; byte < 256; ++byte) {
            for (int k = 0; k < pixels; ++k) {
                const bool dark = luminance(colours[pixelOfByte(byte, depth_, k)]) < 128;
                table_[byte] = static_cast<uint8_t>((table_[byte] << 1) | (dark ? 1 : 0));
            }
        }
        // At 1 bit the table is a copy, a complement or a constant of each byte.
        keepBits_ = table_[0x80] != table_[0x00] ? 0xFF : 0x00;
        flipBits_ = table_[0x00];
        return;
    }
    const size_t channels = kind_ == PnmKind::Graymap ? 1 : 3;
    bytesPerPacked_ = static_cast<size_t>(pixels) * channels;
    table_.assign(256 * bytesPerPacked_, 0);
    for (uint32_t byte = 0; byte < 256; ++byte) {
        uint8_t* entry = table_.data() + byte * bytesPerPacked_;
        for (int k = 0; k < pixels; ++k) {
            const Rgb c = colours[pixelOfByte(byte, depth_, k)];
            if (channels == 1) {
                entry[k] = luminance(c);
            } else {
                entry[3 * k] = c.r;
                entry[3 * k + 1] = c.g;
                entry[3 * k + 2] = c.b;
            }
        }
    }
}

void PnmRowWriter::begin(const WpgImage& image) {
    width_ = image.width;
    depth_ = image.depth;
    packedBytes_ = rowBytesAt(depth_, width_);
    // Colours that are their own values could be told grey only from every row.
    if (kind_ == PnmKind::Any && !isIndexedDepth(depth_)) kind_ = PnmKind::Pixmap;
    if (kind_ == PnmKind::Any) {
        bool blackWhite = true;
        bool gray = true;
        for (size_t i = 0; i < image.palette.size(); ++i) {
            const Rgb c = image.palette[i];
            gray = gray && c.r == c.g && c.g == c.b;
            blackWhite = blackWhite && (c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255});
        }
        kind_ = blackWhite ? PnmKind::Bitmap : gray ? PnmKind::Graymap : PnmKind::Pixmap;
    }
    const char* magic = kind_ == PnmKind::Bitmap ? "P4" : kind_ == PnmKind::Graymap ? "P5" : "P6";
    std::string header = std::string(magic) + "\n" + std::to_string(image.width) + " " +
                         std::to_string(image.height) + "\n" + (kind_ == PnmKind::Bitmap ? "" : "255\n");
    writeOut(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    if (isIndexedDepth(depth_)) buildTable(image.palette);
    lineBytes_ = kind_ == PnmKind::Bitmap ? (width_ + 7) / 8
               : kind_ == PnmKind::Graymap ? width_ : static_cast<size_t>(width_) * 3;
    // The last packed byte may expand past the row's pixels.
    rowSpan_ = std::max(lineBytes_, packedBytes_ * bytesPerPacked_);
    block_.assign(std::max(BlockBytes, rowSpan_), 0);
    blockUsed_ = 0;
}

// A row of red, green and blue bytes as PPM has it, or as grey or dark bits.
void PnmRowWriter::colourRow(const uint8_t* rgb, uint8_t* line) const {
    if (kind_ == PnmKind::Pixmap) {
        std::memcpy(line, rgb, static_cast<size_t>(width_) * 3);
        return;
    }
    if (kind_ == PnmKind::Graymap) {
        for (uint32_t x = 0; x < width_; ++x) line[x] = luminance(Rgb{rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]});
        return;
    }
    std::memset(line, 0, lineBytes_);
    for (uint32_t x = 0; x < width_; ++x) {
        const bool dark = luminance(Rgb{rgb[3 * x], rgb[3 * x + 1], rgb[3 * x + 2]}) < 128;
        if (dark) line[x >> 3] |= static_cast<uint8_t>(0x80 >> (x & 7));
    }
}

void PnmRowWriter::packedRow(const uint8_t* packed, uint32_t) {
    if (blockUsed_ + rowSpan_ > block_.size()) flushBlock();
    uint8_t* line = block_.data() + blockUsed_;
    if (!isIndexedDepth(depth_)) {
        colourRow(packed, line);
    } else if (kind_ != PnmKind::Bitmap) {
        expandRow(bytesPerPacked_, packed, packedBytes_, table_.data(), line);
    } else if (depth_ == 1) {
        maskBits(packed, packedBytes_, keepBits_, flipBits_, line);
    } else {
        packDarkBits(packed, packedBytes_, depth_, table_.data(), line);
    }
    if (kind_ == PnmKind::Bitmap && lineBytes_ > 0) line[lineBytes_ - 1] &= lastByteMask(width_, 1);
    blockUsed_ += lineBytes_;
}

void PnmRowWriter::flushBlock() {
    writeOut(block_.data(), blockUsed_);
    blockUsed_ = 0;
}

void PnmRowWriter::finish() {
    flushBlock();
    if (std::fflush(out_) != 0) throw Failure(display_, "cannot write: " + systemReason(errno));
}

void RgbPpmWriter::begin(uint32_t width, uint32_t height) {
    width_ = width;
    const std::string header = "P6\n" + std::to_string(width) + " " + std::to_string(height) + "\n255\n";
    writeOut(header.data(), header.size());
}

void RgbPpmWriter::row(const uint8_t* rgb) { writeOut(rgb, size_t{width_} * 3); }

void RgbPpmWriter::end() {}

void RgbPpmWriter::writeOut(const void* bytes, size_t count) {
    if (std::fwrite(bytes, 1, count, out_) != count) throw Failure(display_, "cannot write: " + systemReason(errno));
}

}  // namespace wpgtool
