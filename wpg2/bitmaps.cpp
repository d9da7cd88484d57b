// SPDX-License-Identifier: MIT
#include "bitmaps.h"

#include <algorithm>

#include "wpg_records.h"

namespace wpg2 {
namespace {

// What the records before a bitmap have set.
struct Context {
    uint8_t precision = PrecisionInteger16;
    Palette palette;
    bool paletteCut = false;
    uint64_t cutPaletteOffset = 0;
    uint32_t xResolution = 0;  // of the last Bitmap record, until a bitmap takes it
    uint32_t yResolution = 0;
};

void readStart(BoundedReader data, Context& context) {
    uint8_t precision = 0;
    if (data.skip(4) && data.u8(precision)) context.precision = precision;
}

// A palette that names more entries than its record holds gives no colours:
// the readers of version 2 refuse such a file rather than take colours from
// the record after it.
void readPalette(BoundedReader data, const Record& record, Context& context) {
    uint16_t first = 0, count = 0;
    if (!data.u16(first) || !data.u16(count) || data.remaining() < uint64_t{count} * PaletteEntryBytes) {
        context.paletteCut = true;
        context.cutPaletteOffset = record.offset;
        return;
    }
    Palette& palette = context.palette;
    const uint32_t stored = wpg::storedColorEntries(first, count);
    for (uint32_t k = 0; k < stored; ++k) {
        data.read(palette.rgb[first + k], 3);
        data.skip(1);  // opacity
    }
    palette.reach = std::min(PaletteEntries, std::max(palette.reach, uint32_t{first} + count));
}

// A resolution field: a word with 16-bit positions; with 32-bit ones a long,
// which the readers that take it read as a whole number of dots per inch. A
// long whose low word is 0 and whose high word is not reads as 16.16 fixed
// point, as the positions beside it are.
uint32_t resolutionOf(uint32_t value, uint8_t precision) {
    if (precision == PrecisionFixed32 && (value & 0xFFFF) == 0) value >>= 16;
    return value <= 0xFFFF ? value : 0;
}

bool skipCharacterization(BoundedReader& data, uint8_t precision) {
    uint16_t flags = 0;
    if (!data.u16(flags)) return false;
    if ((flags & FlagEditLock) && !data.skip(4)) return false;
    if (flags & FlagObjectId) {
        // A word, with a second when the first has bit 15 set; a long with
        // 32-bit positions.
        if (precision == PrecisionFixed32) {
            if (!data.skip(4)) return false;
        } else {
            uint16_t id = 0;
            if (!data.u16(id) || ((id & LongObjectIdFlag) && !data.skip(2))) return false;
        }
    }
    if ((flags & FlagRotate) && !data.skip(4)) return false;
    if ((flags & (FlagRotate | FlagScale)) && !data.skip(8)) return false;
    if ((flags & (FlagRotate | FlagSkew)) && !data.skip(8)) return false;
    if ((flags & FlagTranslate) && !data.skip(12)) return false;
    if ((flags & FlagTaper) && !data.skip(8)) return false;
    return true;
}

// The Bitmap record: its object characterization, the box it fills, then
// its resolution across and down. Its transform is how a drawing places the
// bitmap; the bitmap's own pixels are read as they are stored.
void readPlacement(BoundedReader data, Context& context) {
    context.xResolution = context.yResolution = 0;
    const uint32_t field = context.precision == PrecisionFixed32 ? 4 : 2;
    if (!skipCharacterization(data, context.precision) || !data.skip(4 * field)) return;
    uint32_t x = 0, y = 0;
    if (field == 2) {
        uint16_t x16 = 0, y16 = 0;
        if (!data.u16(x16) || !data.u16(y16)) return;
        x = x16;
        y = y16;
    } else if (!data.u32(x) || !data.u32(y)) {
        return;
    }
    context.xResolution = resolutionOf(x, context.precision);
    context.yResolution = resolutionOf(y, context.precision);
}

BitmapInfo describeBitmap(BoundedReader data, const Record& record, const Context& context, size_t index) {
    BitmapInfo bitmap;
    bitmap.index = index;
    bitmap.record = record;
    bitmap.xResolution = context.xResolution;
    bitmap.yResolution = context.yResolution;
    bitmap.palette = &context.palette;
    bitmap.faultOffset = record.offset;
    if (!data.u16(bitmap.width) || !data.u16(bitmap.height) || !data.u8(bitmap.depthCode) ||
        !data.u8(bitmap.compression)) {
        bitmap.fault = BitmapFault::CutHeader;
        return bitmap;
    }
    bitmap.bitsPerPixel = bitsOfDepthCode(bitmap.depthCode);
    if (bitmap.width == 0 || bitmap.height == 0) {
        bitmap.fault = BitmapFault::NoPixels;
    } else if (bitmap.bitsPerPixel == 0) {
        bitmap.fault = BitmapFault::UnknownDepth;
    } else if (bitmap.compression != CompressionRaw && bitmap.compression != CompressionRunLength) {
        bitmap.fault = BitmapFault::UnknownCompression;
    } else if (context.paletteCut && bitmap.bitsPerPixel != 24) {
        bitmap.fault = BitmapFault::CutPalette;
        bitmap.faultOffset = context.cutPaletteOffset;
    }
    return bitmap;
}

}  // namespace

BitmapScan scanBitmaps(ByteSource& source, const BitmapVisitor& visit) {
    BitmapScan scan;
    scan.fileSize = source.size();
    scan.header = readFileHeader(source, scan.fileHeader);
    if (scan.header != HeaderFault::None) return scan;
    RecordReader reader(source, scan.fileHeader);
    Context context;
    for (Record record; reader.next(record);) {
        ++scan.records;
        scan.lastRecord = record;
        if (isShapeRecord(record.type)) ++scan.shapeRecords;
        switch (record.type) {
        case RecordStartWpg:
            readStart(reader.data(record), context);
            break;
        case RecordColorPalette:
            readPalette(reader.data(record), record, context);
            break;
        case RecordBitmap:
            ++scan.placements;
            readPlacement(reader.data(record), context);
            break;
        case RecordBitmapData: {
            const BitmapInfo bitmap = describeBitmap(reader.data(record), record, context, scan.bitmaps++);
            context.xResolution = context.yResolution = 0;
            if (visit && !visit(bitmap)) {
                scan.stop = WalkStop::More;
                scan.stopOffset = record.end();
                return scan;
            }
            break;
        }
        default:
            break;
        }
    }
    scan.stop = reader.stop();
    scan.stopOffset = reader.stopOffset();
    return scan;
}

}  // namespace wpg2
