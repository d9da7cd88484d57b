/*
 * Reads PNG files into a RasterImage and writes paletted PNG files from a WpgImage, both through
 * libpng. Reading goes header, size check, transforms, resolution, rows, and then either the
 * palette or the conversion of samples; transparency is blended over white on the way, so no alpha
 * reaches the caller. Writing keeps one libpng state across calls and needs begin(), then row()
 * for the rows from top to bottom, then finish(). On both sides a libpng error becomes a false
 * return from a small wrapper, and its caller turns that into a Failure.
 */
#include "png_io.h"

#include <png.h>

#include <cerrno>
#include <csetjmp>
#include <cstring>

#include "text.h"

namespace wpgtool {
namespace {

constexpr uint32_t MaxWpgDimension = 65535;

// libpng reports errors by longjmp. Every libpng call runs inside one of the
// small functions below that hold no C++ objects, so the jump skips no
// destructor; the message waits in the Messages record until it is thrown.
struct Messages {
    char text[200] = {0};
    // Stays 0 unless writeData fails, which is how throwWriteFailure tells an I/O error from one
    // raised by libpng itself.
    int writeErrno = 0;
};

// The text is copied, cut to 199 characters if longer, because the jump abandons the stack frames
// the message may live in. libpng requires that an error handler never returns, hence the jump,
// which makes the setjmp of the running wrapper yield 1.
void onPngError(png_structp png, png_const_charp message) {
    auto* messages = static_cast<Messages*>(png_get_error_ptr(png));
    std::snprintf(messages->text, sizeof messages->text, "%s", message);
    png_longjmp(png, 1);
}

void onPngWarning(png_structp, png_const_charp) {}

// Blends one sample over white, with 127 added so that the division rounds to nearest. Alpha 255
// gives the value back and alpha 0 gives 255; black at alpha 128 gives (0 + 32385 + 127) / 255 =
// 127.
uint8_t overWhite(uint8_t value, uint8_t alpha) {
    return static_cast<uint8_t>((value * alpha + 255u * (255u - alpha) + 127u) / 255u);
}

struct ReadLayout {
    png_uint_32 width = 0;
    png_uint_32 height = 0;
    // Depth in the file, before the transforms: readPng takes both reduced16 and indexBits from
    // it.
    int bitDepth = 0;
    int colorType = 0;
    int channels = 0;  // after the transforms
    bool hasTrns = false;
};

bool readHeader(png_structp png, png_infop info, std::FILE* in, ReadLayout& layout) {
    // Each wrapper sets its own jump target, since the one set by an earlier wrapper is dead once
    // that function has returned.
    if (setjmp(png_jmpbuf(png))) return false;
    png_init_io(png, in);
    png_read_info(png, info);
    png_get_IHDR(png, info, &layout.width, &layout.height, &layout.bitDepth, &layout.colorType, nullptr,
                 nullptr, nullptr);
    layout.hasTrns = png_get_valid(png, info, PNG_INFO_tRNS) != 0;
    return true;
}

bool setTransforms(png_structp png, png_infop info, ReadLayout& layout) {
    if (setjmp(png_jmpbuf(png))) return false;
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
        // Gives each index a whole byte even at 1, 2 or 4 bits. The palette is not expanded, so
        // its transparency stays in tRNS for readPalette.
        png_set_packing(png);
    } else {
        png_set_expand(png);  // low-depth grey to 8 bits, tRNS to an alpha channel
        png_set_scale_16(png);
    }
    png_set_interlace_handling(png);
    png_read_update_info(png, info);
    // Valid only after png_read_update_info: grey with a tRNS chunk, for example, has 1 channel in
    // the file and 2 here. The row size in readPng depends on it.
    layout.channels = png_get_channels(png, info);
    return true;
}

bool readRows(png_structp png, png_bytepp rows) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_read_image(png, rows);
    // Reads on to the end of the file, so one cut off after its pixel data is refused too.
    png_read_end(png, nullptr);
    return true;
}

