// SPDX-License-Identifier: MIT
// What the entries of the WebAssembly programs hand back to wpg.js: a plain
// record that wpg.js reads word by word, and the storage it points into.
// Every entry runs its work through runCall, which turns any failure into
// the record's message.
#ifndef WPG_WEB_WEB_CALLS_H
#define WPG_WEB_WEB_CALLS_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace wpgweb {

// wpg.js reads it as 32-bit words in this order (pointers are 32 bits in
// this build), then two doubles.
struct WebResult {
    int32_t ok;                 // 1, or 0 with `message`
    const char* message;        // the reason, UTF-8
    int32_t width;
    int32_t height;
    int32_t depth;
    int32_t colours;            // entries of the colour map, 0 for none; -1 at a depth the filter does not read
    int32_t xResolution;        // dots per inch
    int32_t yResolution;
    int32_t bitmaps;
    int32_t paletteCount;
    const uint8_t* palette;     // paletteCount entries of red, green and blue
    const uint8_t* data;        // what the entry made: indices, PNG rows, a WPG file, an SVG document
    uint32_t dataSize;
    uint32_t xDotsPerMetre;     // the resolution as a PNG's pHYs gives it
    uint32_t yDotsPerMetre;
    int32_t drawing;            // 1 for a drawing: vector records and no bitmap
    int32_t drawingVersion;
    int32_t resolutionKnown;    // 0 where the file gives no resolution
    double widthInches;         // a drawing's size
    double heightInches;
};
static_assert(offsetof(WebResult, resolutionKnown) == 17 * 4 && offsetof(WebResult, widthInches) == 72 &&
                  offsetof(WebResult, heightInches) == 80,
              "wpg.js reads 18 words, then two doubles from byte 72");

// An entry's result and the storage it points into, until wpgRelease.
struct WebCall {
    WebResult record{};
    std::string message;
    std::vector<uint8_t> palette;
    std::vector<uint8_t> data;
};

// The names of the kernel's files in memory. Messages leave the name out,
// so no name of the user's is needed here.
constexpr char InputName[] = "input.wpg";
constexpr char OutputName[] = "output.wpg";

// A new call with `work`'s result, or its failure's reason; nullptr only
// when there is no memory for the call itself.
WebCall* runCall(const std::function<void(WebCall&)>& work);

}  // namespace wpgweb

#endif
