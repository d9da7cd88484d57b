// SPDX-License-Identifier: MIT
#include "cli.h"

#include <cstdlib>
#include <limits>
#include <optional>

#include "text.h"
#include "wpg_format.h"

namespace wpgtool {
namespace {

// The help, around the largest width and height a WPG file holds.
const char* const HelpBeforeDimensionLimit =
    "usage: wpg info [--json] [--records] FILE...\n"
    "       wpg check [--json] [-r] [-j N] FILE|DIR...\n"
    "       wpg convert [OPTIONS] IN OUT\n"
    "       wpg convert [OPTIONS] IN... -o DIR --to FORMAT\n"
    "       wpg thumbnail -s SIZE [--frame N] IN OUT.png\n"
    "       wpg thumbnail -s SIZE IN... -o DIR\n"
    "       wpg --help\n"
    "       wpg --version\n"
    "\n"
    "Converts raster images between WPG (version 1 bitmaps of 1, 4 and 8 bits,\n"
    "version 2 bitmaps of 1, 2, 4, 8 and 24 bits, every bitmap of a file) and\n"
    "PNG or Netpbm (PBM, PGM, PPM, PNM), and WPG drawings to SVG, PDF and\n"
    "rasters. Formats follow the extensions .wpg .png .pbm .pgm .ppm .pnm .svg\n"
    ".pdf; \"-\" is standard input or output. An\n"
    "input whose name does not tell its format is known by its first bytes;\n"
    "--from names it, --to the format of an output \"-\".\n"
    "\n"
    "info               size, depth, colours, resolution, image bytes and\n"
    "                   compression of each WPG file, and of each of its\n"
    "                   bitmaps (with its offset) when it has several; --json\n"
    "                   for JSON;\n"
    "                   --records lists every record of the file (offset,\n"
    "                   type, length) up to the end record. \"-\" reads\n"
    "                   standard input.\n"
    "check FILE|DIR...  decodes every row of every bitmap of every file and says\n"
    "                   whether it is ok, truncated or damaged (and which\n"
    "                   bitmap, of several); -r goes into directories for\n"
    "                   their .wpg files, -j N checks N at a time, --json for\n"
    "                   JSON. Exit status 1 when any file is bad.\n"
    "convert IN OUT     one file.\n"
    "convert IN... -o DIR --to FORMAT\n"
    "                   many files, written to DIR under their own names.\n"
    "thumbnail -s SIZE IN OUT.png\n"
    "                   a PNG at most SIZE pixels on its longer side, each of\n"
    "                   its pixels the average of those it stands for. An\n"
    "                   existing OUT is written into in place (as thumbnail\n"
    "                   services expect); \"-\" reads standard input. Of the\n"
    "                   first bitmap, or of bitmap N with --frame N.\n"
    "thumbnail -s SIZE IN... -o DIR\n"
    "                   the thumbnails of many files, written to DIR under\n"
    "                   their own names with .png; -j N makes N at a time.\n"
    "                   Both forms take --no-sync, as convert does.\n"
    "\n"
    "Options of convert:\n"
    "  --from FORMAT    read the input(s) as FORMAT: wpg png pbm pgm ppm pnm\n"
    "  --to FORMAT      write the output(s) as FORMAT; an output named for\n"
    "                   another format (r.jpg --to png) is refused\n"
    "  -o DIR           write the outputs into DIR (batch)\n"
    "  --frame N|all    convert bitmap N of a WPG file of several (from 0; by\n"
    "                   default the first), or each of them, named after OUT\n"
    "                   with its number (out.png: out-0.png, out-1.png, ...)\n"
    "  --depth N        write WPG bitmaps of N bits (1, 4 or 8); by default the\n"
    "                   smallest depth that holds the colours\n"
    "  --no-dither      quantize without dithering\n"
    "  --max-pixels N   refuse images of more than N pixels (default\n"
    "                   100,000,000: a 600 dpi A3 page has 69,605,736)\n"
    "  --force          replace existing outputs\n"
    "  -j N             convert N files at a time (default: one for each CPU the\n"
    "                   process may use; at most what the open-file limit\n"
    "                   allows)\n"
    "  --no-sync        do not wait for the outputs to reach the disk\n"
    "  --skip-existing  leave existing outputs alone and count them as skipped\n"
    "                   (to resume a batch)\n"
    "  --salvage        convert a truncated or damaged WPG file all the same:\n"
    "                   the rows it holds, the rest in colour index 0\n"
    "  --png-compression fast|default|best\n"
    "                   PNG output: fast (the default), zlib's default, or the\n"
    "                   smallest files\n"
    "  --dpi D          render a drawing at D dots per inch (default 96)\n"
    "  --render         draw the whole drawing of a file that holds bitmaps,\n"
    "                   not only its first bitmap\n"
    "\n"
    "Options of every command:\n"
    "  -q, --quiet      errors only\n"
    "  -v, --verbose    a line for every file\n"
    "  --progress, --no-progress\n"
    "                   show or hide the progress bar (default: shown on a\n"
    "                   terminal)\n"
    "  --opt=value is the same as --opt value; short options bundle: -qv is\n"
    "  -q -v, and -rj4 is -r -j 4.\n"
    "\n"
    "WPG to PNG keeps the file's depth, colours, pixel indices and resolution\n"
    "(as pHYs in dots per inch). A file without a colour map gets black and\n"
    "white (1 bit) or the common readers' 16- or 256-colour default. PNG and\n"
    "PNM to WPG keep palette indices; other images get an exact palette when\n"
    "their colours fit, and are quantized (dithered unless --no-dither) when\n"
    "they do not. Transparency is composited onto white and samples wider than\n"
    "8 bits are reduced to 8, each said on standard error. Images without a\n"
    "resolution get 75 dpi. Images over ";
// Goes on in the middle of a sentence: helpText puts the number between the two halves, so the
// space that opens this one keeps it apart from "pixels".
const char* const HelpAfterDimensionLimit =
    " pixels a side are refused. WPG to PBM\n"
    "makes dark pixels black, to PGM takes the luminance, and PNM picks the\n"
    "smallest of the three that shows the colours exactly.\n"
    "\n"
    "A WPG drawing (vector records) converts to .svg (text as text, bitmaps\n"
    "embedded as PNG), to .pdf, and rendered, anti-aliased on white, to .png\n"
    "or .ppm; a file with bitmaps converts its first bitmap unless --render.\n"
    "convert says in one line which records the drawing leaves out.\n"
    "\n"
    "Every output is written to a temporary file beside it and renamed into\n"
    "place only when complete: a failed or interrupted conversion leaves no\n"
    "partial file and an existing output untouched. An existing output is\n"
    "replaced only with --force, and keeps its mode; a symbolic link as the\n"
    "output is replaced by the file. On exit status 0 every output is on disk\n"
    "(unless --no-sync).\n"
    "\n"
    "Exit status:\n"
    "  0    every file was read or converted\n"
    "  1    one or more files failed (each named on standard error)\n"
    "  2    the command line was wrong\n"
    "  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP); temporaries removed\n";

// --from takes the formats read, --to those written.
Format formatArgument(const std::string& option, const std::string& value, bool read) {
    // Leaves svg and pdf out for --from, to agree with the vector test below. formatNamed reads
    // the name in either case, so "PNG" and "png" are the same.
    const char* const known = read ? "(wpg png pbm pgm ppm pnm)" : "(wpg png pbm pgm ppm pnm svg pdf)";
    const std::optional<Format> format = formatNamed(value);
    if (!format) throw UsageError(option + ": unknown format \"" + value + "\" " + known);
    // formatNamed knows svg and pdf, so "--from svg" passes the test above and is refused here
    // with its own reason instead of as an unknown format.
    if (read && isVectorFormat(*format)) throw UsageError(option + ": " + unreadFormatReason(*format) + " " + known);
    return *format;
}

// A number from 1 to `most` in decimal digits and nothing else; nothing for
// any other text. strtoull would take spaces and a sign before the digits,
// and a number past its range as its largest.
std::optional<uint64_t> positiveNumber(const std::string& value, uint64_t most) {
    if (value.empty()) return std::nullopt;
    uint64_t n = 0;
    for (const char c : value) {
        if (c < '0' || c > '9') return std::nullopt;
        const unsigned digit = static_cast<unsigned>(c - '0');
        // Tests the next step before taking it, so n * 10 + digit neither passes `most` nor wraps.
        // With `most` 256 and n 25, a 6 gives (256 - 6) / 10 = 25 and is taken; a 7 gives 24, less
        // than n, and 257 is refused. The first test keeps most - digit from wrapping below zero
        // when `most` is a single digit.
        if (digit > most || n > (most - digit) / 10) return std::nullopt;
        n = n * 10 + digit;
    }
    // Catches "0" and "000" alike. Zeros before other digits do no harm: "007" is 7.
    if (n == 0) return std::nullopt;
    return n;
}

// Refuses "-j 0", although 0 in CommandLine::jobs has a meaning: one job for each CPU is had by
// leaving -j out. The bound of MaxJobs also makes the narrowing cast exact.
unsigned numberArgument(const std::string& option, const std::string& value) {
    const auto n = positiveNumber(value, MaxJobs);
    if (!n) throw UsageError(option + ": expected a number from 1 to " + std::to_string(MaxJobs) + ", got \"" + value + "\"");
    return static_cast<unsigned>(*n);
}

// Compares the words exactly, so "Fast" is refused, unlike the names of formats, which may be in
// capitals.
PngCompression pngCompressionArgument(const std::string& value) {
    if (value == "fast") return PngCompression::Fast;
    if (value == "default") return PngCompression::Default;
    if (value == "best") return PngCompression::Best;
    throw UsageError("--png-compression: expected fast, default or best, got \"" + value + "\"");
}

// Short options that take a value: in a bundle, the rest of it is the value
// ("-j4", "-qj4"), or the next argument when nothing is left ("-qj 4").
bool takesValue(char letter) { return letter == 'j' || letter == 'o' || letter == 's'; }

// Hands out the arguments one at a time and holds what is left of one that was split. For each
// option the order is take(), splitAttached(), value() if the option wants one, then
// refuseUnusedValue(). What splitAttached() leaves is either a value (attached_) or letters still
// to come (bundled_), and both must be dealt with before the next argument of the command line is
// reached.
class ArgumentCursor {
public:
    // Keeps a reference, not a copy: the vector must outlive the cursor.
    explicit ArgumentCursor(const std::vector<std::string>& args) : args_(args) {}
    // Letters left of a bundle count too: when "-qv" is the last argument, next_ is already at the
    // end after "-q", yet "-v" is still to come.
    bool more() const { return !bundled_.empty() || next_ < args_.size(); }
    // The next argument; after the first option of a bundle, the rest of the
    // bundle as an argument of its own ("-qv": "-q", then "-v").
    std::string take() {
        // Has no bounds check of its own, so a caller asks more() first, as value() and
        // parseCommandLine do.
        if (bundled_.empty()) return args_[next_++];
        // Puts the dash back so that the rest reads as a new argument. "-qvf" is split into "-q"
        // with "vf" held; the next take() gives "-vf", which splitAttached() splits again into
        // "-v" and "f". Hence bundled_ is emptied here and filled anew there.
        std::string rest = "-" + bundled_;
        bundled_.clear();
        return rest;
    }
    // Prefers the value written with the option, else takes the next argument whatever it looks
    // like: in "-o --force" the directory is "--force". The reference is to attachedValue_, so it
    // holds good until the next value() or splitAttached() changes that string.
    const std::string& value(const std::string& option) {
        if (attached_) {
            // Marks the value as used; left set, refuseUnusedValue() would report an option that
            // did take its value.
            attached_ = false;
            return attachedValue_;
        }
        if (!more()) throw UsageError(option + " needs a value");
        attachedValue_ = take();
        return attachedValue_;
    }
    // "--opt=value": the option, with its value held for value(). "-abc":
    // the option "-a", with "bc" held as its value when it takes one, or as
    // the next argument when it does not.
    std::string splitAttached(const std::string& arg) {
        // Two dashes make a long option, which is split at an equals sign; other arguments go by
        // letters. So "-j=4" is "-j" with the value "=4", which numberArgument refuses.
        if (arg.compare(0, 2, "--") != 0) return splitBundle(arg);
        // The first equals sign splits, so a value may hold others: "--output-dir=a=b" names the
        // directory "a=b".
        const size_t equals = arg.find('=');
        if (equals == std::string::npos) return arg;
        attachedValue_ = arg.substr(equals + 1);
        attached_ = true;
        return arg.substr(0, equals);
    }
    // An option that takes no value was given one.
    void refuseUnusedValue(const std::string& option) {
        // Still set when the option's parser did not call value(), as after "--json=1".
        // parseCommandLine asks this after each option, so a value left over cannot pass to the
        // next one.
        if (attached_) throw UsageError(option + " takes no value");
    }

private:
    std::string splitBundle(const std::string& arg) {
        // A dash and one letter is already a whole option, with nothing to hold.
        if (arg.size() <= 2 || arg[0] != '-') return arg;
        // Goes by the letter alone, without knowing the command: "-s128" gives "-s" and "128"
        // everywhere, and a command without -s then refuses "-s" as unknown.
        if (takesValue(arg[1])) {
            attachedValue_ = arg.substr(2);
            attached_ = true;
        } else {
            bundled_ = arg.substr(2);
        }
        return arg.substr(0, 2);
    }

