/*
 * Reads Netpbm images into a RasterImage, and writes palette-indexed WPG rows out as P4, P5 or P6.
 * On input, readPnm checks the header through a PnmReader, then lets readBitmap or readSamples
 * fill 8-bit samples from the same stream position. On output, begin must come first: it settles
 * the format, writes the header and builds a table from packed input bytes to output bytes.
 * packedRow then translates whole bytes through that table into a block buffer, which put writes
 * out when the next row might not fit. finish must come last, since rows can still be waiting in
 * the buffer. Failures are thrown as Failure with the display name.
 */
#include "pnm_io.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>

#include "text.h"

namespace wpgtool {
namespace {

constexpr uint32_t MaxWpgDimension = 65535;

class PnmReader {
public:
    PnmReader(std::FILE* in, const std::string& display) : in_(in), display_(display) {}

    [[noreturn]] void fail(const std::string& reason) const { throw Failure(display_, reason); }

    // getc returns EOF for the end of the file and for an error alike. Only the error throws here;
    // a plain end goes back to the caller, which words it to suit what it was reading.
    int next() {
        const int c = std::getc(in_);
        if (c == EOF && std::ferror(in_)) fail("cannot read: " + systemReason(errno));
        return c;
    }

    // A header number, past white space and comments.
    uint32_t number() {
        int c = next();
        while (c == '#' || std::isspace(c)) {
            if (c == '#') {
                while (c != '\n' && c != '\r' && c != EOF) c = next();
            }
            c = next();
        }
        if (!std::isdigit(c)) fail("damaged PNM header");
        uint64_t value = 0;
        while (std::isdigit(c)) {
            value = value * 10 + static_cast<uint64_t>(c - '0');
            // Checked after each digit, so value never exceeds 32 bits before the next
            // multiplication and the 64-bit sum cannot wrap, however many digits follow.
            if (value > 0xFFFFFFFFu) fail("damaged PNM header: number too large");
            c = next();
        }
        if (c != EOF && !std::isspace(c) && c != '#') fail("damaged PNM header");
        // The single white space after a number is consumed, which leaves the stream on the first
        // data byte once the last header number is read. A '#' is pushed back instead, so that the
        // next number() sees the comment's start and skips it.
        if (c == '#') std::ungetc(c, in_);
        return static_cast<uint32_t>(value);
    }

    // One plain-format P1 digit, which needs no white space between pixels.
    uint32_t plainBit() {
        int c = next();
        while (std::isspace(c) || c == '#') {
            if (c == '#') {
                while (c != '\n' && c != EOF) c = next();
            }
            c = next();
        }
        if (c != '0' && c != '1') fail(c == EOF ? "truncated PNM data" : "damaged PNM data");
        return static_cast<uint32_t>(c - '0');
    }

    void raw(uint8_t* bytes, size_t count) {
        if (std::fread(bytes, 1, count, in_) != count) {
            // A short read is either an error or an early end; only ferror tells them apart.
            if (std::ferror(in_)) fail("cannot read: " + systemReason(errno));
            fail("truncated PNM data");
        }
    }

private:
    std::FILE* in_;
    // A reference, so the caller's string must outlive the reader.
    const std::string& display_;
};

uint8_t scaled(uint32_t value, uint32_t maxValue) {
    if (maxValue == 255) return static_cast<uint8_t>(value);
    // Adding half of maxValue rounds to nearest instead of down: 1 of 3 gives (255 + 1) / 3 = 85,
    // and 512 of 1023 gives 131071 / 1023 = 128.
    return static_cast<uint8_t>((static_cast<uint64_t>(std::min(value, maxValue)) * 255 + maxValue / 2) / maxValue);
}

void readBitmap(PnmReader& reader, bool plain, RasterImage& image) {
    image.kind = PixelKind::Gray;
    image.samples.resize(static_cast<size_t>(image.width) * image.height);
    std::vector<uint8_t> packed((image.width + 7) / 8);
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.samples.data() + static_cast<size_t>(y) * image.width;
        if (!plain) reader.raw(packed.data(), packed.size());
        for (uint32_t x = 0; x < image.width; ++x) {
            // Raw rows are packed with the first pixel in the high bit and start on a byte
            // boundary: pixel 10 is in packed[1], shifted down by 7 - 2 = 5.
            const uint32_t bit = plain ? reader.plainBit() : (packed[x >> 3] >> (7 - (x & 7))) & 1u;
            row[x] = bit ? 0 : 255;  // 1 is black
        }
    }
}

void readSamples(PnmReader& reader, bool plain, uint32_t channels, uint32_t maxValue, RasterImage& image) {
    image.kind = channels == 3 ? PixelKind::Rgb : PixelKind::Gray;
    image.reduced16 = maxValue > 255;
    const size_t rowSamples = static_cast<size_t>(image.width) * channels;
    const size_t sampleBytes = maxValue > 255 ? 2 : 1;
    image.samples.resize(rowSamples * image.height);
    std::vector<uint8_t> raw(rowSamples * sampleBytes);
    for (uint32_t y = 0; y < image.height; ++y) {
        uint8_t* row = image.samples.data() + y * rowSamples;
        if (plain) {
            for (size_t i = 0; i < rowSamples; ++i) row[i] = scaled(reader.number(), maxValue);
            continue;
        }
        reader.raw(raw.data(), raw.size());
        for (size_t i = 0; i < rowSamples; ++i) {
            // Two-byte samples come high byte first: 0x01 0x02 is 258.
            const uint32_t value = sampleBytes == 2 ? (raw[2 * i] << 8) | raw[2 * i + 1] : raw[i];
            row[i] = scaled(value, maxValue);
        }
    }
}

// The weights add up to 1000 and 500 rounds to nearest, so a gray colour keeps its exact value:
// 255 gives 255500 / 1000 = 255. The choice of Graymap for gray palettes relies on this.
uint8_t luminance(Rgb c) { return static_cast<uint8_t>((299u * c.r + 587u * c.g + 114u * c.b + 500u) / 1000u); }

}  // namespace

