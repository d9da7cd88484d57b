// SPDX-License-Identifier: MIT
#include "png_io.h"

#include <png.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <csetjmp>
#include <cstring>
#include <vector>

#include "failure.h"
#include "text.h"

namespace wpgtool {
namespace {

// The resolution, in dots per inch, as pHYs (which counts per metre).
void setResolution(png_structp png, png_infop info, Resolution resolution) {
    if (!resolution.known) return;
    png_set_pHYs(png, info, dotsPerMetre(resolution.x), dotsPerMetre(resolution.y), PNG_RESOLUTION_METER);
}

// libpng reports errors by longjmp. Every libpng call runs inside one of the
// small functions below that hold no C++ objects, so the jump skips no
// destructor; the message waits in the Messages record until it is thrown.
struct Messages {
    char text[200] = {0};
    int writeErrno = 0;
    int readErrno = 0;
    size_t bytesRead = 0;
    bool endedEarly = false;  // the file ended before libpng had what it needed
};

void onPngError(png_structp png, png_const_charp message) {
    auto* messages = static_cast<Messages*>(png_get_error_ptr(png));
    std::snprintf(messages->text, sizeof messages->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

uint8_t overWhite(uint8_t value, uint8_t alpha) {
    return static_cast<uint8_t>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

// Read through here, so that a file that ends early is told from one that
// cannot be read (libpng's own reader says "Read Error" for both), and a file
// shorter than the signature that does not begin as a PNG is no PNG.
void readData(png_structp png, png_bytep data, png_size_t length) {
    auto* in = static_cast<std::FILE*>(png_get_io_ptr(png));
    auto* messages = static_cast<Messages*>(png_get_error_ptr(png));
    const size_t got = std::fread(data, 1, length, in);
    const size_t before = messages->bytesRead;
    messages->bytesRead += got;
    if (got == length) return;
    if (std::ferror(in)) {
        messages->readErrno = errno != 0 ? errno : EIO;
    } else if (before == 0 && png_sig_cmp(data, 0, got) != 0) {
        png_error(png, "Not a PNG file");
    } else {
        messages->endedEarly = true;
    }
    png_error(png, "read failed");
}

bool readHeader(png_structp png, png_infop info, std::FILE* in, bool checkedBefore) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_read_fn(png, in, readData);
    if (checkedBefore) {
        png_set_crc_action(png, PNG_CRC_QUIET_USE, PNG_CRC_QUIET_USE);
        png_set_option(png, PNG_IGNORE_ADLER32, PNG_OPTION_ON);
    }
    png_read_info(png, info);
    return true;
}

// Palette indices one a byte, or packed as the file packs them when asked; a
// non-interlaced 1-bit grey image packed as PBM packs it (1 black); other
// images as 8-bit grey or colour, with or without alpha, and colour without
// alpha padded to four bytes a pixel. Interlaced images come a pass at a time.
bool setTransforms(png_structp png, png_infop info, bool bilevel, bool packedIndices, int& channels) {
    if (setjmp(png_jmpbuf(png))) return false;
    const int colorType = png_get_color_type(png, info);
    if (colorType == PNG_COLOR_TYPE_PALETTE) {
        if (!packedIndices) png_set_packing(png);
    } else if (bilevel) {
        png_set_invert_mono(png);
    } else {
        png_set_expand(png);  // low-depth grey to 8 bits, tRNS to an alpha channel
        png_set_scale_16(png);
        if (colorType == PNG_COLOR_TYPE_RGB && !png_get_valid(png, info, PNG_INFO_tRNS)) {
            png_set_filler(png, 0xFF, PNG_FILLER_AFTER);
        }
    }
    png_read_update_info(png, info);
    channels = png_get_channels(png, info);
    return true;
}

bool readOneRow(png_structp png, uint8_t* row) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_row(png, row, nullptr);
    return true;
}

bool readEnd(png_structp png) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_end(png, nullptr);
    return true;
}

class ReadStructs {
public:
    explicit ReadStructs(Messages& messages)
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning)) {
        if (png_ != nullptr) info_ = png_create_info_struct(png_);
    }
    ~ReadStructs() { png_destroy_read_struct(&png_, info_ ? &info_ : nullptr, nullptr); }
    ReadStructs(const ReadStructs&) = delete;
    ReadStructs& operator=(const ReadStructs&) = delete;
    png_structp png() const { return png_; }
    png_infop info() const { return info_; }

private:
    png_structp png_ = nullptr;
    png_infop info_ = nullptr;
};

