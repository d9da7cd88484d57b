// SPDX-License-Identifier: MIT
// The tool's PNG reader on arbitrary bytes: every image it accepts has a size
// within the limits and rows that the census and the index tables take.
#include "png_io.h"
#include "tool_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    toolfuzz::readAll(data, size, &wpgtool::openPngRows);
    return 0;
}
