// SPDX-License-Identifier: MIT
#include "memory_host.h"

#include <cstring>
#include <memory>

#include "memory_kernel.h"
#include "wpg_format.h"

namespace memoryhost {

namespace {

// Everything a save hands out through prepare, owned here and handed back by release.
struct SaveHost {
    SaveHost(const Image& i, SaveOutcome& o) : image(i), outcome(o) {}
    // Both references point at objects the host doesn't own, so the image and the outcome must
    // outlive it.
    const Image& image;
    SaveOutcome& outcome;
    BitmapDescriptor work{};
    std::vector<uint8_t> rowBuffer;
    std::unique_ptr<PaletteBlock> palette = std::make_unique<PaletteBlock>();
    // The pixel bytes of one row; stride is this plus the image's slotPadding. With packed 7 and
    // padding 3, stride is 10, and two row slots take 2 * 10 + 1 = 21 bytes.
    int32_t packed = 0;
    int32_t stride = 0;
};

// Finds its host through hostArg1 and stores the same value in the cookie, which is where fetchRow
// and release look for it. The pointers handed out stay owned by the host.
int32_t prepare(BitmapDescriptor* /*source*/, BitmapDescriptor** work, int32_t depth,
                SaveCookie* cookie, uint8_t** rowBuffer, int32_t rowSlots, HostValue hostArg1,
                HostValue /*hostArg2*/, PaletteBlock** palette) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(hostArg1);
    ++host.outcome.prepares;
    const Image& image = host.image;
    host.work.width = image.width;
    host.work.height = image.height;
    host.work.depth = depth;
    host.work.rowBytes = host.stride;
    host.work.colorCount = image.colorCount;
    host.work.rowOrder = image.rowOrder;
    host.work.xResolution = image.xResolution;
    host.work.yResolution = image.yResolution;
    // The length is that of the image's whole palette, whatever colorCount says, so entries must
    // have room for all of it.
    std::memcpy(host.palette->entries, image.palette, sizeof image.palette);
    // Never empty: an image of width 0 still has a row buffer to point at.
    host.rowBuffer.assign(static_cast<size_t>(host.stride) * static_cast<size_t>(rowSlots) + 1, 0);
    *work = &host.work;
    *rowBuffer = host.rowBuffer.data();
    *palette = host.palette.get();
    *cookie = hostArg1;
    return ResultOk;
}

int32_t fetchRow(BitmapDescriptor* /*source*/, BitmapDescriptor* /*work*/, uint8_t* rowData,
                 int32_t rowIndex, int32_t /*rowCount*/, SaveCookie cookie, HostValue /*hostArg1*/,
                 HostValue /*hostArg2*/, PaletteBlock* /*palette*/) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(cookie);
    // Recorded before the range check, so the outcome also shows a request for a row that doesn't
    // exist.
    host.outcome.fetched.push_back(rowIndex);
    if (rowIndex < 0 || rowIndex >= host.image.height) return ResultBadFormat;
    const size_t packed = static_cast<size_t>(host.packed);
    // The image's rows lie end to end without padding: with packed 7, row 2 starts at byte 14. Any
    // padding in the slot is left untouched. A row of no bytes skips the copy, since data() of an
    // empty vector may be null.
    if (packed > 0) std::memcpy(rowData, host.image.rows.data() + packed * rowIndex, packed);
    return ResultOk;
}

// Frees nothing: it counts the call and clears the caller's pointers, while the memory lives until
// the host is destroyed.
int32_t release(BitmapDescriptor* /*source*/, BitmapDescriptor** work, SaveCookie* cookie,
                uint8_t** rowBuffer, PaletteBlock** palette) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(*cookie);
    ++host.outcome.releases;
    *work = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return ResultOk;
}

struct LoadHost {
    LoadOutcome& outcome;
    int32_t packed;
    bool keepRows;
};

// Appends rows in the order they are delivered, ignoring rowIndex, and counts them even when their
// bytes are not kept. Each row must hold at least packed bytes.
int32_t takeRow(HostValue context, BitmapDescriptor* /*bitmap*/, uint8_t* row, int32_t /*flags*/,
                int32_t /*rowIndex*/, int32_t /*rowCount*/, HostValue /*userValue*/) {
    LoadHost& host = *reinterpret_cast<LoadHost*>(context);
    ++host.outcome.rowCount;
    if (host.keepRows) host.outcome.rows.insert(host.outcome.rows.end(), row, row + host.packed);
    return ResultOk;
}

}  // namespace

SaveOutcome saveImage(const Image& image, const char16_t* path) {
    SaveOutcome outcome;
    // The callbacks write to outcome through this host while fltSave runs, so both stay on the
    // stack until it returns.
    SaveHost host(image, outcome);
    host.packed = wpg::packedRowBytes(image.depth, image.width);
    host.stride = host.packed + image.slotPadding;

    BitmapDescriptor source{};
    source.width = image.width;
    source.height = image.height;
    source.depth = image.depth;
    source.rowBytes = host.stride;
    source.colorCount = image.colorCount;
    source.rowOrder = image.rowOrder;
    source.xResolution = image.xResolution;
    source.yResolution = image.yResolution;

    auto request = std::make_unique<FilterSaveRequest>();
    request->path = path;
    request->bitmap = &source;
    request->depth = image.depth;
    request->hostArg1 = reinterpret_cast<HostValue>(&host);
    request->prepare = prepare;
    request->fetchRow = fetchRow;
    request->release = release;
    outcome.result = fltSave(request.get());
    return outcome;
}

// Reads the info first, because the bitmap and the packed row size for the load come from it. If
// that fails, no load is tried and only infoResult and info can have been filled in.
LoadOutcome loadImage(const char16_t* path, uint32_t readBufferSize, bool keepRows) {
    LoadOutcome outcome;
    FilterInfoRequest infoRequest{};
    infoRequest.file = memorykernel::hostOpen(path);
    infoRequest.info = &outcome.info;
    outcome.infoResult = fltInfo(&infoRequest);
    // Closed before the result is checked, so that a failed info request doesn't leave the file
    // open; the load below is given the path, not this handle.
    memorykernel::hostClose(infoRequest.file);
    if (outcome.infoResult != ResultOk) return outcome;

    outcome.bitmap.width = outcome.info.width;
    outcome.bitmap.height = outcome.info.height;
    outcome.bitmap.depth = outcome.info.depth;
    LoadHost host{outcome, wpg::packedRowBytes(outcome.info.depth, outcome.info.width), keepRows};
    if (keepRows) outcome.rows.reserve(static_cast<size_t>(host.packed) * outcome.info.height);
    FilterLoadRequest request{};
    request.path = path;
    request.bitmap = &outcome.bitmap;
    request.rowCallback = takeRow;
    request.readBufferSize = readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&host);
    outcome.result = fltLoad(&request);
    return outcome;
}

}  // namespace memoryhost
