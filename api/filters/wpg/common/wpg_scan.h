// SPDX-License-Identifier: MIT
// The header scan shared by fltInfo and fltLoad: validates the file header,
// walks the records to the first bitmap record and reads its header.
#ifndef WPG_SCAN_H
#define WPG_SCAN_H

#include <cstdint>

#include "filter_records.h"

struct WpgImageHeader {
    int32_t width;       // 0 to 65,535
    int32_t height;
    int32_t depth;       // as the file states it; not tested by the scan
    int32_t colorCount;  // 0 to 256: how far the gathered colour maps reach
    uint16_t xResolution;
    uint16_t yResolution;
    // Entry i: red, green, blue from the last gathered map naming index i.
    // Entries no map names keep what the caller put there.
    uint8_t colorTable[256][3];
};

// Reads from the file's current position, which must be offset 0. On ResultOk
// the file is positioned on the first byte of the coded rows. Fails with
// ResultReadFailed when the 16-byte file header is cut off, and with
// ResultBadFormat for everything else.
int32_t ScanWpgImageHeader(KernelFile file, WpgImageHeader& header, bool collectColorMaps);

#endif