RasterImage readPnm(std::FILE* in, const std::string& display) {
    PnmReader reader(in, display);
    const int p = reader.next();
    const int kind = reader.next();
    if (p != 'P' || kind < '1' || kind > '6') reader.fail("not a PNM file");
    RasterImage image;
    image.width = reader.number();
    image.height = reader.number();
    const bool bitmap = kind == '1' || kind == '4';
    const uint32_t maxValue = bitmap ? 1 : reader.number();
    if (!bitmap && (maxValue == 0 || maxValue > 65535)) reader.fail("bad PNM maximum value " + std::to_string(maxValue));
    // Checked before the samples are allocated, so a header alone cannot ask for an image of
    // billions of pixels a side.
    if (image.width > MaxWpgDimension || image.height > MaxWpgDimension) {
        reader.fail(std::to_string(image.width) + " x " + std::to_string(image.height) +
                    " pixels: WPG images are at most 65,535 pixels wide and high");
    }
    // Kinds 1 to 3 are the text forms of 4 to 6.
    const bool plain = kind <= '3';
    if (bitmap) {
        readBitmap(reader, plain, image);
    } else {
        readSamples(reader, plain, (kind == '3' || kind == '6') ? 3 : 1, maxValue, image);
    }
    return image;
}

namespace {

// The index of pixel k of a byte packed at `depth` bits, first pixel high.
uint8_t pixelOfByte(uint32_t byte, int depth, int k) {
    // At depth 2, byte 0x1B holds the indices 0, 1, 2, 3; for k = 1 the shift is 8 - 4 = 4, which
    // leaves 1.
    const int shift = 8 - depth * (k + 1);
    return static_cast<uint8_t>((byte >> shift) & ((1u << depth) - 1));
}

// PGM and PPM rows: every packed byte copies its N output bytes from the table.
template <size_t N>
void expandRow(const uint8_t* packed, uint32_t count, const uint8_t* table, uint8_t* out) {
    // N is a compile-time constant, so that each copy has a fixed size.
    for (uint32_t i = 0; i < count; ++i) std::memcpy(out + i * N, table + packed[i] * N, N);
}

// The size is pixels per packed byte times channels: depths 8, 4 and 1 give 1, 2 and 8 for gray,
// and 3, 6 and 24 for RGB. There is no default, so each size needs its case.
void expandRow(size_t n, const uint8_t* packed, uint32_t count, const uint8_t* table, uint8_t* out) {
    switch (n) {
    case 1: return expandRow<1>(packed, count, table, out);
    case 2: return expandRow<2>(packed, count, table, out);
    case 3: return expandRow<3>(packed, count, table, out);
    case 6: return expandRow<6>(packed, count, table, out);
    case 8: return expandRow<8>(packed, count, table, out);
    case 24: return expandRow<24>(packed, count, table, out);
    }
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
        // Missing packed bytes count as zero bits, which keeps the real pixels at the high end. At
        // depth 4 with 6 packed bytes, the first 4 fill one output byte and the last 2 give the
        // upper 4 bits of the next.
        value = (value << bitsPerByte) | (static_cast<uint32_t>(k) < rest ? bits[packed[whole * depth + k]] : 0u);
    }
    out[whole] = static_cast<uint8_t>(value);
}

}  // namespace

