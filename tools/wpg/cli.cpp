#include "cli.h"

#include <cstdlib>

namespace wpgtool {
namespace {

const char* const Help =
    "usage: wpg info [--json] FILE...\n"
    "       wpg convert [OPTIONS] IN OUT\n"
    "       wpg convert [OPTIONS] IN... -o DIR --to FORMAT\n"
    "       wpg --help\n"
    "       wpg --version\n"
    "\n"
    "Converts raster images between WPG version 1 (bitmaps of 1, 4 and 8 bits)\n"
    "and PNG or Netpbm (PBM, PGM, PPM, PNM). Formats follow the extensions\n"
    ".wpg .png .pbm .pgm .ppm .pnm; \"-\" is standard input or output, whose\n"
    "format --from or --to gives.\n"
    "\n"
    "info               size, depth, colours, resolution, image bytes and\n"
    "                   compression of each WPG file; --json for JSON.\n"
    "convert IN OUT     one file.\n"
    "convert IN... -o DIR --to FORMAT\n"
    "                   many files, written to DIR under their own names.\n"
    "\n"
    "Options of convert:\n"
    "  --from FORMAT    read the input(s) as FORMAT: wpg png pbm pgm ppm pnm\n"
    "  --to FORMAT      write the output(s) as FORMAT\n"
    "  -o DIR           write the outputs into DIR (batch)\n"
    "  --depth N        write WPG bitmaps of N bits (1, 4 or 8); by default the\n"
    "                   smallest depth that holds the colours\n"
    "  --no-dither      quantize without dithering\n"
    "  --force          replace existing outputs\n"
    "  -j N             convert N files at a time (default: one per core)\n"
    "\n"
    "WPG to PNG keeps the file's depth, colours, pixel indices and resolution\n"
    "(as pHYs in dots per inch). A file without a colour map gets black and\n"
    "white (1 bit) or the common readers' 16- or 256-colour default. PNG and\n"
    "PNM to WPG keep palette indices; other images get an exact palette when\n"
    "their colours fit, and are quantized (dithered unless --no-dither) when\n"
    "they do not. Transparency is composited onto white and 16-bit samples are\n"
    "reduced to 8, each said on standard error. Images without a resolution\n"
    "get 75 dpi. Images over 65,535 pixels a side are refused. WPG to PBM\n"
    "makes dark pixels black, to PGM takes the luminance, and PNM picks the\n"
    "smallest of the three that shows the colours exactly.\n"
    "\n"
    "Every output is written to a temporary file beside it and renamed into\n"
    "place only when complete: a failed or interrupted conversion leaves no\n"
    "partial file and an existing output untouched. An existing output is\n"
    "replaced only with --force.\n"
    "\n"
    "Exit status:\n"
    "  0    every file was read or converted\n"
    "  1    one or more files failed (each named on standard error)\n"
    "  2    the command line was wrong\n"
    "  128+N  ended by signal N (SIGINT, SIGTERM, SIGHUP); temporaries removed\n";

Format formatArgument(const std::string& option, const std::string& value) {
    const std::optional<Format> format = formatNamed(value);
    if (!format) throw UsageError(option + ": unknown format \"" + value + "\" (wpg png pbm pgm ppm pnm)");
    return *format;
}

unsigned numberArgument(const std::string& option, const std::string& value) {
    char* end = nullptr;
    const unsigned long n = std::strtoul(value.c_str(), &end, 10);
    if (value.empty() || *end != '\0' || n == 0 || n > 256) {
        throw UsageError(option + ": expected a number from 1 to 256, got \"" + value + "\"");
    }
    return static_cast<unsigned>(n);
}

class ArgumentCursor {
public:
    explicit ArgumentCursor(const std::vector<std::string>& args) : args_(args) {}
    bool more() const { return next_ < args_.size(); }
    const std::string& take() { return args_[next_++]; }
    const std::string& value(const std::string& option) {
        if (!more()) throw UsageError(option + " needs a value");
        return take();
    }

private:
    const std::vector<std::string>& args_;
    size_t next_ = 0;
};

void parseConvertOption(const std::string& arg, ArgumentCursor& cursor, CommandLine& line) {
    if (arg == "--from") {
        line.from = formatArgument(arg, cursor.value(arg));
    } else if (arg == "--to") {
        line.to = formatArgument(arg, cursor.value(arg));
    } else if (arg == "-o" || arg == "--output-dir") {
        line.outputDirectory = cursor.value(arg);
        if (line.outputDirectory.empty()) throw UsageError(arg + " needs a directory");
    } else if (arg == "--depth") {
        const std::string& value = cursor.value(arg);
        if (value != "1" && value != "4" && value != "8") throw UsageError("--depth: expected 1, 4 or 8");
        line.depth = value[0] - '0';
    } else if (arg == "--no-dither") {
        line.dither = false;
    } else if (arg == "--force" || arg == "-f") {
        line.force = true;
    } else if (arg == "-j" || arg == "--jobs") {
        line.jobs = numberArgument(arg, cursor.value(arg));
    } else if (arg.size() > 2 && arg.compare(0, 2, "-j") == 0) {
        line.jobs = numberArgument("-j", arg.substr(2));
    } else {
        throw UsageError("unknown option " + arg + " (see wpg --help)");
    }
}

void checkConvert(const CommandLine& line) {
    if (line.outputDirectory.empty()) {
        if (line.files.size() != 2) {
            throw UsageError("convert takes IN OUT, or IN... -o DIR --to FORMAT (see wpg --help)");
        }
        return;
    }
    if (line.files.empty()) throw UsageError("convert -o DIR needs at least one input");
    if (!line.to) throw UsageError("convert -o DIR needs --to FORMAT");
    for (const std::string& file : line.files) {
        if (file == "-") throw UsageError("standard input cannot be part of a batch");
    }
}

}  // namespace

const char* helpText() { return Help; }

CommandLine parseCommandLine(const std::vector<std::string>& args) {
    CommandLine line;
    ArgumentCursor cursor(args);
    if (!cursor.more()) throw UsageError("no command (see wpg --help)");
    const std::string command = cursor.take();
    if (command == "--help" || command == "-h" || command == "help") return line;
    if (command == "--version") {
        line.command = Command::Version;
        return line;
    }
    if (command == "info") {
        line.command = Command::Info;
    } else if (command == "convert") {
        line.command = Command::Convert;
    } else {
        throw UsageError("unknown command " + command + " (see wpg --help)");
    }
    bool optionsEnded = false;
    while (cursor.more()) {
        const std::string& arg = cursor.take();
        if (optionsEnded || arg == "-" || arg.empty() || arg[0] != '-') {
            line.files.push_back(arg);
        } else if (arg == "--") {
            optionsEnded = true;
        } else if (arg == "--help" || arg == "-h") {
            line.command = Command::Help;
            return line;
        } else if (line.command == Command::Info) {
            if (arg != "--json") throw UsageError("unknown option " + arg + " for info (see wpg --help)");
            line.json = true;
        } else {
            parseConvertOption(arg, cursor, line);
        }
    }
    if (line.command == Command::Info && line.files.empty()) throw UsageError("info needs at least one file");
    if (line.command == Command::Convert) checkConvert(line);
    return line;
}

}  // namespace wpgtool
