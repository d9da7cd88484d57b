// SPDX-License-Identifier: MIT
#include "indexing.h"

#include <algorithm>
#include <cstring>
#include <new>
#include <stdexcept>

#include "file_palette.h"
#include "plugins.h"
#include "quantizer.h"
#include "wpg_format.h"

namespace wpgtool {
namespace {

// Used when a file states none: the usual screen resolution of WPG writers.
constexpr uint32_t DefaultDpi = 75;
constexpr uint32_t RgbColours = 1u << 24;

int naturalDepthOf(int indexBits) { return indexBits <= 1 ? 1 : indexBits <= 4 ? 4 : 8; }

uint32_t keyOf(Rgb c) { return (uint32_t{c.r} << 16) | (uint32_t{c.g} << 8) | c.b; }
Rgb colourOf(uint32_t k) { return Rgb{uint8_t(k >> 16), uint8_t(k >> 8), uint8_t(k)}; }

// An Rgbx pixel's red, green and blue as one number, read in one load: the
// census's and the colour table's key (blue in the high bits on a
// little-endian machine; any one-to-one key serves them).
uint32_t pixelKey(const uint8_t* pixel) {
    uint32_t v;
    std::memcpy(&v, pixel, 4);
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) return v >> 8;
    return v & 0xFFFFFFu;
}

Rgb colourOfPixelKey(uint32_t k) {
    uint8_t pixel[4];
    if constexpr (__BYTE_ORDER__ == __ORDER_BIG_ENDIAN__) k <<= 8;
    std::memcpy(pixel, &k, 4);
    return Rgb{pixel[0], pixel[1], pixel[2]};
}

IndexPlan identityPlan() {
    IndexPlan plan;
    for (int i = 0; i < 256; ++i) plan.table[i] = static_cast<uint8_t>(i);
    return plan;
}

// The file's depth and colour map for `palette` (see filePalette), with the
// plan's indices moved to match.
void takeFilePalette(IndexPlan& plan, std::vector<Rgb> palette, int askedDepth, int leastDepth = 1) {
    FilePalette file = filePalette(std::move(palette), askedDepth, leastDepth);
    plan.depth = file.depth;
    plan.palette = std::move(file.colours);
    if (file.flipped) {
        for (uint8_t& index : plan.table) index ^= 1;
    }
}

// Keeps a palette image's indices; indices past its palette show black, as
// they do in a WPG file.
IndexPlan keptIndices(const RasterHeader& header, int askedDepth, size_t usedEntries) {
    std::vector<Rgb> palette = header.palette;
    if (palette.size() < usedEntries) palette.resize(usedEntries);
    if (askedDepth != 0) palette.resize(std::min(palette.size(), size_t{1} << askedDepth));
    const size_t named = palette.size();
    // At 1 bit an index 1 past the palette is a black second colour.
    if (named < 2) palette.resize(2);
    IndexPlan plan = identityPlan();
    takeFilePalette(plan, std::move(palette), askedDepth, naturalDepthOf(header.indexBits));
    if (plan.depth != 1) plan.palette.resize(named);
    return plan;
}

Rgb valueColour(const RasterHeader& header, int value) {
    if (header.format == RowFormat::Gray) return Rgb{uint8_t(value), uint8_t(value), uint8_t(value)};
    return static_cast<size_t>(value) < header.palette.size() ? header.palette[value] : Rgb{};
}

uint32_t slotOf(uint32_t key) { return (key * 2654435761u) >> 22; }

// The slot that holds `key`, or the empty one where it goes.
uint32_t slotFor(const ColourTable& table, uint32_t key) {
    uint32_t slot = slotOf(key);
    while (table.keys[slot] != key && table.keys[slot] != ColourTable::Empty) {
        slot = (slot + 1) & (ColourTable::Slots - 1);
    }
    return slot;
}

uint8_t lookUp(const ColourTable& table, uint32_t key) { return table.indices[slotFor(table, key)]; }

void enter(ColourTable& table, uint32_t key, uint8_t index) {
    const uint32_t slot = slotFor(table, key);
    table.keys[slot] = key;
    table.indices[slot] = index;
}

const QuantizerEntries& quantizer() { return pluginEntries<QuantizerEntries>("quantizer"); }

}  // namespace

