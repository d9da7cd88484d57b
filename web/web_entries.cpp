// SPDX-License-Identifier: MIT
// The entries of the WebAssembly program wpg-core that wpg.js calls. A WPG
// file is described, each of its bitmaps decoded, and an image written,
// through the host library as `wpg info` and `wpg convert` do, over the
// kernel's files in memory; every failure is the host library's one-line
// reason. Across the boundary go plain records (web_calls.h).
#include <emscripten/emscripten.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

#include "drawing_file.h"
#include "failure.h"
#include "file_palette.h"
#include "frames.h"
#include "image.h"
#include "memory_files.h"
#include "raster_rows.h"
#include "text.h"
#include "web_calls.h"
#include "wpg_format.h"
#include "wpg_host.h"

namespace {

using namespace wpgtool;
using wpgweb::InputName;
using wpgweb::OutputName;
using wpgweb::WebCall;
using wpgweb::WebResult;

// How decode hands the rows over.
enum RowLayout : int32_t {
    OneIndexAByte = 0,
    PngRows = 1,  // a filter byte of 0, then the packed row, its bits after the last pixel cleared
};

// The tool's default pixel limit: an image is held whole here, and the
// build's memory ends at 2 GiB.
constexpr ReadLimits Limits{DefaultMaxPixels, false};

void putInput(const uint8_t* bytes, uint32_t size) {
    memoryfiles::put(pathToUtf16(InputName), memoryfiles::Bytes(bytes, bytes + size));
}

// A 1-bit row as one index a byte, eight at a time: a page of 5,100 x 6,600
// has 33.7 million of them.
void unpackBits(const uint8_t* packed, uint32_t width, uint8_t* indices) {
    static const auto spread = [] {
        std::array<uint64_t, 256> table{};
        for (uint32_t byte = 0; byte < 256; ++byte) {
            uint8_t eight[8];
            for (uint32_t bit = 0; bit < 8; ++bit) eight[bit] = (byte >> (7 - bit)) & 1;
            std::memcpy(&table[byte], eight, 8);
        }
        return table;
    }();
    const uint32_t whole = width / 8;
    for (uint32_t i = 0; i < whole; ++i) std::memcpy(indices + 8 * i, &spread[packed[i]], 8);
    for (uint32_t x = 8 * whole; x < width; ++x) indices[x] = bitAt(packed, x);
}

// The rows of a bitmap held whole in the layout asked for, and the palette
// every index of them finds its colour in. A 24-bit bitmap's rows are its
// colours and have none.
class HeldRows : public IndexedRowSink {
public:
    HeldRows(RowLayout layout, WebCall& call) : layout_(layout), call_(call) {}

    void begin(const WpgImage& image) override {
        // An image without pixels is refused here, as the tool refuses it.
        checkRasterSize(image.width, image.height, Limits, InputName);
        image_ = image;
        indexed_ = isIndexedDepth(image.depth);
        packedBytes_ = rowBytesAt(image.depth, image.width);
        const size_t pixelBytes = indexed_ ? 1 : 3;
        rowBytes_ = layout_ == OneIndexAByte ? pixelBytes * image.width : 1 + packedBytes_;
        lastByteMask_ = indexed_ ? lastByteMask(image.width, image.depth) : 0xFF;
        const size_t reachable = indexed_ ? size_t{1} << image.depth : 0;
        named_ = std::min(image.palette.size(), reachable);
        shortPalette_ = named_ < reachable;
        if (shortPalette_ && layout_ == PngRows) indices_.assign(image.width, 0);
        call_.data.assign(rowBytes_ * image.height, 0);
    }

    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        uint8_t* out = call_.data.data() + rowBytes_ * rowIndex;
        const uint32_t width = image_.width;
        if (layout_ == OneIndexAByte && indexed_) {
            if (image_.depth == 1) unpackBits(packed, width, out);
            else unpackRow(packed, image_.depth, width, out);
            if (shortPalette_) highest_ = std::max<int>(highest_, *std::max_element(out, out + width));
            return;
        }
        if (layout_ == OneIndexAByte) {
            std::memcpy(out, packed, packedBytes_);
            return;
        }
        std::memcpy(out + 1, packed, packedBytes_);
        if (packedBytes_ > 0) out[packedBytes_] &= lastByteMask_;
        if (shortPalette_) {
            unpackRow(packed, image_.depth, width, indices_.data());
            highest_ = std::max<int>(highest_, *std::max_element(indices_.begin(), indices_.end()));
        }
    }

