// SPDX-License-Identifier: MIT
// The command line: what to do, with which files and options.
#ifndef WPG_TOOL_CLI_H
#define WPG_TOOL_CLI_H

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "convert.h"

namespace wpgtool {

constexpr int ExitOk = 0;
constexpr int ExitFailed = 1;
constexpr int ExitUsage = 2;

enum class Command { Help, Info, Convert, Check, Thumbnail, Version };

enum class Verbosity { Quiet, Normal, Verbose };

// The most conversions or checks at once that -j asks for.
constexpr unsigned MaxJobs = 256;

struct CommandLine {
    Command command = Command::Help;
    bool json = false;
    std::vector<std::string> files;      // info: files; convert: inputs (and output)
    std::optional<Format> from;
    std::optional<Format> to;
    std::string outputDirectory;         // set: batch mode
    int depth = 0;
    bool dither = true;
    bool force = false;
    bool sync = true;                    // --no-sync: false
    uint64_t maxPixels = DefaultMaxPixels;
    unsigned jobs = 0;                   // 0: one for each CPU the process may use
    bool records = false;                // info: every record
    bool salvage = false;                // convert: damaged files give what they hold
    bool skipExisting = false;           // convert: an existing output is skipped
    bool recursive = false;              // check: into directories
    Verbosity verbosity = Verbosity::Normal;
    std::optional<bool> progress;        // unset: on a terminal
    unsigned thumbnailSize = 0;          // thumbnail: the longer side
    FrameChoice frame;                   // convert, thumbnail: --frame N (convert: or all)
    PngCompression pngCompression = PngCompression::Fast;
    double dpi = DefaultDrawingDpi;      // convert: a drawing's raster
    bool render = false;                 // convert: the whole drawing, not its first bitmap
};

class UsageError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

CommandLine parseCommandLine(const std::vector<std::string>& args);  // throws UsageError
std::string helpText();

}  // namespace wpgtool

#endif
