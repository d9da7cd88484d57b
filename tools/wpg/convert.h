// SPDX-License-Identifier: MIT
// One conversion between WPG and PNG or PNM.
#ifndef WPG_TOOL_CONVERT_H
#define WPG_TOOL_CONVERT_H

#include <functional>
#include <optional>
#include <string>

#include "indexing.h"
#include "output_file.h"
#include "png_io.h"

namespace wpgtool {

struct WpgBitmaps;

enum class Format { Wpg, Png, Pbm, Pgm, Ppm, Pnm, Svg, Pdf };

std::optional<Format> formatNamed(const std::string& name);      // "png", "PPM", ...
std::optional<Format> formatOfPath(const std::string& path);     // by extension
const char* extensionOf(Format format);
// SVG and PDF are written from WPG drawings and never read.
bool isVectorFormat(Format format);
// Why `format` is not read: "svg is written from WPG drawings, not read".
std::string unreadFormatReason(Format format);

// Why `path` is a wrong name for a file of `format` (as --to names it): its
// extension says another format, in one line ("r.jpg: named as a JPEG image,
// but --to png writes a PNG image ..."); empty when the name agrees or says
// nothing the tool knows of. A .pnm name takes any of PBM, PGM and PPM.
std::string outputNameContradiction(const std::string& path, Format format);
// Why an output named `path` without --to has no format to be written in.
std::string unwrittenFormatReason(const std::string& path);

struct Endpoint {
    std::string path;        // "-" for standard input or output
    Format format = Format::Wpg;
};

std::string displayName(const Endpoint& endpoint, bool output);

// Rows of one file done so far, of how many.
using RowProgress = std::function<void(uint32_t done, uint32_t total)>;

// The resolution a drawing renders at when --dpi does not say, and the most
// it takes.
constexpr double DefaultDrawingDpi = 96;
constexpr double MaxDrawingDpi = 9600;
// Which bitmaps of a WPG file are converted: one, by its number from 0 (the
// first unless --frame gives one), or each of them.
struct FrameChoice {
    size_t index = 0;
    bool given = false;      // --frame was given
    bool all = false;        // --frame all
};

// A drawing without bitmaps has none for --frame N to choose: refused, so
// that the drawing drawn whole is not taken for the bitmap asked for.
void refuseFrameOfDrawing(const WpgBitmaps& file, const FrameChoice& frame);

// Where bitmap `index` goes when --frame all converts each: `path` with
// -index before its extension ("out.png" -> "out-2.png").
std::string framePath(const std::string& path, size_t index);

struct ConvertOptions {
    IndexingOptions indexing;
    ReadLimits limits{DefaultMaxPixels};
    OutputPolicy output;
    bool salvage = false;        // a damaged WPG file gives the rows it holds
    bool skipExisting = false;   // an existing output is left alone, as skipped
    bool filesOnly = false;      // a batch: an input must be a file, so that none waits for a writer
    RowProgress rowProgress;     // set: told as WPG rows are decoded
    PngCompression pngCompression = PngCompression::Fast;
    double dpi = DefaultDrawingDpi;  // a drawing rendered to a raster
    bool render = false;         // a file with bitmaps rendered whole, not its first bitmap
    FrameChoice frame;
};

// Notes about what changed on the way ("reduced ... colours"); one line each.
using NoteSink = std::function<void(const std::string&)>;

// What a message about damaged rows adds when `rowsKept` rows are whole: how
// --salvage keeps them (" (convert --salvage keeps the first 22 rows)");
// nothing when no row is whole.
std::string salvageHint(uint32_t rowsKept);

// Throws Failure naming the file at fault; leaves no partial output. A
// damaged file's failure says how --salvage helps; a salvage that keeps no
// row fails.
void convertFile(const Endpoint& in, const Endpoint& out, const ConvertOptions& options, const NoteSink& note);

}  // namespace wpgtool

#endif