void readPalette(png_structp png, png_infop info, RasterHeader& header) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &colours, &count);
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_get_tRNS(png, info, &alphas, &alphaCount, nullptr);
    for (int i = 0; i < count; ++i) {
        Rgb c{colours[i].red, colours[i].green, colours[i].blue};
        if (i < alphaCount && alphas[i] != 255) {
            c = Rgb{overWhite(c.r, alphas[i]), overWhite(c.g, alphas[i]), overWhite(c.b, alphas[i])};
            header.compositedAlpha = true;
        }
        header.palette.push_back(c);
    }
}

Resolution readResolution(png_structp png, png_infop info) {
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    if (png_get_pHYs(png, info, &x, &y, &unit) == 0 || unit != PNG_RESOLUTION_METER) return Resolution{};
    auto toDpi = [](png_uint_32 perMetre) {
        return static_cast<uint32_t>((static_cast<uint64_t>(perMetre) * 254 + 5000) / 10000);
    };
    return Resolution{toDpi(x), toDpi(y), true};
}

class PngRows : public RasterRows {
public:
    PngRows(std::FILE* in, const std::string& display, const ReadLimits& limits)
        : structs_(messages_), display_(display) {
        png_structp png = structs_.png();
        png_infop info = structs_.info();
        if (info == nullptr) throw Failure(display_, "out of memory");
        if (!readHeader(png, info, in, limits.checkedBefore)) fail("not a readable PNG file: ");
        checkRasterSize(png_get_image_width(png, info), png_get_image_height(png, info), limits, display_);
        const int colorType = png_get_color_type(png, info);
        header_.width = png_get_image_width(png, info);
        header_.height = png_get_image_height(png, info);
        header_.reducedSampleMaximum = png_get_bit_depth(png, info) == 16 ? 65535 : 0;
        header_.resolution = readResolution(png, info);
        interlaced_ = png_get_interlace_type(png, info) != PNG_INTERLACE_NONE;
        const bool bilevel = colorType == PNG_COLOR_TYPE_GRAY && png_get_bit_depth(png, info) == 1 &&
                             !interlaced_ && !png_get_valid(png, info, PNG_INFO_tRNS);
        if (colorType == PNG_COLOR_TYPE_PALETTE) {
            header_.format = RowFormat::Index;
            header_.indexBits = png_get_bit_depth(png, info);
            readPalette(png, info, header_);
        } else if (bilevel) {
            header_.format = RowFormat::Bits;
        } else {
            header_.format = (colorType & PNG_COLOR_MASK_COLOR) ? RowFormat::Rgbx : RowFormat::Gray;
        }
        bilevel_ = bilevel;
        composited_ = header_.compositedAlpha;
        // A palette image waits for its first row, in case its indices are
        // asked for packed.
        if (colorType != PNG_COLOR_TYPE_PALETTE || interlaced_) start(false);
    }

    bool readIndicesPacked() override {
        if (started_) return false;
        start(true);
        return true;
    }

    void read(uint8_t* row) override {
        if (!started_) start(false);
        if (interlaced_) {
            if (passes_.empty()) readPasses();
            weaveRow(nextRow_++, row);
            return;
        }
        decodeRow(header_.width, row);
        if (++nextRow_ == header_.height) finish();
    }

    bool compositedAlpha() const override { return composited_; }

private:
    [[noreturn]] void fail(const std::string& prefix) const {
        if (messages_.readErrno != 0) throw Failure(display_, "cannot read: " + systemReason(messages_.readErrno));
        if (messages_.endedEarly) throw Failure(display_, "truncated PNG file");
        throw Failure(display_, prefix + messages_.text);
    }

    void start(bool packedIndices) {
        png_structp png = structs_.png();
        png_infop info = structs_.info();
        started_ = true;
        if (!setTransforms(png, info, bilevel_, packedIndices, channels_)) fail("");
        // Grey, indices, bits and padded colour arrive as they are kept.
        direct_ = channels_ == 1 || (png_get_color_type(png, info) == PNG_COLOR_TYPE_RGB && channels_ == 4 &&
                                     !png_get_valid(png, info, PNG_INFO_tRNS));
        decoded_.resize(static_cast<size_t>(header_.width) * channels_);
    }

