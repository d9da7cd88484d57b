// SPDX-License-Identifier: MIT
// A C++11 host: describes a WPG file and loads it, counting rows and the
// bytes that differ from zero. Exits 1 unless the load delivers every row.
#include <wpg_filter/filter_records.h>
#include <wpg_filter/kernel_services.h>
#include <wpg_filter/wpg_default_palettes.h>

#include <cstdio>
#include <string>
#include <vector>

namespace {

// Runs two requests in turn on one path: fltInfo fills in the size and depth, from which main
// sizes the bitmap and the row length, and fltLoad then hands rows to countRow, which finds its
// Rows through the callback context. rowBytes has to be set before the load, because countRow
// reads that many bytes of every row it is given.
struct Rows {
    int32_t count = 0;
    size_t rowBytes = 0;
    unsigned long inked = 0;
};

int32_t countRow(HostValue context, BitmapDescriptor*, uint8_t* row, int32_t, int32_t, int32_t, HostValue) {
    Rows& rows = *reinterpret_cast<Rows*>(context);
    for (size_t i = 0; i < rows.rowBytes; ++i) rows.inked += row[i] != 0;
    ++rows.count;
    return ResultOk;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) return 2;
    const std::string name = argv[1];
    const std::u16string path(name.begin(), name.end());  // ASCII paths
    FileInfoRecord info{};
    FilterInfoRequest describe{};
    describe.file = KernelOpenFile(path.c_str(), KernelOpenReadOnly, 0);
    describe.info = &info;
    if (describe.file == NoKernelFile || fltInfo(&describe) != ResultOk) return 1;
    KernelCloseFile(describe.file);

    BitmapDescriptor bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.depth = info.depth;
    Rows rows;
    // Partial bytes are rounded up: 9 pixels take 2 bytes at depth 1 and 5 at depth 4. Other
    // depths count one byte per pixel.
    rows.rowBytes = info.depth == 1 ? (info.width + 7) / 8 : info.depth == 4 ? (info.width + 1) / 2 : info.width;
    FilterLoadRequest load{};
    load.path = path.c_str();
    load.bitmap = &bitmap;
    load.rowCallback = &countRow;
    load.callbackContext = reinterpret_cast<HostValue>(&rows);
    load.readBufferSize = 4096;
    const int32_t result = fltLoad(&load);
    int32_t colours = bitmap.colorCount;
    // A count still 0 after the load is replaced for the printout only; the exit status does not
    // depend on it.
    if (colours == 0) WpgDefaultPalette(info.depth, &colours);
    std::printf("%s: %d x %d pixels, depth %d, %d colours, %d rows, %lu bytes inked\n", argv[1], info.width,
                info.height, info.depth, colours, rows.count, rows.inked);
    return result == ResultOk && rows.count == info.height ? 0 : 1;
}
