// SPDX-License-Identifier: MIT
// Colour quantization through libimagequant, in the plugin "quantizer"
// (host/plugins.h), which brings libimagequant and its OpenMP run-time along
// once an image has more colours than a WPG palette holds. Plain records and
// result codes, since the rest of the quantization (the palette's order, the
// plan) is the program's own.
#ifndef WPG_IMAGEIO_QUANTIZER_H
#define WPG_IMAGEIO_QUANTIZER_H

#include <cstdint>

namespace wpgtool {

struct QuantizeRequest {
    const uint8_t* const* rgbaRows;   // `height` rows of `width` RGBA pixels
    uint32_t width;
    uint32_t height;
    int maxColours;                   // 2 to 256
    bool dither;
    uint8_t* const* indexRows;        // filled: `height` rows of `width` indices
};

struct QuantizedPalette {
    uint32_t count;
    uint8_t rgb[256][3];
};

enum QuantizeResult : int { QuantizeOk = 0, QuantizeOutOfMemory = 1, QuantizeFailed = 2 };

struct QuantizerEntries {
    // A QuantizeResult; the palette of the indices once QuantizeOk.
    int (*quantize)(const QuantizeRequest* request, QuantizedPalette* palette);
};

}  // namespace wpgtool

#endif
