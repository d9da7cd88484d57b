#include "convert.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <memory>

#include "png_io.h"
#include "pnm_io.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

PnmKind pnmKind(Format f) {
    if (f == Format::Pbm) return PnmKind::Bitmap;
    if (f == Format::Pgm) return PnmKind::Graymap;
    if (f == Format::Ppm) return PnmKind::Pixmap;
    return PnmKind::Any;
}

class InputStream {
public:
    InputStream(const std::string& path, const std::string& display) {
        if (path == "-") {
            file_ = stdin;
            return;
        }
        file_ = std::fopen(path.c_str(), "rbe");
        if (file_ == nullptr) throw Failure(display, "cannot open: " + systemReason(errno));
        owned_ = true;
    }
    ~InputStream() {
        if (owned_) std::fclose(file_);
    }
    InputStream(const InputStream&) = delete;
    InputStream& operator=(const InputStream&) = delete;
    std::FILE* get() const { return file_; }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

// Collects a WPG file's rows, for re-writing it as WPG.
class ImageCollector : public IndexedRowSink {
public:
    void begin(const WpgImage& source) override {
        image.width = source.width;
        image.height = source.height;
        image.depth = source.depth;
        image.palette = source.palette;
        image.resolution = source.resolution;
        image.indices.resize(static_cast<size_t>(source.width) * source.height);
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        unpackRow(packed, image.depth, image.width, image.indices.data() + static_cast<size_t>(rowIndex) * image.width);
    }
    // Indices past a short colour map are black, and the new file names them so.
    void finish() override {
        const auto highest = std::max_element(image.indices.begin(), image.indices.end());
        if (highest != image.indices.end() && *highest >= image.palette.size()) image.palette.resize(*highest + 1u);
    }
    IndexedImage image;
};

// Passes rows on and tells the progress callback about every few of them.
class ProgressSink : public IndexedRowSink {
public:
    ProgressSink(IndexedRowSink& inner, const RowProgress& progress) : inner_(inner), progress_(progress) {}
    void begin(const WpgImage& image) override {
        height_ = image.height;
        inner_.begin(image);
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        inner_.packedRow(packed, rowIndex);
        if ((++done_ & 63) == 0 || done_ == height_) progress_(done_, height_);
    }
    void finish() override { inner_.finish(); }

private:
    IndexedRowSink& inner_;
    const RowProgress& progress_;
    uint32_t height_ = 0;
    uint32_t done_ = 0;
};

void loadRows(const std::string& inPath, const std::string& inDisplay, IndexedRowSink& sink,
              const ConvertOptions& options, RowDamage* damage) {
    if (!options.rowProgress) {
        loadWpg(inPath, inDisplay, sink, damage);
        return;
    }
    ProgressSink progress(sink, options.rowProgress);
    loadWpg(inPath, inDisplay, progress, damage);
}

void reportDamage(const std::string& inDisplay, const RowDamage& damage, const NoteSink& note) {
    if (damage.kind == RowDamage::Kind::None) return;
    note(inDisplay + ": salvaged " + withThousands(damage.rowsDecoded) + " of " + withThousands(damage.height) +
         " rows (" + damage.reason + "); the rest are colour index 0");
}

void fromWpg(const std::string& inPath, const std::string& inDisplay, const Endpoint& out,
             const ConvertOptions& options, const NoteSink& note) {
    const std::string outDisplay = displayName(out, true);
    OutputFile output(out.path, outDisplay, options.output);
    RowDamage damage;
    RowDamage* salvage = options.salvage ? &damage : nullptr;
    if (out.format == Format::Wpg) {
        ImageCollector collector;
        loadRows(inPath, inDisplay, collector, options, salvage);
        saveWpg(output.writePath(), outDisplay, collector.image);
    } else if (out.format == Format::Png) {
        PngRowWriter writer(output.stream(), outDisplay, options.pngCompression);
        loadRows(inPath, inDisplay, writer, options, salvage);
    } else {
        PnmRowWriter writer(output.stream(), outDisplay, pnmKind(out.format));
        loadRows(inPath, inDisplay, writer, options, salvage);
    }
    output.commit();
    reportDamage(inDisplay, damage, note);
    const size_t bitmaps = walkRecordsOf(inPath, inDisplay).bitmapCount;
    if (bitmaps > 1) {
        note(inDisplay + ": holds " + withThousands(bitmaps) + " bitmaps; only the first is converted");
    }
}

void reportChanges(const std::string& inDisplay, bool compositedAlpha, bool reduced16,
                   const IndexingReport& report, const NoteSink& note) {
    if (compositedAlpha) note(inDisplay + ": composited transparent pixels onto white");
    if (reduced16) note(inDisplay + ": reduced 16-bit samples to 8 bits");
    if (report.quantized) {
        note(inDisplay + ": reduced " + withThousands(report.coloursBefore) + " colours to " +
             withThousands(report.coloursAfter));
    }
}

void toWpg(const Endpoint& in, const Endpoint& out, const ConvertOptions& options, const NoteSink& note) {
    const std::string inDisplay = displayName(in, false);
    RasterImage image;
    {
        InputStream input(in.path, inDisplay);
        image = in.format == Format::Png ? readPng(input.get(), inDisplay) : readPnm(input.get(), inDisplay);
    }
    IndexingReport report;
    const bool compositedAlpha = image.compositedAlpha;
    const bool reduced16 = image.reduced16;
    IndexedImage indexed = toIndexed(std::move(image), options.indexing, report);
    const std::string outDisplay = displayName(out, true);
    OutputFile output(out.path, outDisplay, options.output);
    saveWpg(output.writePath(), outDisplay, indexed);
    output.commit();
    reportChanges(inDisplay, compositedAlpha, reduced16, report, note);
}

}  // namespace

std::optional<Format> formatNamed(const std::string& name) {
    std::string lower = name;
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    if (lower == "wpg") return Format::Wpg;
    if (lower == "png") return Format::Png;
    if (lower == "pbm") return Format::Pbm;
    if (lower == "pgm") return Format::Pgm;
    if (lower == "ppm") return Format::Ppm;
    if (lower == "pnm") return Format::Pnm;
    return std::nullopt;
}

std::optional<Format> formatOfPath(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return std::nullopt;
    return formatNamed(path.substr(dot + 1));
}

const char* extensionOf(Format format) {
    switch (format) {
    case Format::Wpg: return "wpg";
    case Format::Png: return "png";
    case Format::Pbm: return "pbm";
    case Format::Pgm: return "pgm";
    case Format::Ppm: return "ppm";
    case Format::Pnm: return "pnm";
    }
    return "";
}

std::string displayName(const Endpoint& endpoint, bool output) {
    if (endpoint.path == "-") return output ? "standard output" : "standard input";
    return visiblePath(endpoint.path);
}

void convertFile(const Endpoint& in, const Endpoint& out, const ConvertOptions& options, const NoteSink& note) {
    const std::string inDisplay = displayName(in, false);
    if (in.format == Format::Wpg) {
        if (!needsSpooling(in.path)) {
            fromWpg(in.path, inDisplay, out, options, note);
            return;
        }
        // The filter opens its files by path, more than once.
        SpooledInput spool(in.path, inDisplay);
        fromWpg(spool.path(), inDisplay, out, options, note);
        return;
    }
    if (out.format != Format::Wpg) {
        throw Failure(inDisplay, std::string("cannot convert ") + extensionOf(in.format) + " to " +
                                     extensionOf(out.format) + ": one side must be WPG");
    }
    toWpg(in, out, options, note);
}

}  // namespace wpgtool