    size_t pixelBytes() const { return header_.format == RowFormat::Rgbx ? 4 : 1; }

    // The next row libpng gives, `width` pixels, into the header's format.
    void decodeRow(uint32_t width, uint8_t* out) {
        if (!readOneRow(structs_.png(), direct_ ? out : decoded_.data())) fail("damaged PNG file: ");
        if (direct_) return;
        const uint8_t* src = decoded_.data();
        const bool alpha = channels_ == 2 || channels_ == 4;
        const int colours = alpha ? channels_ - 1 : channels_;
        for (uint32_t x = 0; x < width; ++x, src += channels_) {
            const uint8_t a = alpha ? src[colours] : 255;
            if (a != 255) composited_ = true;
            if (colours == 1) {
                out[x] = overWhite(src[0], a);
            } else {
                out[4 * x] = overWhite(src[0], a);
                out[4 * x + 1] = overWhite(src[1], a);
                out[4 * x + 2] = overWhite(src[2], a);
                out[4 * x + 3] = 255;
            }
        }
    }

    void finish() {
        if (!readEnd(structs_.png())) fail("damaged PNG file: ");
    }

    // Each Adam7 pass is kept as it arrives; a file that ends early costs no
    // more than the rows it held. libpng may write a whole row's bytes for a
    // pass row, so each goes through a row of full width.
    void readPasses() {
        std::vector<uint8_t> full(static_cast<size_t>(header_.width) * pixelBytes());
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            const uint32_t columns = PNG_PASS_COLS(header_.width, pass);
            const uint32_t rows = PNG_PASS_ROWS(header_.height, pass);
            passes_.emplace_back(columns * pixelBytes());
            if (columns == 0 || rows == 0) continue;
            for (uint32_t r = 0; r < rows; ++r) {
                decodeRow(columns, full.data());
                std::memcpy(passes_.back().append(), full.data(), columns * pixelBytes());
            }
        }
        finish();
    }

    void weaveRow(uint32_t y, uint8_t* out) const {
        const size_t bytes = pixelBytes();
        for (int pass = 0; pass < PNG_INTERLACE_ADAM7_PASSES; ++pass) {
            if (!PNG_ROW_IN_INTERLACE_PASS(y, pass) || passes_[pass].rows() == 0) continue;
            const uint32_t columns = PNG_PASS_COLS(header_.width, pass);
            const uint8_t* src = passes_[pass].row((y - PNG_PASS_START_ROW(pass)) >> PNG_PASS_ROW_SHIFT(pass));
            for (uint32_t i = 0; i < columns; ++i) {
                const uint32_t x = PNG_PASS_START_COL(pass) + (i << PNG_PASS_COL_SHIFT(pass));
                std::memcpy(out + x * bytes, src + i * bytes, bytes);
            }
        }
    }

    Messages messages_;
    ReadStructs structs_;
    std::string display_;
    int channels_ = 0;
    bool bilevel_ = false;
    bool started_ = false;
    bool interlaced_ = false;
    bool direct_ = false;
    bool composited_ = false;
    std::vector<uint8_t> decoded_;
    uint32_t nextRow_ = 0;
    std::vector<RowStore> passes_;
};

}  // namespace

std::unique_ptr<RasterRows> openPngRows(std::FILE* in, const std::string& display, const ReadLimits& limits) {
    return std::make_unique<PngRows>(in, display, limits);
}

RasterImage readPng(std::FILE* in, const std::string& display) {
    return readWholeImage(*openPngRows(in, display, ReadLimits{}));
}

struct PngRowWriter::State {
    std::FILE* out = nullptr;
    std::string display;
    PngCompression compression = PngCompression::Fast;
    Messages messages;
    png_structp png = nullptr;
    png_infop info = nullptr;
    uint32_t width = 0;
    int depth = 0;
    uint32_t packedBytes = 0;
    uint8_t lastByteMask = 0xFF;
    std::vector<uint8_t> line;       // a row whose bits after the last pixel are cleared
    // Set when the colour map is shorter than the depth allows.
    bool holdOutput = false;
    size_t namedColours = 0;
    int highestIndex = 0;
    std::vector<uint8_t> held;
    // The first rows, held until the zlib setting is chosen on them; each
    // after a filter byte, as the PNG stream has them.
    WpgImage image;
    bool started = false;
    std::vector<uint8_t> sample;
    uint32_t sampledRows = 0;
};

