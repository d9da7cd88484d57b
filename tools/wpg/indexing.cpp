/*
 * Reduces an image in memory to palette indices at a depth of 1, 4 or 8 bits, by the least lossy
 * way that fits. toIndexed first lets keepIndices move the samples and palette out of an indexed
 * image. If that declines, it collects the distinct colours and either maps each pixel exactly or
 * has libimagequant choose fewer colours. keepIndices must decline before it moves anything,
 * because the later ways read the same image. Size and resolution are filled in last, whichever
 * way was taken.
 */
#include "indexing.h"

#include <libimagequant.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

namespace wpgtool {
namespace {

// Used when a file states none: the usual screen resolution of WPG writers.
constexpr uint32_t DefaultDpi = 75;

// The smallest depth that holds so many colours: 2 give 1 bit, 3 give 4 bits, 17 give 8 bits.
int depthFor(size_t colours) {
    if (colours <= 2) return 1;
    if (colours <= 16) return 4;
    return 8;
}

// Packs a colour into 24 bits, red highest, so that integers sort and compare as colours do: {1,
// 2, 3} becomes 0x010203, black is 0 and white 0xFFFFFF. colourOf undoes it.
uint32_t key(Rgb c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }
Rgb colourOf(uint32_t k) { return Rgb{uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)}; }

Rgb pixelColour(const RasterImage& image, size_t p) {
    if (image.kind == PixelKind::Rgb) {
        const uint8_t* s = image.samples.data() + 3 * p;
        return Rgb{s[0], s[1], s[2]};
    }
    if (image.kind == PixelKind::Gray) return Rgb{image.samples[p], image.samples[p], image.samples[p]};
    const uint8_t index = image.samples[p];
    // An index past the palette reads as black instead of reading outside it.
    return index < image.palette.size() ? image.palette[index] : Rgb{};
}

// Sorts one key a pixel and drops the repeats. The ascending result is what the binary search in
// exactPalette relies on.
std::vector<uint32_t> distinctColours(const RasterImage& image) {
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    std::vector<uint32_t> keys(pixels);
    for (size_t p = 0; p < pixels; ++p) keys[p] = key(pixelColour(image, p));
    std::sort(keys.begin(), keys.end());
    keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
    return keys;
}

// Sorted colours put black before white, the order every reader shows right
// for a 1-bit file.
IndexedImage exactPalette(const RasterImage& image, const std::vector<uint32_t>& colours, int depth) {
    IndexedImage out;
    out.depth = depth;
    for (uint32_t k : colours) out.palette.push_back(colourOf(k));
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    out.indices.resize(pixels);
    for (size_t p = 0; p < pixels; ++p) {
        const uint32_t k = key(pixelColour(image, p));
        // Each key is present, since `colours` came from these same pixels, so lower_bound lands
        // on it and its position is the index. toIndexed calls this with at most 256 colours, so
        // the index fits a byte.
        out.indices[p] = static_cast<uint8_t>(std::lower_bound(colours.begin(), colours.end(), k) - colours.begin());
    }
    return out;
}

// One deleter for the three libimagequant handles; the pointer's type picks the destroy call.
struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

IndexedImage quantize(const RasterImage& image, int maxDepth, bool dither) {
    const size_t pixels = static_cast<size_t>(image.width) * image.height;
    std::vector<uint8_t> rgba(pixels * 4);
    for (size_t p = 0; p < pixels; ++p) {
        const Rgb c = pixelColour(image, p);
        rgba[4 * p] = c.r;
        rgba[4 * p + 1] = c.g;
        rgba[4 * p + 2] = c.b;
        // Alpha was composited earlier, so each pixel is opaque.
        rgba[4 * p + 3] = 255;
    }
    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr || liq_set_max_colors(attr.get(), 1 << maxDepth) != LIQ_OK) throw std::bad_alloc();
    // The library reads from `rgba` without copying it, so that buffer must outlive liqImage.
    std::unique_ptr<liq_image, LiqDeleter> liqImage(liq_image_create_rgba(
        attr.get(), rgba.data(), static_cast<int>(image.width), static_cast<int>(image.height), 0));
    if (!liqImage) throw std::bad_alloc();
    liq_result* raw = nullptr;
    if (liq_image_quantize(liqImage.get(), attr.get(), &raw) != LIQ_OK) {
        throw std::runtime_error("colour quantization failed");
    }
    std::unique_ptr<liq_result, LiqDeleter> result(raw);
    liq_set_dithering_level(result.get(), dither ? 1.0f : 0.0f);
    IndexedImage out;
    out.indices.resize(pixels);
    if (liq_write_remapped_image(result.get(), liqImage.get(), out.indices.data(), pixels) != LIQ_OK) {
        throw std::runtime_error("colour quantization failed");
    }
    // Fetched after the remapping, which may still adjust the palette.
    const liq_palette* palette = liq_get_palette(result.get());
    for (unsigned i = 0; i < palette->count; ++i) {
        out.palette.push_back(Rgb{palette->entries[i].r, palette->entries[i].g, palette->entries[i].b});
    }
    // The library may settle on fewer colours than allowed, so the depth follows the real count.
    out.depth = depthFor(out.palette.size());
    return out;
}

