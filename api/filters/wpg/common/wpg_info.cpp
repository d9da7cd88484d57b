// SPDX-License-Identifier: MIT
// fltInfo: what the host learns of a file before it loads it.
#include <cstring>

#include "filter_records.h"
#include "kernel_services.h"
#include "wpg_scan.h"

namespace {

constexpr char16_t CompressionName[] = u"Run Length";
static_assert(sizeof(CompressionName) <= sizeof(FileInfoRecord::compressionName));

// Bytes of the image in memory, each row rounded up to whole 32-bit units.
// Exact for any 16-bit width and depth, and 64-bit for the product with height.
uint64_t imageBytes(const WpgImageHeader& header) {
    uint32_t bits = static_cast<uint32_t>(header.depth) * static_cast<uint32_t>(header.width);
    uint32_t rowSize = (bits + 31) / 32 * 4;
    return uint64_t{static_cast<uint32_t>(header.height)} * rowSize;
}

}  // namespace

extern "C" int32_t fltInfo(FilterInfoRequest* request) {
    KernelSeekFile(request->file, 0, 0, KernelSeekFromStart);
    WpgImageHeader header;
    if (ScanWpgImageHeader(request->file, header, false) != ResultOk) return ResultBadFormat;

    FileInfoRecord& info = *request->info;
    info.formatId = FormatIdWpg;
    info.width = header.width;
    info.height = header.height;
    info.depth = header.depth;
    uint64_t bytes = imageBytes(header);
    info.imageBytesLow = static_cast<uint32_t>(bytes);
    info.imageBytesHigh = static_cast<uint32_t>(bytes >> 32);
    info.xResolution = header.xResolution;
    info.yResolution = header.yResolution;
    std::memcpy(info.compressionName, CompressionName, sizeof(CompressionName));
    return ResultOk;
}
