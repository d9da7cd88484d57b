// SPDX-License-Identifier: MIT
// The tool's PNM reader on arbitrary bytes: every image it accepts has a size
// within the limits and rows that the census and the index tables take.
#include "pnm_io.h"
#include "tool_rows.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    toolfuzz::readAll(data, size, &wpgtool::openPnmRows);
    return 0;
}
