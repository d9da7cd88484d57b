// SPDX-License-Identifier: MIT
#include "save_host.h"

#include <algorithm>
#include <cstring>
#include <stdexcept>

namespace savehost {

namespace {

// Plays the calling side of a save: builds a request, runs fltSave on it and answers the three
// callbacks the request carries. prepare hands out the work bitmap, the row buffer and the
// palette, fetch copies one row from memory into a slot of that buffer, and release clears the
// writer's pointers to them. The callbacks compare arguments with what the host set or handed out
// earlier and count a mismatch in argumentFaults without failing the test, so a test has to look
// at that counter itself.
constexpr HostValue RequestCookie = 0xC0C0;
constexpr HostValue HostArg2 = 0xA2A2;

// Rounds up to whole bytes: 9 pixels take (9 + 7) / 8 = 2 bytes at depth 1, and 5 pixels take (5 +
// 1) / 2 = 3 at depth 4.
int32_t packedRowBytes(int32_t depth, int32_t width) {
    switch (depth) {
        case 1: return (width + 7) / 8;
        case 4: return (width + 1) / 2;
        default: return width;
    }
}

}  // namespace

void SaveHost::setImage(int32_t depth, int32_t width, std::vector<Bytes> imageRows,
                        int32_t slotPadding) {
    rows = std::move(imageRows);
    BitmapDescriptor bitmap{};
    bitmap.width = width;
    bitmap.height = static_cast<int32_t>(rows.size());
    bitmap.depth = depth;
    bitmap.rowBytes = packedRowBytes(depth, width) + slotPadding;
    bitmap.colorCount = depth == 1 ? 2 : depth == 4 ? 16 : 256;
    bitmap.rowOrder = RowOrderTopFirst;
    bitmap.xResolution = 300;
    bitmap.yResolution = 300;
    source = bitmap;
    work = bitmap;
}

void SaveHost::setColor(int i, uint8_t red, uint8_t green, uint8_t blue) {
    palette.entries[i][0] = blue;
    palette.entries[i][1] = green;
    palette.entries[i][2] = red;
    palette.entries[i][3] = 0x5A;
}

int32_t SaveHost::save(const std::string& path, int32_t depth) {
    std::u16string widePath = testkernel::utf16(path);
    FilterSaveRequest request;
    // Any byte not assigned below stays 0x77, so reading an unset field gives junk instead of a
    // harmless zero.
    std::memset(&request, 0x77, sizeof request);
    request.path = widePath.c_str();
    request.bitmap = &source;
    request.depth = depth != 0 ? depth : work.depth;
    request.cookie = RequestCookie;
    // The callbacks are static; prepare and fetch find their object through this argument.
    request.hostArg1 = reinterpret_cast<HostValue>(this);
    request.hostArg2 = HostArg2;
    request.prepare = &SaveHost::prepareCallback;
    request.release = &SaveHost::releaseCallback;
    request.fetchRow = &SaveHost::fetchCallback;
    return fltSave(&request);
}

int32_t SaveHost::prepareCallback(BitmapDescriptor* sourceBitmap, BitmapDescriptor** workBitmap,
                                  int32_t depth, SaveCookie* cookie, uint8_t** rowBuffer,
                                  int32_t rowSlots, HostValue hostArg1, HostValue hostArg2,
                                  PaletteBlock** palette) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(hostArg1);
    ++host.prepares;
    host.preparedDepth = depth;
    host.kernel_.note("prepare " + std::to_string(depth));
    if (sourceBitmap != &host.source || hostArg2 != HostArg2 || rowSlots != 2 ||
        *cookie != RequestCookie || *workBitmap != nullptr || *rowBuffer != nullptr ||
        *palette != nullptr) {
        ++host.argumentFaults;
    }
    // A test may set a negative rowBytes, which the cast to size_t would turn into a huge buffer
    // size.
    const size_t stride = static_cast<size_t>(std::max(host.work.rowBytes, 0));
    // Never empty, so that an image of width 0 still has a row buffer to point at.
    host.rowBuffer_.assign(stride * static_cast<size_t>(rowSlots) + 1, 0);
    // release gets no host arguments, so the object's address travels in the cookie and release
    // flips the bit back. The flipped bit also makes the value differ from the request's cookie
    // and from hostArg1, so fetch notices a writer that passes on the wrong one.
    host.cookieHandedBack_ = reinterpret_cast<HostValue>(&host) ^ 1;
    *cookie = host.cookieHandedBack_;
    *workBitmap = host.handNoWork ? nullptr : &host.work;
    *rowBuffer = host.handNoRowBuffer ? nullptr : host.rowBuffer_.data();
    *palette = host.handNoPalette ? nullptr : &host.palette;
    return host.prepareResult;
}

int32_t SaveHost::fetchCallback(BitmapDescriptor* sourceBitmap, BitmapDescriptor* workBitmap,
                                uint8_t* rowData, int32_t rowIndex, int32_t rowCount,
                                SaveCookie cookie, HostValue hostArg1, HostValue hostArg2,
                                PaletteBlock* palette) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(hostArg1);
    const int call = host.fetches++;
    const int32_t stride = host.work.rowBytes;
    const int32_t slot = static_cast<int32_t>(rowData - host.rowBuffer_.data());
    host.fetchedRows.push_back(rowIndex);
    host.fetchedSlots.push_back(slot);
    host.kernel_.note("fetch " + std::to_string(rowIndex) + " slot " + std::to_string(slot));
    if (sourceBitmap != &host.source || workBitmap != &host.work || rowCount != 1 ||
        cookie != host.cookieHandedBack_ || hostArg2 != HostArg2 || palette != &host.palette ||
        (slot != 0 && slot != stride)) {
        ++host.argumentFaults;
        return ResultBadFormat;
    }
    // Calls count from 0, so the default of -1 matches none. When both settings name the same
    // call, the throw wins.
    if (call == host.throwFetchAt) throw std::runtime_error("host failure");
    if (call == host.failFetchAt) return host.failFetchValue;
    // Checked against the rows held, not bitmap.height, because a test may change the height after
    // setImage.
    if (rowIndex < 0 || rowIndex >= static_cast<int32_t>(host.rows.size())) {
        ++host.argumentFaults;
        return ResultBadFormat;
    }
    const Bytes& row = host.rows[static_cast<size_t>(rowIndex)];
    const size_t room = static_cast<size_t>(stride);
    if (!row.empty()) std::memcpy(rowData, row.data(), std::min(row.size(), room));
    // The slot's bytes after the row change with every fetch: the writer must
    // never look at them.
    for (size_t i = row.size(); i < room; ++i) rowData[i] = static_cast<uint8_t>(0xC3 + call);
    return ResultOk;
}

int32_t SaveHost::releaseCallback(BitmapDescriptor* sourceBitmap, BitmapDescriptor** workBitmap,
                                  SaveCookie* cookie, uint8_t** rowBuffer, PaletteBlock** palette) {
    SaveHost& host = *reinterpret_cast<SaveHost*>(*cookie ^ 1);
    ++host.releases;
    host.kernel_.note("release");
    if (sourceBitmap != &host.source) ++host.argumentFaults;
    // Recorded during the callback, because only here can a test tell whether the writer freed its
    // memory and closed its file before release.
    host.bufferLiveAtRelease = !host.kernel_.liveAllocations.empty();
    host.fileOpenAtRelease = !host.kernel_.openFiles.empty();
    *workBitmap = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return 0x1234;  // ignored by the writer
}

}  // namespace savehost