namespace {

void writeData(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngRowWriter::State*>(png_get_io_ptr(png));
    if (state->holdOutput) {
        state->held.insert(state->held.end(), data, data + length);
        return;
    }
    if (std::fwrite(data, 1, length, state->out) != length) {
        state->messages.writeErrno = errno;
        png_error(png, "write failed");
    }
}

void flushData(png_structp) {}

struct ZlibSetting {
    int level;
    int strategy;
};

// Bytes that deflate makes of `data` with this setting.
size_t deflatedSize(const std::vector<uint8_t>& data, ZlibSetting setting) {
    z_stream z{};
    if (deflateInit2(&z, setting.level, Z_DEFLATED, 15, 8, setting.strategy) != Z_OK) return data.size();
    uint8_t out[16384];
    size_t total = 0;
    z.next_in = const_cast<Bytef*>(data.data());
    z.avail_in = static_cast<uInt>(data.size());
    int status = Z_OK;
    while (status == Z_OK) {
        z.next_out = out;
        z.avail_out = sizeof out;
        status = deflate(&z, Z_FINISH);
        total += sizeof out - z.avail_out;
    }
    deflateEnd(&z);
    return total;
}

// Chosen on the tool's benchmark images (see doc/performance.md). Fast: level 1 is
// both faster and smaller than run-length coding on 1- and 4-bit rows (line
// art, dithering); run-length coding wins on 8-bit rows, unless the first rows
// show that deflate cannot shrink them by a twentieth (noise, photographs),
// when they are stored as they are, which costs no compression time. Best:
// level 9, or run-length coding when the first rows come out clearly smaller
// that way (posterized rows).
ZlibSetting chooseSetting(PngCompression compression, int depth, const std::vector<uint8_t>& sample) {
    if (compression == PngCompression::Default) return {6, Z_DEFAULT_STRATEGY};
    if (compression == PngCompression::Fast) {
        if (depth < 8) return {1, Z_DEFAULT_STRATEGY};
        if (deflatedSize(sample, {1, Z_RLE}) * 20 > sample.size() * 19) return {0, Z_DEFAULT_STRATEGY};
        return {1, Z_RLE};
    }
    const ZlibSetting lz{9, Z_DEFAULT_STRATEGY};
    const ZlibSetting rle{9, Z_RLE};
    return deflatedSize(sample, rle) * 10 < deflatedSize(sample, lz) * 9 ? rle : lz;
}

constexpr size_t SampleBytes = 64 * 1024;

bool writeHeader(png_structp png, png_infop info, const WpgImage& image, PngRowWriter::State* state,
                 ZlibSetting setting) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, state, writeData, flushData);
    // Palette rows have no filter that pays for its time; colour rows take
    // the pixel to their left away, so that runs of a colour become runs of
    // zeros that run-length coding takes at once.
    png_set_filter(png, PNG_FILTER_TYPE_BASE, isIndexedDepth(image.depth) || setting.level == 0 ? PNG_FILTER_NONE
                                                                                                 : PNG_FILTER_SUB);
    png_set_compression_level(png, setting.level);
    png_set_compression_strategy(png, setting.strategy);
    if (!isIndexedDepth(image.depth)) {
        png_set_IHDR(png, info, image.width, image.height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    } else {
        png_set_IHDR(png, info, image.width, image.height, image.depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                     PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
        // A short map is written with every entry the depth reaches, black past
        // the map, and cut to the entries the rows use at finish.
        png_color colours[256] = {};
        const size_t reachable = size_t{1} << image.depth;
        const size_t named = std::min(image.palette.size(), reachable);
        for (size_t i = 0; i < named; ++i) {
            colours[i] = png_color{image.palette[i].r, image.palette[i].g, image.palette[i].b};
        }
        png_set_PLTE(png, info, colours, static_cast<int>(state->holdOutput ? reachable : named));
    }
    setResolution(png, info, image.resolution);
    png_write_info(png, info);
    return true;
}

bool writeOneRow(png_structp png, const uint8_t* packed) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, packed);
    return true;
}

