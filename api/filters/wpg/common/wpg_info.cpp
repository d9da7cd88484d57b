// SPDX-License-Identifier: MIT
// fltInfo: what the host learns of a file before it loads it.
#include <cstring>

#include "filter_records.h"
#include "kernel_services.h"
#include "wpg_format.h"
#include "wpg_scan.h"

namespace {

constexpr char16_t CompressionName[] = u"Run Length";
// The copy in fltInfo takes sizeof(CompressionName) bytes, the ending zero included, so a name too
// long for the field stops the build here instead of overrunning the record.
static_assert(sizeof(CompressionName) <= sizeof(FileInfoRecord::compressionName));

uint64_t imageBytes(const WpgImageHeader& header) {
    return wpg::imageBytesInMemory(header.depth, header.width, header.height);
}

}  // namespace

extern "C" int32_t fltInfo(FilterInfoRequest* request) {
    KernelSeekFile(request->file, 0, 0, KernelSeekFromStart);
    WpgImageHeader header;
    if (ScanWpgImageHeader(request->file, header, false) != ResultOk) return ResultBadFormat;

    // The host's record is written only once the scan has succeeded; on ResultBadFormat it keeps
    // what it held.
    FileInfoRecord& info = *request->info;
    info.formatId = FormatIdWpg;
    info.width = header.width;
    info.height = header.height;
    info.depth = header.depth;
    uint64_t bytes = imageBytes(header);
    // The 64-bit size is split over two 32-bit fields: 0x100000010 bytes give 0x10 low and 1 high.
    info.imageBytesLow = static_cast<uint32_t>(bytes);
    info.imageBytesHigh = static_cast<uint32_t>(bytes >> 32);
    info.xResolution = header.xResolution;
    info.yResolution = header.yResolution;
    std::memcpy(info.compressionName, CompressionName, sizeof(CompressionName));
    return ResultOk;
}