class ReadStructs {
public:
    explicit ReadStructs(Messages& messages)
        : png_(png_create_read_struct(PNG_LIBPNG_VER_STRING, &messages, onPngError, onPngWarning)) {
        // info_ stays null when either creation fails, so callers need to test info() alone.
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

void readPalette(png_structp png, png_infop info, RasterImage& image) {
    png_colorp colours = nullptr;
    int count = 0;
    png_get_PLTE(png, info, &colours, &count);
    png_bytep alphas = nullptr;
    int alphaCount = 0;
    png_get_tRNS(png, info, &alphas, &alphaCount, nullptr);
    for (int i = 0; i < count; ++i) {
        Rgb c{colours[i].red, colours[i].green, colours[i].blue};
        // tRNS may be shorter than the palette, or absent with alphaCount 0; entries beyond it are
        // opaque.
        if (i < alphaCount && alphas[i] != 255) {
            c = Rgb{overWhite(c.r, alphas[i]), overWhite(c.g, alphas[i]), overWhite(c.b, alphas[i])};
            image.compositedAlpha = true;
        }
        image.palette.push_back(c);
    }
}

void readResolution(png_structp png, png_infop info, RasterImage& image) {
    png_uint_32 x = 0;
    png_uint_32 y = 0;
    int unit = 0;
    // Without a pHYs chunk, or with one that gives only an aspect ratio, the image keeps its
    // default resolution.
    if (png_get_pHYs(png, info, &x, &y, &unit) == 0 || unit != PNG_RESOLUTION_METER) return;
    auto toDpi = [](png_uint_32 perMetre) {
        // An inch is 0.0254 m, so dpi = perMetre * 254 / 10000, rounded to nearest: 11811 gives
        // (2999994 + 5000) / 10000 = 300. The product needs 64 bits.
        return static_cast<uint32_t>((static_cast<uint64_t>(perMetre) * 254 + 5000) / 10000);
    };
    image.resolution = Resolution{toDpi(x), toDpi(y), true};
}

// Turns the decoded G, GA, RGB or RGBA rows into the image's samples.
void storePixels(const std::vector<uint8_t>& decoded, int channels, RasterImage& image) {
    const bool colour = channels >= 3;
    const bool alpha = channels == 2 || channels == 4;
    image.kind = colour ? PixelKind::Rgb : PixelKind::Gray;
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    const size_t out = colour ? 3 : 1;
    image.samples.resize(pixels * out);
    for (size_t p = 0; p < pixels; ++p) {
        const uint8_t* src = decoded.data() + p * channels;
        // Alpha is the last channel of a pixel. Without one, 255 makes overWhite return each
        // sample unchanged.
        const uint8_t a = alpha ? src[channels - 1] : 255;
        if (a != 255) image.compositedAlpha = true;
        for (size_t c = 0; c < out; ++c) image.samples[p * out + c] = overWhite(src[c], a);
    }
}

}  // namespace

RasterImage readPng(std::FILE* in, const std::string& display) {
    Messages messages;
    ReadStructs structs(messages);
    if (structs.info() == nullptr) throw Failure(display, "out of memory");
    ReadLayout layout;
    if (!readHeader(structs.png(), structs.info(), in, layout)) {
        throw Failure(display, std::string("not a readable PNG file: ") + messages.text);
    }
    // Checked before the pixel buffer is sized from these dimensions.
    if (layout.width > MaxWpgDimension || layout.height > MaxWpgDimension) {
        throw Failure(display, std::to_string(layout.width) + " x " + std::to_string(layout.height) +
                                   " pixels: WPG images are at most 65,535 pixels wide and high");
    }
    if (!setTransforms(structs.png(), structs.info(), layout)) throw Failure(display, messages.text);

    RasterImage image;
    image.width = layout.width;
    image.height = layout.height;
    image.reduced16 = layout.bitDepth == 16;
    readResolution(structs.png(), structs.info(), image);

    // Every sample is one byte after setTransforms, so a row is width times channels, with no
    // padding.
    const size_t rowBytes = static_cast<size_t>(layout.width) * layout.channels;
    std::vector<uint8_t> decoded(rowBytes * layout.height);
    std::vector<png_bytep> rows(layout.height);
    for (png_uint_32 y = 0; y < layout.height; ++y) rows[y] = decoded.data() + y * rowBytes;
    if (!readRows(structs.png(), rows.data())) {
        throw Failure(display, std::string("damaged PNG file: ") + messages.text);
    }
    if (layout.colorType == PNG_COLOR_TYPE_PALETTE) {
        image.kind = PixelKind::Indexed;
        image.indexBits = layout.bitDepth;
        readPalette(structs.png(), structs.info(), image);
        // One byte per index whatever indexBits says; readPalette has already blended the colours,
        // so the indices need no change.
        image.samples = std::move(decoded);
    } else {
        storePixels(decoded, layout.channels, image);
    }
    return image;
}

// Lives on the heap at a fixed address, because libpng holds pointers to it and to its messages
// from one call to the next.
struct PngRowWriter::State {
    std::FILE* out;
    std::string display;
    Messages messages;
    png_structp png = nullptr;
    png_infop info = nullptr;
};

namespace {

void writeData(png_structp png, png_bytep data, png_size_t length) {
    auto* state = static_cast<PngRowWriter::State*>(png_get_io_ptr(png));
    if (std::fwrite(data, 1, length, state->out) != length) {
        // Saved at once, before a later call can change errno. png_error does not return: it
        // leaves through onPngError.
        state->messages.writeErrno = errno;
        png_error(png, "write failed");
    }
}

// Does nothing, yet must be given: with a null flush function libpng would use its own, which
// treats the I/O pointer as a FILE, and here that is a State. Bytes may thus remain in the
// stream's buffer after finish(), so the caller has to flush it to learn of a late write error.
void flushData(png_structp) {}

bool writeHeader(png_structp png, png_infop info, const WpgImage& image, PngRowWriter::State* state) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_set_write_fn(png, state, writeData, flushData);
    png_set_IHDR(png, info, image.width, image.height, image.depth, PNG_COLOR_TYPE_PALETTE, PNG_INTERLACE_NONE,
                 PNG_COMPRESSION_TYPE_DEFAULT, PNG_FILTER_TYPE_DEFAULT);
    png_color colours[256];
    // Bounds the copy to the 256 entries of colours.
    const int count = static_cast<int>(std::min<size_t>(image.palette.size(), 256));
    for (int i = 0; i < count; ++i) {
        colours[i] = png_color{image.palette[i].r, image.palette[i].g, image.palette[i].b};
    }
    png_set_PLTE(png, info, colours, count);
    if (image.resolution.known) {
        // WPG resolutions are dots per inch; pHYs counts per metre.
        auto toPerMetre = [](uint32_t dpi) {
            // The inverse of toDpi, rounded to nearest: 300 dpi gives 3000127 / 254 = 11811, which
            // reads back as 300.
            return static_cast<png_uint_32>((static_cast<uint64_t>(dpi) * 10000 + 127) / 254);
        };
        png_set_pHYs(png, info, toPerMetre(image.resolution.x), toPerMetre(image.resolution.y),
                     PNG_RESOLUTION_METER);
    }
    png_write_info(png, info);
    // Lets row() take one index per byte; libpng packs them to image.depth bits.
    png_set_packing(png);
    return true;
}

bool writeOneRow(png_structp png, const uint8_t* indices) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_row(png, indices);
    return true;
}

