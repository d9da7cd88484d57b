// SPDX-License-Identifier: MIT
#include "interop_host.h"

#include <array>
#include <cstdio>
#include <cstring>

#include "default_palettes.h"
#include "filter_records.h"
#include "kernel_services.h"

namespace interop {
namespace {

std::u16string widen(const std::string& path) {
    // Test paths are ASCII; the kernel takes UTF-16.
    return std::u16string(path.begin(), path.end());
}

// Bytes that hold a row's pixels, without padding to a boundary: 9 pixels take 2 bytes at depth 1,
// and 5 take 3 at depth 4. Other depths count one byte a pixel.
int32_t packedRowBytes(int32_t depth, int32_t width) {
    if (depth == 1) return (width + 7) / 8;
    if (depth == 4) return (width + 1) / 2;
    return width;
}

// The leftmost pixel sits in the highest bits. At depth 1 pixel 10 is bit 5 of byte 1; at depth 4
// even pixels are the high half of the byte.
uint8_t unpackIndex(const uint8_t* row, int32_t depth, int32_t x) {
    if (depth == 1) return (row[x / 8] >> (7 - x % 8)) & 1;
    if (depth == 4) return x % 2 == 0 ? row[x / 2] >> 4 : row[x / 2] & 0x0F;
    return row[x];
}

// The inverse of unpackIndex. The row is cleared first because pixels are or-ed in, which also
// leaves the unused bits of the last byte zero. Masking keeps an index that is too large for the
// depth from spilling into its neighbours.
void packRow(const IndexedImage& image, int32_t y, uint8_t* out) {
    std::memset(out, 0, static_cast<size_t>(packedRowBytes(image.depth, image.width)));
    for (int32_t x = 0; x < image.width; ++x) {
        const uint8_t v = image.at(x, y);
        if (image.depth == 1) {
            out[x / 8] |= static_cast<uint8_t>((v & 1) << (7 - x % 8));
        } else if (image.depth == 4) {
            out[x / 2] |= static_cast<uint8_t>(x % 2 == 0 ? (v & 0x0F) << 4 : v & 0x0F);
        } else {
            out[x] = v;
        }
    }
}

// --- loading ---

struct LoadHost {
    // Borrowed from loadWpg, whose result has to stay in place until fltLoad returns.
    IndexedImage* image;
};

// Receives one row in the file's packing and spreads it to one index a pixel. The target comes
// from rowIndex alone, so rows may arrive in any order.
int32_t takeRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t, int32_t rowIndex,
                int32_t, HostValue) {
    IndexedImage& image = *reinterpret_cast<LoadHost*>(context)->image;
    if (rowIndex < 0 || rowIndex >= image.height) return ResultBadFormat;  // more rows than fltInfo said
    uint8_t* out = image.pixels.data() + static_cast<size_t>(rowIndex) * static_cast<size_t>(image.width);
    for (int32_t x = 0; x < image.width; ++x) out[x] = unpackIndex(rowData, image.depth, x);
    return ResultOk;
}

// Opens the file just for fltInfo and closes it here whatever the status, because fltInfo leaves
// the handle open. The load that follows works from the path.
int32_t readInfo(const std::u16string& path, FileInfoRecord& info) {
    KernelFile file = KernelOpenFile(path.c_str(), KernelOpenReadOnly, KernelPermissionRead);
    if (file == NoKernelFile) return ResultOpenFailed;
    FilterInfoRequest request{};
    request.file = file;
    request.info = &info;
    int32_t status = fltInfo(&request);
    KernelCloseFile(file);
    return status;
}

// --- saving ---

struct SaveHost {
    // What the save callbacks share. The pointers prepareSave hands out lead into this object, so
    // it must outlive the fltSave call.
    const IndexedImage* image = nullptr;
    BitmapDescriptor work{};
    std::vector<uint8_t> rowBuffer;
    PaletteBlock palette{};
};

// Describes the image to the module and lends it the row buffer and palette. The SaveHost arrives
// through hostArg1, which fetchRow uses as well.
int32_t prepareSave(BitmapDescriptor*, BitmapDescriptor** workBitmap, int32_t depth, SaveCookie*,
                    uint8_t** rowBuffer, int32_t rowSlots, HostValue hostArg1, HostValue,
                    PaletteBlock** palette) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(hostArg1);
    const IndexedImage& image = *host.image;
    BitmapDescriptor& work = host.work;
    work.width = image.width;
    work.height = image.height;
    work.depth = depth;
    // Rows padded to 4 bytes, as the host keeps its bitmaps.
    work.rowBytes = (packedRowBytes(depth, image.width) + 3) / 4 * 4;
    // An 8-bit image is given as 256 colours even when its palette is shorter. The entries without
    // a colour stay zero, which is black, since the block starts out cleared.
    work.colorCount = depth == 8 ? 256 : static_cast<int32_t>(image.palette.size());
    work.rowOrder = RowOrderTopFirst;
    work.xResolution = image.xResolution;
    work.yResolution = image.yResolution;
    for (size_t i = 0; i < image.palette.size() && i < 256; ++i) {
        // The module's palette entries are in the order blue, green, red.
        host.palette.entries[i][0] = image.palette[i].b;
        host.palette.entries[i][1] = image.palette[i].g;
        host.palette.entries[i][2] = image.palette[i].r;
    }
    // The extra byte keeps the vector from being empty when the slots or the row size are 0, as
    // data() of an empty vector may be null.
    host.rowBuffer.assign(static_cast<size_t>(rowSlots) * static_cast<size_t>(work.rowBytes) + 1, 0);
    *workBitmap = &work;
    *rowBuffer = host.rowBuffer.data();
    *palette = &host.palette;
    return ResultOk;
}