ColourCensus::ColourCensus(const RasterHeader& header)
    : format_(header.format), width_(header.width), scratch_(header.width) {}

bool ColourCensus::add(const uint8_t* row, uint8_t* indices) {
    if (format_ == RowFormat::Rgbx) return addColours(row, indices);
    if (format_ == RowFormat::Bits) {
        for (uint32_t x = 0; x < width_; ++x) used_[bitAt(row, x)] = true;
        return true;
    }
    std::memcpy(indices, row, width_);
    // Once every value is there, no row can add one.
    if (everyValueUsed_) return true;
    for (uint32_t x = 0; x < width_; ++x) used_[row[x]] = true;
    everyValueUsed_ = std::count(used_.begin(), used_.end(), true) == 256;
    return true;
}

// Runs of one colour are common: a pixel of the colour before it takes its
// index without a look-up.
bool ColourCensus::addColours(const uint8_t* row, uint8_t* indices) {
    if (!seen_.empty()) {
        addColourBits(row);
        return false;
    }
    uint32_t previous = ~0u;
    uint8_t index = 0;
    for (uint32_t x = 0; x < width_; ++x) {
        const uint32_t key = pixelKey(row + 4 * x);
        if (key != previous) {
            const uint32_t slot = slotFor(met_, key);
            if (met_.keys[slot] == ColourTable::Empty) {
                if (metKeys_.size() == 256) {
                    // A 257th colour: from here on the colours are only counted.
                    seen_.assign(RgbColours / 64, 0);
                    for (uint32_t k : metKeys_) seen_[k >> 6] |= uint64_t{1} << (k & 63);
                    addColourBits(row);
                    return false;
                }
                met_.keys[slot] = key;
                met_.indices[slot] = static_cast<uint8_t>(metKeys_.size());
                metKeys_.push_back(key);
            }
            index = met_.indices[slot];
            previous = key;
        }
        indices[x] = index;
    }
    return true;
}

void ColourCensus::addColourBits(const uint8_t* row) {
    uint64_t* seen = seen_.data();
    uint32_t previous = ~0u;
    for (uint32_t x = 0; x < width_; ++x) {
        const uint32_t key = pixelKey(row + 4 * x);
        if (key == previous) continue;
        seen[key >> 6] |= uint64_t{1} << (key & 63);
        previous = key;
    }
}

std::optional<IndexPlan> planFromHeader(const RasterHeader& header, const IndexingOptions& options) {
    if (header.format == RowFormat::Bits) {
        IndexPlan plan;
        plan.table[0] = 1;  // a PBM 0 is white
        plan.table[1] = 0;
        takeFilePalette(plan, {Rgb{0, 0, 0}, Rgb{255, 255, 255}}, options.depth);
        return plan;
    }
    if (header.format != RowFormat::Index) return std::nullopt;
    // Indices past what the asked depth holds may be unused: the census tells.
    const size_t reach = options.depth != 0 ? size_t{1} << options.depth : 256;
    if (options.depth != 0 && (options.depth < naturalDepthOf(header.indexBits) || header.palette.size() > reach)) {
        return std::nullopt;
    }
    return keptIndices(header, options.depth, 0);
}