    // As the tool's PNG writer names them: the colour map as far as the
    // depth reaches, and black for the indices past a short map that the
    // rows use.
    void finish() override {
        const size_t count = std::max(named_, static_cast<size_t>(highest_ + 1));
        call_.palette.assign(count * 3, 0);
        for (size_t i = 0; i < named_; ++i) {
            call_.palette[3 * i] = image_.palette[i].r;
            call_.palette[3 * i + 1] = image_.palette[i].g;
            call_.palette[3 * i + 2] = image_.palette[i].b;
        }
    }

private:
    RowLayout layout_;
    WebCall& call_;
    WpgImage image_;
    bool indexed_ = true;
    size_t packedBytes_ = 0;
    size_t rowBytes_ = 0;
    uint8_t lastByteMask_ = 0xFF;
    size_t named_ = 0;
    bool shortPalette_ = false;
    int highest_ = -1;
    std::vector<uint8_t> indices_;  // one row, for the highest index of a PNG row
};

void setResolution(WebResult& record, const Resolution& resolution) {
    record.resolutionKnown = resolution.known ? 1 : 0;
    record.xResolution = static_cast<int32_t>(resolution.x);
    record.yResolution = static_cast<int32_t>(resolution.y);
    record.xDotsPerMetre = dotsPerMetre(resolution.x);
    record.yDotsPerMetre = dotsPerMetre(resolution.y);
}

// The colours `wpg info --json` gives a bitmap: -1 for its null.
int32_t coloursOf(const FrameInfo& frame) {
    return frame.loadable && isIndexedDepth(frame.depth) ? frame.colours : -1;
}

// Each bitmap as eight words in call.data (wpg.js's FrameWords): width,
// height, depth, colours, x and y resolution, whether the resolution is
// known, whether the bitmap can be loaded.
void appendFrame(WebCall& call, const FrameInfo& frame) {
    const int32_t words[] = {static_cast<int32_t>(frame.width), static_cast<int32_t>(frame.height), frame.depth,
                             coloursOf(frame), static_cast<int32_t>(frame.resolution.x),
                             static_cast<int32_t>(frame.resolution.y), frame.resolution.known ? 1 : 0,
                             frame.loadable ? 1 : 0};
    const auto* bytes = reinterpret_cast<const uint8_t*>(words);
    call.data.insert(call.data.end(), bytes, bytes + sizeof words);
}

// As `wpg info` describes the file: its first bitmap (a version 1 file's as
// the module describes it), how many it holds, and each of them.
void describe(WebCall& call, const uint8_t* bytes, uint32_t size) {
    putInput(bytes, size);
    const WpgBitmaps file = examineBitmaps(InputName, InputName);
    // A drawing is read by the drawings' program (drawing_entries.cpp).
    if (file.drawing) {
        call.record.drawing = 1;
        return;
    }
    if (file.count() == 0) throw Failure(InputName, noBitmapReason(file));
    WebResult& record = call.record;
    forEachFrame(file, [&](const FrameInfo& frame, const std::function<Frame()>&) {
        if (frame.index == 0 && file.version == 1) {
            const WpgFileInfo info = queryWpg(file.examined, InputName);
            record.width = info.width;
            record.height = info.height;
            record.depth = info.depth;
            record.colours = info.loadable ? info.colorCount : -1;
            setResolution(record, Resolution{static_cast<uint32_t>(info.xResolution),
                                             static_cast<uint32_t>(info.yResolution), true});
        } else if (frame.index == 0) {
            record.width = static_cast<int32_t>(frame.width);
            record.height = static_cast<int32_t>(frame.height);
            record.depth = frame.depth;
            record.colours = coloursOf(frame);
            setResolution(record, frame.resolution);
        }
        appendFrame(call, frame);
    });
    record.bitmaps = static_cast<int32_t>(file.count());
}