// Packs the row asked for straight from the source image, so no state is kept between calls. Bytes
// beyond the packed pixels are left as they were.
int32_t fetchRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowData, int32_t rowIndex, int32_t,
                 SaveCookie, HostValue hostArg1, HostValue, PaletteBlock*) {
    const SaveHost& host = *reinterpret_cast<SaveHost*>(hostArg1);
    if (rowIndex < 0 || rowIndex >= host.image->height) return ResultBadFormat;
    packRow(*host.image, rowIndex, rowData);
    return ResultOk;
}

// Takes back the lent pointers without freeing them. The storage belongs to the SaveHost in
// saveWpg and goes when that function returns.
int32_t releaseSave(BitmapDescriptor*, BitmapDescriptor** workBitmap, SaveCookie*,
                    uint8_t** rowBuffer, PaletteBlock** palette) {
    *workBitmap = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return ResultOk;
}

}  // namespace

std::string hexRgb(const Rgb& c) {
    char text[8];
    std::snprintf(text, sizeof text, "%02X%02X%02X", c.r, c.g, c.b);
    return text;
}

std::vector<Rgb> defaultPalette(int32_t depth) {
    std::vector<Rgb> palette;
    for (const wpgtool::Rgb& c : wpgtool::defaultPalette(depth)) palette.push_back({c.r, c.g, c.b});
    return palette;
}

RgbImage toRgb(const IndexedImage& image) {
    RgbImage out;
    out.width = image.width;
    out.height = image.height;
    out.rgb.reserve(image.pixels.size() * 3);
    for (uint8_t index : image.pixels) {
        Rgb c = index < image.palette.size() ? image.palette[index] : Rgb{};
        out.rgb.push_back(c.r);
        out.rgb.push_back(c.g);
        out.rgb.push_back(c.b);
    }
    return out;
}

// Works in two passes, because takeRow needs the size and the pixel storage before the first row
// arrives: readInfo supplies the size, then fltLoad fills the rows. If the first pass fails, the
// image keeps its defaults. If the second fails, it has its size but not its resolution or
// palette.
LoadResult loadWpg(const std::string& path) {
    LoadResult result;
    const std::u16string widePath = widen(path);
    FileInfoRecord info{};
    result.status = readInfo(widePath, info);
    if (result.status != ResultOk) return result;

    IndexedImage& image = result.image;
    image.width = info.width;
    image.height = info.height;
    image.depth = info.depth;
    image.pixels.assign(static_cast<size_t>(info.width) * static_cast<size_t>(info.height), 0);

    BitmapDescriptor bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.depth = 8;  // rows arrive in the file's packing whatever the bitmap's depth
    LoadHost host{&image};
    FilterLoadRequest request{};
    request.path = widePath.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = takeRow;
    request.callbackContext = reinterpret_cast<HostValue>(&host);
    // Not a divisor of the usual row lengths, so that codes straddle the blocks.
    request.readBufferSize = 1000;
    result.status = fltLoad(&request);
    if (result.status != ResultOk) return result;

    image.xResolution = static_cast<uint16_t>(bitmap.xResolution);
    image.yResolution = static_cast<uint16_t>(bitmap.yResolution);
    result.fileColorCount = bitmap.colorCount;
    // A file with colours gets a full 256 entries, so any 8-bit index finds one, and those beyond
    // the host palette are black. The bytes come as blue, green, red and are turned round.
    // Otherwise the default is picked by the file's depth, not by the descriptor's 8.
    if (bitmap.colorCount > 0) {
        image.palette.assign(256, Rgb{});
        for (int32_t i = 0; i < bitmap.hostPaletteCount; ++i) {
            const uint8_t* e = bitmap.hostPalette + PaletteEntryBytes * i;
            image.palette[static_cast<size_t>(i)] = {e[2], e[1], e[0]};
        }
    } else {
        image.palette = defaultPalette(image.depth);
    }
    return result;
}

// The source descriptor carries size, depth and row order. Pixels, palette and resolution reach
// the module through the three callbacks, which find the image by way of hostArg1. The path,
// descriptor and SaveHost are locals, valid for the length of the fltSave call.
int32_t saveWpg(const std::string& path, const IndexedImage& image) {
    const std::u16string widePath = widen(path);
    BitmapDescriptor source{};
    source.width = image.width;
    source.height = image.height;
    source.depth = image.depth;
    source.rowOrder = RowOrderTopFirst;
    SaveHost host;
    host.image = &image;
    FilterSaveRequest request{};
    request.path = widePath.c_str();
    request.bitmap = &source;
    request.depth = image.depth;
    request.hostArg1 = reinterpret_cast<HostValue>(&host);
    request.prepare = prepareSave;
    request.fetchRow = fetchRow;
    request.release = releaseSave;
    return fltSave(&request);
}

}  // namespace interop