IndexPlan planFromCensus(const RasterHeader& header, ColourCensus&& census, const IndexingOptions& options,
                         IndexingReport& report) {
    const size_t limit = size_t{1} << (options.depth != 0 ? options.depth : 8);
    IndexPlan plan = identityPlan();
    std::vector<Rgb> palette;

    if (header.format == RowFormat::Rgbx) {
        // The colours by pixel key: as they were met, or from the bits.
        const bool met = census.seen_.empty();
        uint64_t colours = census.metKeys_.size();
        if (!met) {
            colours = 0;
            for (uint64_t word : census.seen_) colours += static_cast<uint64_t>(__builtin_popcountll(word));
        }
        if (colours > limit) {
            plan.quantize = true;
            report.coloursBefore = colours;
            return plan;
        }
        std::vector<uint32_t> pixelKeys = census.metKeys_;
        for (size_t w = 0; !met && w < census.seen_.size(); ++w) {
            for (uint64_t bits = census.seen_[w]; bits != 0; bits &= bits - 1) {
                pixelKeys.push_back(static_cast<uint32_t>(w * 64 + __builtin_ctzll(bits)));
            }
        }
        std::vector<uint32_t> keys;  // in colour order, red the highest
        for (uint32_t k : pixelKeys) keys.push_back(keyOf(colourOfPixelKey(k)));
        std::sort(keys.begin(), keys.end());
        for (uint32_t k : keys) palette.push_back(colourOf(k));
        // The census's indices, the order the colours were met in, to places in the palette.
        for (size_t i = 0; met && i < census.metKeys_.size(); ++i) {
            const uint32_t k = keyOf(colourOfPixelKey(census.metKeys_[i]));
            plan.table[i] = static_cast<uint8_t>(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
        }
    } else {
        if (header.format == RowFormat::Index) {
            int highest = -1;
            for (int i = 0; i < 256; ++i) highest = census.used_[i] ? i : highest;
            if (static_cast<size_t>(highest + 1) <= limit) {
                return keptIndices(header, options.depth, static_cast<size_t>(highest + 1));
            }
        }
        std::vector<uint32_t> keys;
        for (int v = 0; v < 256; ++v) {
            if (census.used_[v]) keys.push_back(keyOf(valueColour(header, v)));
        }
        std::sort(keys.begin(), keys.end());
        keys.erase(std::unique(keys.begin(), keys.end()), keys.end());
        if (keys.size() > limit) {
            plan.quantize = true;
            report.coloursBefore = keys.size();
            return plan;
        }
        for (uint32_t k : keys) palette.push_back(colourOf(k));
        for (int v = 0; v < 256; ++v) {
            const uint32_t k = keyOf(valueColour(header, v));
            plan.table[v] = static_cast<uint8_t>(std::lower_bound(keys.begin(), keys.end(), k) - keys.begin());
        }
    }
    takeFilePalette(plan, std::move(palette), options.depth);
    if (header.format == RowFormat::Rgbx) {
        // Each colour of the sorted palette, by its pixel key, to its index.
        auto table = std::make_shared<ColourTable>();
        for (size_t i = 0; i < plan.palette.size(); ++i) {
            const Rgb c = plan.palette[i];
            const uint8_t pixel[4] = {c.r, c.g, c.b, 255};
            enter(*table, pixelKey(pixel), static_cast<uint8_t>(i));
        }
        plan.colours = std::move(table);
    }
    return plan;
}

void packIndexedRow(const IndexPlan& plan, RowFormat format, uint32_t width, const uint8_t* row, uint8_t* packed) {
    const std::array<uint8_t, 256>& table = plan.table;
    switch (format) {
    case RowFormat::Bits:
        if (plan.depth == 1) return copyPackedIndices(plan, width, row, packed);
        return packAtDepth(plan.depth, width, packed,
                           [&](uint32_t x) { return table[bitAt(row, x)]; });
    case RowFormat::Index:
    case RowFormat::Gray:
        return packAtDepth(plan.depth, width, packed, [&](uint32_t x) { return table[row[x]]; });
    case RowFormat::Rgbx: {
        const ColourTable& colours = *plan.colours;
        uint32_t lastKey = ~0u;
        uint8_t lastIndex = 0;
        return packAtDepth(plan.depth, width, packed, [&](uint32_t x) {
            const uint32_t key = pixelKey(row + 4 * x);
            if (key != lastKey) {
                lastKey = key;
                lastIndex = lookUp(colours, key);
            }
            return lastIndex;
        });
    }
    }
}

bool takesPackedIndices(const IndexPlan& plan, int indexBits) {
    if (plan.quantize || plan.depth != indexBits || (indexBits != 1 && indexBits != 4 && indexBits != 8)) return false;
    if (indexBits == 1 && plan.table[0] == 1 && plan.table[1] == 0) return true;
    for (int i = 0; i < (1 << indexBits); ++i) {
        if (plan.table[i] != i) return false;
    }
    return true;
}

// At 1 bit a PBM's black is index 0, so its rows come complemented, as do
// 1-bit indices whose plan swaps 0 and 1.
void copyPackedIndices(const IndexPlan& plan, uint32_t width, const uint8_t* row, uint8_t* packed) {
    const size_t bytes = wpg::packedRowBytes(plan.depth, static_cast<int32_t>(width));
    if (bytes == 0) return;
    if (plan.depth == 1 && plan.table[1] == 0) {
        for (size_t i = 0; i < bytes; ++i) packed[i] = static_cast<uint8_t>(~row[i]);
    } else {
        std::memcpy(packed, row, bytes);
    }
    packed[bytes - 1] &= lastByteMask(width, plan.depth);
}

void rowToRgbx(const RasterHeader& header, const uint8_t* row, uint8_t* rgbx) {
    if (header.format == RowFormat::Rgbx) {
        // The quantizer takes the fourth byte as alpha, which an Rgbx row
        // leaves unset: every pixel is opaque by then.
        std::memcpy(rgbx, row, rowBytesOf(header));
        for (uint32_t x = 0; x < header.width; ++x) rgbx[4 * x + 3] = 255;
        return;
    }
    for (uint32_t x = 0; x < header.width; ++x) {
        const int value = header.format == RowFormat::Bits ? (bitAt(row, x) ? 0 : 255) : row[x];
        const Rgb c = header.format == RowFormat::Bits ? Rgb{uint8_t(value), uint8_t(value), uint8_t(value)}
                                                       : valueColour(header, value);
        rgbx[4 * x] = c.r;
        rgbx[4 * x + 1] = c.g;
        rgbx[4 * x + 2] = c.b;
        rgbx[4 * x + 3] = 255;
    }
}

IndexPlan quantizeRows(const RowStore& pixels, uint32_t width, const IndexingOptions& options, RowStore& indices,
                       IndexingReport& report) {
    const int maxDepth = options.depth == 0 ? 8 : options.depth;
    std::vector<const uint8_t*> rows(pixels.rows());
    std::vector<uint8_t*> out(rows.size());
    for (size_t y = 0; y < rows.size(); ++y) {
        rows[y] = pixels.row(y);
        out[y] = indices.append();
    }
    const QuantizeRequest request{rows.data(), width, static_cast<uint32_t>(rows.size()), 1 << maxDepth, options.dither,
                                  out.data()};
    QuantizedPalette quantized{};
    const int result = quantizer().quantize(&request, &quantized);
    if (result == QuantizeOutOfMemory) throw std::bad_alloc();
    if (result != QuantizeOk) throw std::runtime_error("colour quantization failed");
    std::vector<Rgb> colours;
    for (uint32_t i = 0; i < quantized.count; ++i) {
        colours.push_back(Rgb{quantized.rgb[i][0], quantized.rgb[i][1], quantized.rgb[i][2]});
    }
    IndexPlan plan = identityPlan();
    takeFilePalette(plan, std::move(colours), options.depth);
    report.quantized = true;
    report.coloursAfter = static_cast<uint32_t>(plan.palette.size());
    return plan;
}

Resolution fileResolution(const Resolution& source) {
    // 0 dpi (a pHYs under 20 dots a metre, a WPG file's 0) says no more than
    // a file without a resolution.
    const bool stated = source.known && source.x != 0 && source.y != 0;
    Resolution out = stated ? source : Resolution{DefaultDpi, DefaultDpi, true};
    out.x = std::min<uint32_t>(out.x, wpg::MaxResolution);
    out.y = std::min<uint32_t>(out.y, wpg::MaxResolution);
    return out;
}

}  // namespace wpgtool
