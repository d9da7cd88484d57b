// SPDX-License-Identifier: MIT
// fltSave with any request depth and any work bitmap a host's prepare may hand
// back. A work bitmap the file cannot hold is refused with ResultBadFormat
// before any file exists; release runs exactly once after prepare on every way
// out; nothing stays open or allocated; and a save that succeeds loads back.
//
// Input: request depth (byte, signed), then the work bitmap's width, height,
// depth, rowBytes and colour count as signed 32-bit values, the source height
// (signed 16 bits), a byte of flags (bit 0 white-first palette, bit 1 prepare
// fails, bit 2 bottom-first rows, bits 4-7 the row at which fetchRow stops,
// 0 for never), then row bytes, repeated as needed.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "filter_records.h"
#include "fuzz_input.h"
#include "memory_kernel.h"
#include "memory_host.h"
#include "wpg_format.h"

namespace {

constexpr char16_t SavePath[] = u"saved.wpg";
constexpr int64_t MaxHostRowBytes = 1 << 20;
constexpr int64_t MaxRowsFetched = 64;  // bounds the work of one input

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "save target: %s\n", what);
    std::abort();
}

int32_t word32(FuzzInput& in) {
    uint32_t low = in.word();
    return static_cast<int32_t>(low | (uint32_t{in.word()} << 16));
}

struct Host {
    BitmapDescriptor source{};
    BitmapDescriptor work{};
    std::vector<uint8_t> rowBuffer;
    PaletteBlock palette{};
    std::vector<uint8_t> rowBytes;
    bool prepareFails = false;
    int32_t stopAtRow = 0;
    int prepares = 0, releases = 0, fetches = 0;
};

Host* hostOf(HostValue value) { return reinterpret_cast<Host*>(value); }

int32_t prepare(BitmapDescriptor*, BitmapDescriptor** work, int32_t, SaveCookie* cookie,
                uint8_t** rowBuffer, int32_t rowSlots, HostValue hostArg1, HostValue,
                PaletteBlock** palette) {
    Host& host = *hostOf(hostArg1);
    ++host.prepares;
    *cookie = hostArg1;
    if (host.prepareFails) return 0;
    // A host that cannot hold the row slots says so.
    const int64_t slotBytes = std::max<int64_t>(host.work.rowBytes, 0);
    if (slotBytes > MaxHostRowBytes) return ResultNoMemory;
    host.rowBuffer.assign(static_cast<size_t>(slotBytes * rowSlots + 1), 0);
    *work = &host.work;
    *rowBuffer = host.rowBuffer.data();
    *palette = &host.palette;
    return ResultOk;
}

int32_t fetchRow(BitmapDescriptor*, BitmapDescriptor* work, uint8_t* rowData, int32_t rowIndex,
                 int32_t, SaveCookie cookie, HostValue, HostValue, PaletteBlock*) {
    Host& host = *hostOf(cookie);
    ++host.fetches;
    if (rowIndex < 0 || rowIndex >= host.source.height) fail("fetchRow asked for a row outside the source");
    if (host.fetches > MaxRowsFetched) return 7;
    if (host.stopAtRow != 0 && host.fetches == host.stopAtRow) return 7;
    const int32_t packed = wpg::packedRowBytes(work->depth, work->width);
    for (int32_t i = 0; i < packed; ++i) {
        rowData[i] = host.rowBytes.empty() ? 0 : host.rowBytes[(rowIndex * 31 + i) % host.rowBytes.size()];
    }
    return ResultOk;
}

int32_t release(BitmapDescriptor*, BitmapDescriptor**, SaveCookie* cookie, uint8_t**, PaletteBlock**) {
    ++hostOf(*cookie)->releases;
    return ResultOk;
}

// The refusals the file's fields force, whatever else a save does.
bool mustRefuse(const Host& host, int32_t requestDepth) {
    const BitmapDescriptor& w = host.work;
    if (w.width < 0 || w.width > 0xFFFF || w.height < 0 || w.height > 0xFFFF) return true;
    if (w.depth != requestDepth) return true;
    if (w.depth == 1 && (w.colorCount < 0 || w.colorCount > 2)) return true;
    if (w.depth == 4 && (w.colorCount < 0 || w.colorCount > 16)) return true;
    if (w.rowBytes < wpg::packedRowBytes(w.depth, w.width)) return true;
    return host.source.height < 0;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    memorykernel::reset();
    FuzzInput in(data, size);
    auto host = std::make_unique<Host>();
    const int32_t requestDepth = static_cast<int8_t>(in.byte());
    host->work.width = word32(in);
    host->work.height = word32(in);
    host->work.depth = word32(in);
    host->work.rowBytes = word32(in);
    host->work.colorCount = word32(in);
    host->source.height = static_cast<int16_t>(in.word());
    const uint8_t flags = in.byte();
    host->prepareFails = (flags & 2) != 0;
    host->source.rowOrder = (flags & 4) ? RowOrderBottomFirst : RowOrderTopFirst;
    host->stopAtRow = flags >> 4;
    for (int i = 0; i < BitmapPaletteEntries; ++i) {
        for (int c = 0; c < 3; ++c) host->palette.entries[i][c] = static_cast<uint8_t>(i + c * 50);
    }
    if (flags & 1) {
        std::memset(host->palette.entries[0], 255, 3);
        std::memset(host->palette.entries[1], 0, 3);
    }
    host->rowBytes.assign(in.rest(), in.rest() + in.restSize());

    auto request = std::make_unique<FilterSaveRequest>();
    request->path = SavePath;
    request->bitmap = &host->source;
    request->depth = requestDepth;
    request->hostArg1 = reinterpret_cast<HostValue>(host.get());
    request->prepare = prepare;
    request->release = release;
    request->fetchRow = fetchRow;
    const int32_t result = fltSave(request.get());
    memorykernel::checkNothingHeld("fltSave");

    if (host->prepares > 1) fail("prepare called more than once");
    if (host->releases != host->prepares) fail("release not exactly once after prepare");
    const bool fileDepth = wpg::isFileDepth(requestDepth);
    if (!fileDepth && result != ResultBadBitsPerPixel) fail("a depth no file holds was not refused");
    const bool prepared = fileDepth && !host->prepareFails && host->work.rowBytes <= MaxHostRowBytes;
    if (prepared && mustRefuse(*host, requestDepth)) {
        if (result != ResultBadFormat) fail("a work bitmap the file cannot hold was not refused");
        if (memorykernel::exists(SavePath)) fail("a refused save created its file");
    }
    // The file's height is the work bitmap's and its rows are the source's: they
    // load back whenever the two agree.
    if (result == ResultOk && host->work.height == host->source.height) {
        const memoryhost::LoadOutcome loaded = memoryhost::loadImage(SavePath, 512, false);
        memorykernel::checkNothingHeld("fltLoad");
        if (loaded.infoResult != ResultOk || loaded.result != ResultOk) fail("a saved file does not load");
        if (loaded.info.width != host->work.width || loaded.rowCount != host->source.height) {
            fail("a saved file loads to another size");
        }
    }
    return 0;
}
