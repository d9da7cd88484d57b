// The tool's own images, on its side of the filter's callbacks.
#ifndef WPG_TOOL_IMAGE_H
#define WPG_TOOL_IMAGE_H

#include <cstdint>
#include <vector>

namespace wpgtool {

struct Rgb {
    uint8_t r = 0;
    uint8_t g = 0;
    uint8_t b = 0;
};

inline bool operator==(Rgb a, Rgb b) { return a.r == b.r && a.g == b.g && a.b == b.b; }
inline bool operator!=(Rgb a, Rgb b) { return !(a == b); }

// Dots per inch, as a WPG file carries them.
struct Resolution {
    uint32_t x = 0;
    uint32_t y = 0;
    bool known = false;
};

enum class PixelKind { Indexed, Gray, Rgb };

// An image read from PNG or PNM: 8-bit samples, alpha already composited.
struct RasterImage {
    uint32_t width = 0;
    uint32_t height = 0;
    PixelKind kind = PixelKind::Rgb;
    int indexBits = 8;               // Indexed: the source's bits per index
    std::vector<Rgb> palette;        // Indexed only
    std::vector<uint8_t> samples;    // row-major; 1 byte a pixel, 3 for Rgb
    Resolution resolution;
    bool compositedAlpha = false;    // some pixel was not opaque
    bool reduced16 = false;          // samples were wider than 8 bits
};

// An image ready for a WPG file: one byte an index, depth 1, 4 or 8.
struct IndexedImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 8;
    std::vector<Rgb> palette;        // at most 2^depth entries
    std::vector<uint8_t> indices;    // width * height
    Resolution resolution;
};

// What a WPG load hands its row sink before the first row.
struct WpgImage {
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;
    std::vector<Rgb> palette;        // covers every index the rows use
    bool hasColourMap = false;
    Resolution resolution;
};

// Receives a WPG file's rows as they are decoded, one index a byte.
class IndexedRowSink {
public:
    virtual ~IndexedRowSink() = default;
    virtual void begin(const WpgImage& image) = 0;
    virtual void row(const uint8_t* indices, uint32_t rowIndex) = 0;
    virtual void finish() = 0;
};

inline uint32_t packedRowBytes(uint32_t width, int depth) {
    if (depth == 1) return (width + 7) / 8;
    if (depth == 4) return (width + 1) / 2;
    return width;
}

}  // namespace wpgtool

#endif