PnmRowWriter::PnmRowWriter(std::FILE* out, std::string display, PnmKind kind)
    : out_(out), display_(std::move(display)), kind_(kind) {}

void PnmRowWriter::put(const uint8_t* bytes, size_t count) {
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
                // Shifting in the first pixel first leaves it highest among the entry's low
                // `pixels` bits, the layout packDarkBits joins up.
                table_[byte] = static_cast<uint8_t>((table_[byte] << 1) | (dark ? 1 : 0));
            }
        }
        // At 1 bit the table is a copy, a complement or a constant of each byte.
        keepBits_ = table_[0x80] != table_[0x00] ? 0xFF : 0x00;
        // With index 0 black and 1 white, table_[0x00] is 0xFF and both masks are 0xFF, a
        // complement. With the colours swapped the flip is 0, a copy. If both are equally dark,
        // keepBits_ is 0 and flipBits_ alone gives the constant.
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
    packedBytes_ = packedRowBytes(width_, depth_);
    if (kind_ == PnmKind::Any) {
        bool blackWhite = true;
        bool gray = true;
        for (size_t i = 0; i < image.palette.size(); ++i) {
            const Rgb c = image.palette[i];
            gray = gray && c.r == c.g && c.g == c.b;
            blackWhite = blackWhite && (c == Rgb{0, 0, 0} || c == Rgb{255, 255, 255});
        }
        // Replaces Any for good, because the header, the table and the row sizes below all depend
        // on the final kind. Every palette entry counts, whether or not a pixel uses it.
        kind_ = blackWhite ? PnmKind::Bitmap : gray ? PnmKind::Graymap : PnmKind::Pixmap;
    }
    const char* magic = kind_ == PnmKind::Bitmap ? "P4" : kind_ == PnmKind::Graymap ? "P5" : "P6";
    std::string header = std::string(magic) + "\n" + std::to_string(image.width) + " " +
                         std::to_string(image.height) + "\n" + (kind_ == PnmKind::Bitmap ? "" : "255\n");
    put(reinterpret_cast<const uint8_t*>(header.data()), header.size());
    buildTable(image.palette);
    lineBytes_ = kind_ == PnmKind::Bitmap ? (width_ + 7) / 8
               : kind_ == PnmKind::Graymap ? width_ : static_cast<size_t>(width_) * 3;
    // The last packed byte may expand past the row's pixels.
    rowSpan_ = std::max(lineBytes_, packedBytes_ * bytesPerPacked_);
    block_.assign(std::max(BlockBytes, rowSpan_), 0);
    blockUsed_ = 0;
}

void PnmRowWriter::packedRow(const uint8_t* packed, uint32_t) {
    // Tests the full span, not just the line, since the expansion may write that far. The block
    // holds at least one span, so a row fits after a flush.
    if (blockUsed_ + rowSpan_ > block_.size()) flushBlock();
    uint8_t* line = block_.data() + blockUsed_;
    if (kind_ != PnmKind::Bitmap) {
        expandRow(bytesPerPacked_, packed, packedBytes_, table_.data(), line);
    } else if (depth_ == 1) {
        for (uint32_t i = 0; i < packedBytes_; ++i) line[i] = static_cast<uint8_t>((packed[i] & keepBits_) ^ flipBits_);
    } else {
        packDarkBits(packed, packedBytes_, depth_, table_.data(), line);
    }
    // The last packed byte can carry padding, and the flip can turn zero padding into ones; the
    // mask is applied after both.
    if (kind_ == PnmKind::Bitmap && lineBytes_ > 0) line[lineBytes_ - 1] &= lastByteMask(width_, 1);
    blockUsed_ += lineBytes_;
}

void PnmRowWriter::flushBlock() {
    put(block_.data(), blockUsed_);
    blockUsed_ = 0;
}

void PnmRowWriter::finish() {
    flushBlock();
    // fwrite may only have filled the stream's buffer, so a full disk can first show up here. The
    // stream is left open.
    if (std::fflush(out_) != 0) throw Failure(display_, "cannot write: " + systemReason(errno));
}

}  // namespace wpgtool