bool writeEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

// The highest index of a packed row, its bits after the last pixel cleared.
int highestIndexOf(const uint8_t* row, uint32_t bytes, int depth) {
    uint8_t high = 0;
    uint8_t low = 0;
    if (depth == 2) {
        int highest = 0;
        for (uint32_t i = 0; i < bytes; ++i) {
            for (int shift = 0; shift < 8; shift += 2) highest = std::max(highest, (row[i] >> shift) & 3);
        }
        return highest;
    }
    for (uint32_t i = 0; i < bytes; ++i) {
        high = std::max(high, row[i]);
        low = std::max(low, static_cast<uint8_t>(row[i] & 0x0F));
    }
    if (depth == 8) return high;
    if (depth == 4) return std::max(high >> 4, static_cast<int>(low));
    return high != 0 ? 1 : 0;
}

uint32_t readBe32(const uint8_t* p) {
    return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}

void writeBe32(uint8_t* p, uint32_t value) {
    p[0] = static_cast<uint8_t>(value >> 24);
    p[1] = static_cast<uint8_t>(value >> 16);
    p[2] = static_cast<uint8_t>(value >> 8);
    p[3] = static_cast<uint8_t>(value);
}

// Cuts the held PNG's PLTE chunk to `entries` colours, in place.
void cutPalette(std::vector<uint8_t>& png, size_t entries) {
    constexpr size_t SignatureBytes = 8;
    for (size_t at = SignatureBytes; at + 12 <= png.size();) {
        const uint32_t length = readBe32(png.data() + at);
        if (std::memcmp(png.data() + at + 4, "PLTE", 4) == 0) {
            const uint32_t kept = static_cast<uint32_t>(entries * 3);
            writeBe32(png.data() + at, kept);
            uint8_t* type = png.data() + at + 4;
            writeBe32(type + 4 + kept, static_cast<uint32_t>(crc32(crc32(0, nullptr, 0), type, 4 + kept)));
            png.erase(png.begin() + static_cast<long>(at + 12 + kept), png.begin() + static_cast<long>(at + 12 + length));
            return;
        }
        at += 12 + length;
    }
}

}  // namespace

PngRowWriter::PngRowWriter(std::FILE* out, std::string display, PngCompression compression)
    : state_(new State) {
    state_->out = out;
    state_->display = std::move(display);
    state_->compression = compression;
    state_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_->messages, onPngError, onPngWarning);
    if (state_->png != nullptr) state_->info = png_create_info_struct(state_->png);
    if (state_->info == nullptr) throw Failure(state_->display, "out of memory");
}

PngRowWriter::~PngRowWriter() { png_destroy_write_struct(&state_->png, state_->info ? &state_->info : nullptr); }

namespace {
[[noreturn]] void throwWriteFailure(const PngRowWriter::State& state) {
    if (state.messages.writeErrno != 0) {
        throw Failure(state.display, "cannot write: " + systemReason(state.messages.writeErrno));
    }
    throw Failure(state.display, std::string("cannot write PNG: ") + state.messages.text);
}

// Chooses the zlib setting on the rows sampled so far, writes the header
// and those rows.
void startOutput(PngRowWriter::State& state) {
    state.started = true;
    if (!writeHeader(state.png, state.info, state.image, &state, chooseSetting(state.compression, state.depth, state.sample))) {
        throwWriteFailure(state);
    }
    const size_t stride = size_t{state.packedBytes} + 1;
    for (uint32_t k = 0; k < state.sampledRows; ++k) {
        if (!writeOneRow(state.png, state.sample.data() + k * stride + 1)) throwWriteFailure(state);
    }
    state.sample.clear();
    state.sample.shrink_to_fit();
}

}  // namespace

void PngRowWriter::begin(const WpgImage& image) {
    State& state = *state_;
    state.image = image;
    state.width = image.width;
    state.depth = image.depth;
    state.packedBytes = rowBytesAt(image.depth, image.width);
    state.lastByteMask = lastByteMask(image.width, image.depth);
    state.line.assign(state.packedBytes, 0);
    if (isIndexedDepth(image.depth)) {
        state.namedColours = std::min(image.palette.size(), size_t{1} << image.depth);
        state.holdOutput = state.namedColours < (size_t{1} << image.depth);
    }
    if (state.compression == PngCompression::Default) startOutput(state);
}