bool writeEnd(png_structp png, png_infop info) {
    if (setjmp(png_jmpbuf(png))) return false;
    png_write_end(png, info);
    return true;
}

}  // namespace

PngRowWriter::PngRowWriter(std::FILE* out, std::string display) : state_(new State{out, std::move(display), {}}) {
    state_->png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &state_->messages, onPngError, onPngWarning);
    if (state_->png != nullptr) state_->info = png_create_info_struct(state_->png);
    if (state_->info == nullptr) throw Failure(state_->display, "out of memory");
}

PngRowWriter::~PngRowWriter() { png_destroy_write_struct(&state_->png, state_->info ? &state_->info : nullptr); }

namespace {
// Prefers the system's reason, since libpng's text for a failed write is only the fixed "write
// failed".
[[noreturn]] void throwWriteFailure(const PngRowWriter::State& state) {
    if (state.messages.writeErrno != 0) {
        throw Failure(state.display, "cannot write: " + systemReason(state.messages.writeErrno));
    }
    throw Failure(state.display, std::string("cannot write PNG: ") + state.messages.text);
}
}  // namespace

void PngRowWriter::begin(const WpgImage& image) {
    if (!writeHeader(state_->png, state_->info, image, state_.get())) throwWriteFailure(*state_);
}

// The row number is ignored: rows land in the file in the order of the calls.
void PngRowWriter::row(const uint8_t* indices, uint32_t) {
    if (!writeOneRow(state_->png, indices)) throwWriteFailure(*state_);
}

void PngRowWriter::finish() {
    if (!writeEnd(state_->png, state_->info)) throwWriteFailure(*state_);
}

}  // namespace wpgtool