// A palette image keeps its indices when they fit the depth.
bool keepIndices(RasterImage& image, const IndexingOptions& options, IndexedImage& out) {
    // Stays -1 for an image without samples, which then passes the checks below.
    int highest = -1;
    for (uint8_t index : image.samples) highest = std::max<int>(highest, index);
    // Indices past the palette show black, as they do in a WPG file.
    if (highest >= static_cast<int>(image.palette.size())) image.palette.resize(highest + 1u);
    // With automatic depth the source's bits are a lower bound: a 4-bit image with 2 colours stays
    // at 4 bits.
    const int floor = image.indexBits <= 1 ? 1 : image.indexBits <= 4 ? 4 : 8;
    int depth = options.depth;
    if (depth == 0) depth = std::max(floor, depthFor(image.palette.size()));
    const size_t capacity = size_t{1} << depth;
    // Declines while image.samples is still in place. Index 20 at depth 4 is past the 16 entries,
    // so the image takes the other ways.
    if (highest >= static_cast<int>(capacity)) return false;
    // Only unused entries are cut, since the highest index is below the capacity.
    if (image.palette.size() > capacity) image.palette.resize(capacity);
    out.depth = depth;
    out.palette = std::move(image.palette);
    out.indices = std::move(image.samples);
    return true;
}

}  // namespace

IndexedImage toIndexed(RasterImage image, const IndexingOptions& options, IndexingReport& report) {
    IndexedImage out;
    const bool kept = image.kind == PixelKind::Indexed && keepIndices(image, options, out);
    if (!kept) {
        const std::vector<uint32_t> colours = distinctColours(image);
        const int limitDepth = options.depth == 0 ? 8 : options.depth;
        if (colours.size() <= (size_t{1} << limitDepth)) {
            out = exactPalette(image, colours, options.depth == 0 ? depthFor(colours.size()) : options.depth);
        } else {
            out = quantize(image, limitDepth, options.dither);
            // A requested depth holds even when the quantized palette would fit a smaller one.
            if (options.depth != 0) out.depth = options.depth;
            report.quantized = true;
            report.coloursBefore = colours.size();
            report.coloursAfter = static_cast<uint32_t>(out.palette.size());
        }
    }
    out.width = image.width;
    out.height = image.height;
    out.resolution = image.resolution.known ? image.resolution : Resolution{DefaultDpi, DefaultDpi, true};
    // The file holds 16 bits of each.
    out.resolution.x = std::min<uint32_t>(out.resolution.x, 65535);
    out.resolution.y = std::min<uint32_t>(out.resolution.y, 65535);
    return out;
}

}  // namespace wpgtool