void PngRowWriter::packedRow(const uint8_t* packed, uint32_t) {
    State& state = *state_;
    const uint8_t* row = packed;
    if (state.lastByteMask != 0xFF && state.packedBytes > 0) {
        std::memcpy(state.line.data(), packed, state.packedBytes);
        state.line[state.packedBytes - 1] &= state.lastByteMask;
        row = state.line.data();
    }
    if (state.holdOutput) {
        state.highestIndex = std::max(state.highestIndex, highestIndexOf(row, state.packedBytes, state.depth));
    }
    if (state.started) {
        if (!writeOneRow(state.png, row)) throwWriteFailure(state);
        return;
    }
    state.sample.push_back(0);  // the filter byte: none
    state.sample.insert(state.sample.end(), row, row + state.packedBytes);
    ++state.sampledRows;
    if (state.sample.size() >= SampleBytes || state.sampledRows == state.image.height) startOutput(state);
}

void PngRowWriter::finish() {
    State& state = *state_;
    if (!state.started) startOutput(state);
    if (!writeEnd(state.png, state.info)) throwWriteFailure(state);
    if (!state.holdOutput) return;
    cutPalette(state.held, std::max(state.namedColours, static_cast<size_t>(state.highestIndex) + 1));
    if (std::fwrite(state.held.data(), 1, state.held.size(), state.out) != state.held.size()) {
        throw Failure(state.display, "cannot write: " + systemReason(errno));
    }
}

struct RgbPngWriter::State {
    std::FILE* out;
    std::string display;
    png_structp png = nullptr;
    png_infop info = nullptr;
    std::string message = "libpng failed";
    int writeErrno = 0;

    static void onError(png_structp png, png_const_charp message) {
        auto* self = static_cast<State*>(png_get_error_ptr(png));
        self->message = message;
        png_longjmp(png, 1);
    }
    static void onWarning(png_structp, png_const_charp) {}
    // Written through here, so that a failed write keeps the system's reason.
    static void writeData(png_structp png, png_bytep data, png_size_t length) {
        auto* self = static_cast<State*>(png_get_io_ptr(png));
        errno = 0;
        if (std::fwrite(data, 1, length, self->out) != length) {
            self->writeErrno = errno != 0 ? errno : EIO;
            png_error(png, "write failed");
        }
    }
    static void flushData(png_structp) {}
    [[noreturn]] void fail(const std::string& reason) const {
        if (writeErrno != 0) throw Failure(display, "cannot write: " + systemReason(writeErrno));
        throw Failure(display, "cannot write the PNG: " + reason);
    }
};

RgbPngWriter::RgbPngWriter(std::FILE* out, std::string display) : state_(new State{out, std::move(display)}) {
    State& s = *state_;
    s.png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &s, &State::onError, &State::onWarning);
    if (s.png != nullptr) s.info = png_create_info_struct(s.png);
    if (s.png == nullptr || s.info == nullptr) s.fail("out of memory");
}

RgbPngWriter::~RgbPngWriter() { png_destroy_write_struct(&state_->png, state_->info != nullptr ? &state_->info : nullptr); }

void RgbPngWriter::begin(uint32_t width, uint32_t height, Resolution resolution) {
    State& s = *state_;
    if (setjmp(png_jmpbuf(s.png))) s.fail(s.message);
    png_set_write_fn(s.png, &s, &State::writeData, &State::flushData);
    png_set_IHDR(s.png, s.info, width, height, 8, PNG_COLOR_TYPE_RGB, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    setResolution(s.png, s.info, resolution);
    png_write_info(s.png, s.info);
}

void RgbPngWriter::row(const uint8_t* rgb) {
    State& s = *state_;
    if (setjmp(png_jmpbuf(s.png))) s.fail(s.message);
    png_write_row(s.png, rgb);
}

void RgbPngWriter::end() {
    State& s = *state_;
    if (setjmp(png_jmpbuf(s.png))) s.fail(s.message);
    png_write_end(s.png, s.info);
}

}  // namespace wpgtool