// The order of `wpg convert`: what is wrong with the file or the bitmap,
// then a size over the limit before any row is decoded.
void decode(WebCall& call, const uint8_t* bytes, uint32_t size, uint32_t index, RowLayout layout) {
    putInput(bytes, size);
    const WpgBitmaps file = examineBitmaps(InputName, InputName);
    const Frame frame = describeFrame(file, index);
    if (frame.info.width != 0 && frame.info.height != 0) {
        checkRasterSize(frame.info.width, frame.info.height, Limits, InputName);
    }
    HeldRows rows(layout, call);
    loadFrame(file, frame, rows);
    WebResult& record = call.record;
    record.width = static_cast<int32_t>(frame.info.width);
    record.height = static_cast<int32_t>(frame.info.height);
    record.depth = frame.info.depth;
    record.bitmaps = static_cast<int32_t>(file.count());
    setResolution(record, frame.info.resolution);
}

// The depth and colour map by the rule of every writer (filePalette), then
// the module's save.
void encode(WebCall& call, uint32_t width, uint32_t height, int32_t depth, const uint8_t* palette, uint32_t colours,
            const uint8_t* indices, uint32_t xResolution, uint32_t yResolution) {
    checkRasterSize(width, height, Limits, OutputName);
    std::vector<Rgb> entries;
    for (uint32_t i = 0; i < colours; ++i) entries.push_back(Rgb{palette[3 * i], palette[3 * i + 1], palette[3 * i + 2]});
    FilePalette file;
    try {
        file = filePalette(std::move(entries), depth);
    } catch (const std::invalid_argument& wrong) {
        throw Failure(OutputName, wrong.what());
    }
    IndexedImage image;
    image.width = width;
    image.height = height;
    image.depth = file.depth;
    image.palette = file.colours;
    image.resolution = Resolution{xResolution, yResolution, xResolution != 0 || yResolution != 0};
    image.indices.assign(indices, indices + size_t{width} * height);
    const uint8_t highest = *std::max_element(image.indices.begin(), image.indices.end());
    if (highest >= colours) {
        throw Failure(OutputName, "uses colour index " + withThousands(highest) + ", past its palette of " +
                                      withThousands(colours) + (colours == 1 ? " colour" : " colours"));
    }
    if (file.flipped) {
        for (uint8_t& index : image.indices) index ^= 1;
    }
    saveWpg(OutputName, OutputName, image);
    call.data = memoryfiles::take(pathToUtf16(OutputName));
    WebResult& record = call.record;
    record.width = static_cast<int32_t>(width);
    record.height = static_cast<int32_t>(height);
    record.depth = file.depth;
    record.colours = static_cast<int32_t>(file.colours.size());
    setResolution(record, image.resolution);
}

}  // namespace

extern "C" {

EMSCRIPTEN_KEEPALIVE WebCall* wpgDescribe(const uint8_t* bytes, uint32_t size) {
    return wpgweb::runCall([&](WebCall& call) { describe(call, bytes, size); });
}

EMSCRIPTEN_KEEPALIVE WebCall* wpgDecode(const uint8_t* bytes, uint32_t size, uint32_t frame, int32_t layout) {
    return wpgweb::runCall([&](WebCall& call) {
        decode(call, bytes, size, frame, layout == PngRows ? PngRows : OneIndexAByte);
    });
}

// `palette`: `colours` entries of red, green and blue; `indices`: one a
// pixel, rows top first; `depth` 0 for the least that holds the palette.
EMSCRIPTEN_KEEPALIVE WebCall* wpgEncode(uint32_t width, uint32_t height, int32_t depth, const uint8_t* palette,
                                        uint32_t colours, const uint8_t* indices, uint32_t xResolution,
                                        uint32_t yResolution) {
    return wpgweb::runCall([&](WebCall& call) {
        encode(call, width, height, depth, palette, colours, indices, xResolution, yResolution);
    });
}

}  // extern "C"