    const std::vector<std::string>& args_;
    size_t next_ = 0;
    std::string bundled_;   // letters of a bundle still to be taken
    std::string attachedValue_;
    // Kept apart from attachedValue_ because an empty value is still a value: "--to=" hands "" to
    // the option instead of taking the next argument.
    bool attached_ = false;
};

// --frame N, a bitmap's number from 0, or all (where `all` may be asked).
FrameChoice frameArgument(const std::string& option, const std::string& value, bool allowAll) {
    FrameChoice frame;
    // Tells an asked-for bitmap 0 from the default, whose index is 0 too. The conversion mentions
    // a file's further bitmaps only when no frame was given.
    frame.given = true;
    if (allowAll && value == "all") {
        frame.all = true;
        return frame;
    }
    // positiveNumber refuses zero, so "0" is let in by itself; "00" is not. Whether the file has a
    // bitmap of that number shows only when the file is read.
    const auto n = value == "0" ? std::optional<uint64_t>(0) : positiveNumber(value, UINT32_MAX);
    if (!n) {
        throw UsageError(option + ": expected a bitmap's number from 0" + (allowAll ? " or all" : "") + ", got \"" +
                         value + "\"");
    }
    frame.index = static_cast<size_t>(*n);
    return frame;
}

// Does not return 0, which is what lets checkThumbnail take a thumbnailSize of 0 to mean that -s
// was not given.
unsigned sizeArgument(const std::string& option, const std::string& value) {
    const auto n = positiveNumber(value, 4096);
    if (!n) throw UsageError(option + ": expected a size from 1 to 4096 pixels, got \"" + value + "\"");
    return static_cast<unsigned>(*n);
}

// Options every command takes; false when `arg` is none of them.
bool parseCommonOption(const std::string& arg, CommandLine& line) {
    if (arg == "-q" || arg == "--quiet") {
        // Quiet and verbose share one field, so the later one wins: "-qv" ends up verbose, "-vq"
        // quiet. The two progress options behave the same way.
        line.verbosity = Verbosity::Quiet;
    } else if (arg == "-v" || arg == "--verbose") {
        line.verbosity = Verbosity::Verbose;
    } else if (arg == "--progress") {
        line.progress = true;
    } else if (arg == "--no-progress") {
        line.progress = false;
    } else {
        return false;
    }
    return true;
}

// Asks the cursor for a value only once the name matches. On false nothing has been consumed, and
// the caller can go on to other options or report an unknown one.
bool parseJobs(const std::string& arg, ArgumentCursor& cursor, CommandLine& line) {
    if (arg != "-j" && arg != "--jobs") return false;
    line.jobs = numberArgument(arg, cursor.value(arg));
    return true;
}

// Gets no cursor because none of these options has a value; one given all the same, as in
// "--json=x", is caught by refuseUnusedValue() afterwards.
void parseInfoOption(const std::string& arg, CommandLine& line) {
    if (arg == "--json") {
        line.json = true;
    } else if (arg == "--records") {
        line.records = true;
    } else {
        throw UsageError("unknown option " + arg + " for info (see wpg --help)");
    }
}

// Tries parseJobs last, so its false means that no option of check matched.
void parseCheckOption(const std::string& arg, ArgumentCursor& cursor, CommandLine& line) {
    if (arg == "--json") {
        line.json = true;
    } else if (arg == "-r" || arg == "--recursive") {
        line.recursive = true;
    } else if (!parseJobs(arg, cursor, line)) {
        throw UsageError("unknown option " + arg + " for check (see wpg --help)");
    }
}

// Shared by convert and thumbnail; true means that the option was this one and its value is
// stored.
bool parseOutputDirectory(const std::string& arg, ArgumentCursor& cursor, CommandLine& line) {
    if (arg != "-o" && arg != "--output-dir") return false;
    line.outputDirectory = cursor.value(arg);
    // An empty outputDirectory means "no batch" to checkConvert and checkThumbnail, so
    // "--output-dir=" let through here would quietly turn into the form with IN and OUT.
    if (line.outputDirectory.empty()) throw UsageError(arg + " needs a directory");
    // "-" is standard output wherever a file is named; a directory of that
    // name is ./-.
    if (line.outputDirectory == "-") {
        throw UsageError(arg + " names a directory, not standard output \"-\" (a directory named - is ./-)");
    }
    return true;
}

void parseThumbnailOption(const std::string& arg, ArgumentCursor& cursor, CommandLine& line) {
    if (arg == "-s" || arg == "--size") {
        line.thumbnailSize = sizeArgument(arg, cursor.value(arg));
    } else if (arg == "--frame") {
        // With false, "all" is read as a number and refused: a thumbnail is of one bitmap.
        line.frame = frameArgument(arg, cursor.value(arg), false);
    } else if (arg == "--no-sync") {
        line.sync = false;
    } else if (!parseOutputDirectory(arg, cursor, line) && !parseJobs(arg, cursor, line)) {
        throw UsageError("unknown option " + arg + " for thumbnail (see wpg --help)");
    }
}

// Decimal digits with at most one point between them ("96", "72.5"):
// strtod alone would take spaces, a sign, hexadecimal and an exponent too.
bool decimalNumber(const std::string& value) {
    const size_t point = value.find('.');
    // A point needs a digit on both sides, so ".5" and "96." are refused.
    const bool digitsAround = point == std::string::npos || (point > 0 && point + 1 < value.size());
    // The last search starts after the first point and must find no other: "72.5" passes, "1.2.3"
    // does not. Without a point it starts at npos, where there is nothing to find.
    return !value.empty() && value.find_first_not_of("0123456789.") == std::string::npos && digitsAround &&
           value.find('.', point == std::string::npos ? point : point + 1) == std::string::npos;
}

double dpiArgument(const std::string& value) {
    // Text that is no decimal number becomes 0, below the least value allowed, so it gets the same
    // message as a number out of range. A row of digits too long for a double becomes infinity and
    // fails the upper bound.
    const double dpi = decimalNumber(value) ? std::strtod(value.c_str(), nullptr) : 0;
    if (!(dpi >= 1 && dpi <= MaxDrawingDpi)) {
        throw UsageError("--dpi: expected dots per inch from 1 to " + withThousands(static_cast<int>(MaxDrawingDpi)) +
                         ", got \"" + value + "\"");
    }
    return dpi;
}

// The branch with an empty body is not idle: parseOutputDirectory stores the directory in its own
// condition. parseJobs stands at the end in the same way, and its false makes the option unknown.
void parseConvertOption(const std::string& arg, ArgumentCursor& cursor, CommandLine& line) {
    if (arg == "--from") {
        line.from = formatArgument(arg, cursor.value(arg), true);
    } else if (arg == "--to") {
        line.to = formatArgument(arg, cursor.value(arg), false);
    } else if (parseOutputDirectory(arg, cursor, line)) {
    } else if (arg == "--depth") {
        const std::string& value = cursor.value(arg);
        if (value != "1" && value != "4" && value != "8") {
            throw UsageError("--depth: expected 1, 4 or 8, got \"" + value + "\"");
        }
        // The test above leaves a single digit, so taking '0' from it gives the number itself. The
        // field stays 0 when --depth is not given, which leaves the choice of depth to the
        // conversion.
        line.depth = value[0] - '0';
    } else if (arg == "--frame") {
        line.frame = frameArgument(arg, cursor.value(arg), true);
    } else if (arg == "--png-compression") {
        line.pngCompression = pngCompressionArgument(cursor.value(arg));
    } else if (arg == "--max-pixels") {
        const std::string& value = cursor.value(arg);
        // Allows the whole range of the type, and positiveNumber still does not wrap: for
        // 18,446,744,073,709,551,616, one past the largest, its test fails at the last digit.
        const uint64_t most = std::numeric_limits<uint64_t>::max();
        const auto n = positiveNumber(value, most);
        if (!n) {
            throw UsageError("--max-pixels: expected a number from 1 to " + withThousands(most) + ", got \"" +
                             value + "\"");
        }
        line.maxPixels = *n;
    } else if (arg == "--dpi") {
        line.dpi = dpiArgument(cursor.value(arg));
    } else if (arg == "--render") {
        line.render = true;
    } else if (arg == "--no-dither") {
        line.dither = false;
    } else if (arg == "--force" || arg == "-f") {
        line.force = true;
    } else if (arg == "--skip-existing") {
        line.skipExisting = true;
    } else if (arg == "--salvage") {
        line.salvage = true;
    } else if (arg == "--no-sync") {
        line.sync = false;
    } else if (!parseJobs(arg, cursor, line)) {
        throw UsageError("unknown option " + arg + " (see wpg --help)");
    }
}

// A batch writes its outputs under the names of its inputs, and "-" has none to give. The test is
// on the text alone, so a "-" placed after "--" is refused as well.
void refuseStandardInputInBatch(const CommandLine& line) {
    for (const std::string& file : line.files) {
        if (file == "-") throw UsageError("standard input cannot be part of a batch");
    }
}

// Runs once the whole line is read, because options may follow the files: only then is it known
// whether "a b" is IN and OUT or, with -o, two inputs. Without a directory the first block decides
// and returns; the rest is for batches.
void checkConvert(const CommandLine& line) {
    if (line.force && line.skipExisting) throw UsageError("--force and --skip-existing exclude each other");
    if (line.outputDirectory.empty()) {
        if (line.files.size() != 2) {
            throw UsageError("convert takes IN OUT, or IN... -o DIR --to FORMAT (see wpg --help)");
        }
        // An empty text means no quarrel between name and format: "out.pnm --to pgm" passes,
        // "out.png --to ppm" is refused. Without --to there is nothing to compare the name with.
        const std::string contradiction = line.to ? outputNameContradiction(line.files[1], *line.to) : "";
        if (!contradiction.empty()) throw UsageError(contradiction);
        // The bitmaps' files are named after OUT with their numbers, which standard output has no
        // name for.
        if (line.frame.all && isStreamOutput(line.files[1])) {
            throw UsageError("--frame all writes a file for each bitmap: name OUT, not standard output");
        }
        return;
    }
    if (line.frame.all) throw UsageError("--frame all takes IN OUT, not a batch (-o DIR)");
    if (line.files.empty()) throw UsageError("convert -o DIR needs at least one input");
    // A batch has no OUT whose extension could tell the format.
    if (!line.to) throw UsageError("convert -o DIR needs --to FORMAT");
    refuseStandardInputInBatch(line);
}

// A thumbnail service names its output with .png too; a file of another
// name would hold a PNG under a false name.
void checkThumbnail(const CommandLine& line) {
    // Comes first because both forms need the size; after it, a directory means a batch and
    // returns before the rules for OUT.
    if (line.thumbnailSize == 0) throw UsageError("thumbnail needs -s SIZE");
    if (!line.outputDirectory.empty()) {
        if (line.files.empty()) throw UsageError("thumbnail -o DIR needs at least one input");
        refuseStandardInputInBatch(line);
        return;
    }
    if (line.files.size() != 2) {
        throw UsageError("thumbnail takes -s SIZE IN OUT.png, or -s SIZE IN... -o DIR (see wpg --help)");
    }
    const std::string& out = line.files[1];
    // Goes by the extension in either case, so "T.PNG" passes. A name without a known extension
    // yields no format, which differs from Png too, and is refused; standard output has no name to
    // be wrong.
    if (formatOfPath(out) != Format::Png && !isStreamOutput(out)) {
        throw UsageError("thumbnail writes PNG: the output " + visiblePath(out) + " does not end in .png");
    }
}

}  // namespace

// Takes the limit from the format's own constant, so the help follows when that changes.
// withThousands gives a string, which is what lets the literals on either side be joined with +.
std::string helpText() {
    return HelpBeforeDimensionLimit + withThousands(wpg::MaxDimension) + HelpAfterDimensionLimit;
}

// Reads the command, then files and options in whatever order they come, and at the end checks
// what depends on the whole line. The first thing wrong throws UsageError, so a caller gets a
// CommandLine that passed the checks or none.
CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    ArgumentCursor cursor(args);
    if (!cursor.more()) throw UsageError("no command (see wpg --help)");
    // Taken as it stands, without splitAttached(): options before the command are not understood,
    // and "-q info" fails as an unknown command.
    const std::string command = cursor.take();
    // A new CommandLine already has Command::Help. What follows the word is not looked at, here or
    // after --version.
    if (command == "--help" || command == "-h" || command == "help") return line;
    if (command == "--version") {
        line.command = Command::Version;
        return line;
    }
    if (command == "info") {
        line.command = Command::Info;
    } else if (command == "convert") {
        line.command = Command::Convert;
    } else if (command == "check") {
        line.command = Command::Check;
    } else if (command == "thumbnail") {
        line.command = Command::Thumbnail;
    } else {
        throw UsageError("unknown command " + command + " (see wpg --help)");
    }
    bool optionsEnded = false;
    while (cursor.more()) {
        const std::string given = cursor.take();
        // A lone "-" is a standard stream and so counts as a file. After "--" everything does,
        // which is how a file named "-x.wpg" can be given.
        if (optionsEnded || given == "-" || given.empty() || given[0] != '-') {
            line.files.push_back(given);
            continue;
        }
        const std::string arg = cursor.splitAttached(given);
        if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            // Returns at once, past the checks below, so "wpg convert --help" works without files.
            // An option that is wrong and stands before it has already thrown.
            line.command = Command::Help;
            return line;
        } else if (parseCommonOption(arg, line)) {  // taken: an option of every command
        } else if (line.command == Command::Info) {
            parseInfoOption(arg, line);
        } else if (line.command == Command::Check) {
            parseCheckOption(arg, cursor, line);
        } else if (line.command == Command::Thumbnail) {
            parseThumbnailOption(arg, cursor, line);
        } else {
            parseConvertOption(arg, cursor, line);
        }
        // Has to follow the parsers, since it is their call of value() that clears the mark.
        cursor.refuseUnusedValue(arg);
    }
    // Info and check need no more than a file; the rules of the other two depend on their form and
    // have functions of their own.
    if (line.command == Command::Info && line.files.empty()) throw UsageError("info needs at least one file");
    if (line.command == Command::Check && line.files.empty()) throw UsageError("check needs at least one file");
    if (line.command == Command::Thumbnail) checkThumbnail(line);
    if (line.command == Command::Convert) checkConvert(line);
    return line;
}

}  // namespace wpgtool
