// SPDX-License-Identifier: MIT
// `wpg check`: every row of every file decoded, and a verdict for each.
#ifndef WPG_TOOL_CHECK_COMMAND_H
#define WPG_TOOL_CHECK_COMMAND_H

#include <cstdint>
#include <string>
#include <vector>

namespace wpgtool {

enum class CheckStatus {
    Ok,
    Truncated,     // ends before its last row, or before its bitmap
    Overrun,       // a row's codes run past its length
    Unsupported,   // sound, but nothing the filter reads (a depth, a bitmap without pixels)
    Drawing,       // a drawing without a bitmap, whose records read whole
    Bad,           // not a WPG file, or framing the filter cannot follow
    Unreadable,    // cannot be opened or read
};

struct CheckResult {
    CheckStatus status = CheckStatus::Ok;
    std::string reason;           // empty when ok
    uint32_t width = 0, height = 0, depth = 0;   // of the first bitmap
    uint32_t rowsDecoded = 0;     // truncated or overrun: the rows decoded in full
    size_t bitmaps = 0;           // in the file
    size_t bitmap = 0;            // the one the verdict is about, when not ok
    int drawingVersion = 0;       // a drawing: the file's version and its records
    uint64_t drawingRecords = 0;
};

// Checks one file; `display` names it in the reason.
CheckResult checkWpgFile(const std::string& path, const std::string& display);

const char* checkStatusName(CheckStatus status);
bool isBadStatus(CheckStatus status);   // what makes check exit with 1

struct CheckOptions {
    bool json = false;
    bool recursive = false;
    unsigned threads = 1;
    bool progress = false;
    bool quiet = false;           // lines for files that are not ok only
};

class StandardOutput;

// The exit status: 1 when any file is bad. The lines and JSON go to `out`.
int runCheck(const std::vector<std::string>& inputs, const CheckOptions& options, StandardOutput& out);

}  // namespace wpgtool

#endif
