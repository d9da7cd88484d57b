// SPDX-License-Identifier: MIT
#include "convert.h"

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <memory>

#include <sys/stat.h>

#include "drawing_convert.h"
#include "failure.h"
#include "file_signatures.h"
#include "frames.h"
#include "input_kind.h"
#include "png_plugin.h"
#include "pnm_io.h"
#include "spooled_input.h"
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

std::unique_ptr<IndexedRowSink> rowWriter(Format format, std::FILE* out, const std::string& outDisplay,
                                          const ConvertOptions& options) {
    if (format == Format::Png) return pngCodec().indexedWriter(out, outDisplay, options.pngCompression);
    return std::make_unique<PnmRowWriter>(out, outDisplay, pnmKind(format));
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
    // A regular file can be read again from its first byte; a pipe cannot.
    bool rereadable() const {
        struct stat st {};
        return ::fstat(fileno(file_), &st) == 0 && S_ISREG(st.st_mode);
    }
    void rewind(const std::string& display) {
        if (std::fseek(file_, 0, SEEK_SET) != 0) throw Failure(display, "cannot read: " + systemReason(errno));
        std::clearerr(file_);
    }

private:
    std::FILE* file_ = nullptr;
    bool owned_ = false;
};

// Refuses an image without pixels or over the limit before its rows are
// decoded, then passes everything on.
class CheckedSink : public IndexedRowSink {
public:
    CheckedSink(IndexedRowSink& inner, const ReadLimits& limits, const std::string& display)
        : inner_(inner), limits_(limits), display_(display) {}
    void begin(const WpgImage& image) override {
        checkRasterSize(image.width, image.height, limits_, display_);
        inner_.begin(image);
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override { inner_.packedRow(packed, rowIndex); }
    void finish() override { inner_.finish(); }

private:
    IndexedRowSink& inner_;
    const ReadLimits& limits_;
    const std::string& display_;
};

// Holds a WPG file's rows packed at the depth to write (its own unless
// --depth asks for another), for re-writing it as WPG. Indices past a short
// colour map are black, and the new file names them so.
class PackedCollector : public IndexedRowSink, public PackedRowSource {
public:
    PackedCollector(int depth, const std::string& display) : askedDepth_(depth), display_(display) {}
    void begin(const WpgImage& source) override {
        layout = source;
        layout.resolution = fileResolution(source.resolution);
        sourceDepth_ = source.depth;
        // WPG version 1 has no 2-bit bitmaps: 4 bits hold them.
        layout.depth = askedDepth_ != 0 ? askedDepth_ : source.depth == 2 ? 4 : source.depth;
        const size_t capacity = size_t{1} << layout.depth;
        if (layout.palette.size() > capacity) layout.palette.resize(capacity);
        // Rows are looked into only when a depth changes or the map is short.
        inspect_ = layout.depth != sourceDepth_ || layout.palette.size() < (size_t{1} << sourceDepth_);
        plan_.depth = layout.depth;
        for (int i = 0; i < 256; ++i) plan_.table[i] = static_cast<uint8_t>(i);
        indices_.assign(source.width, 0);
        rows_ = std::make_unique<RowStore>(wpg::packedRowBytes(layout.depth, static_cast<int32_t>(source.width)));
    }
    void packedRow(const uint8_t* packed, uint32_t) override {
        const uint32_t width = layout.width;
        uint8_t* out = rows_->append();
        if (inspect_ && width != 0) {
            unpackRow(packed, sourceDepth_, width, indices_.data());
            const uint8_t highest = *std::max_element(indices_.begin(), indices_.end());
            if (highest >> layout.depth) {
                throw Failure(display_, "uses colour index " + withThousands(highest) + ", which " +
                                            withThousands(layout.depth) + (layout.depth == 1 ? " bit" : " bits") +
                                            " cannot hold (--depth)");
            }
            highest_ = std::max<int>(highest_, highest);
        }
        if (layout.depth != sourceDepth_) {
            packIndexedRow(plan_, RowFormat::Index, width, indices_.data(), out);
        } else {
            copyPackedIndices(plan_, width, packed, out);
        }
    }
    void finish() override {
        if (highest_ >= static_cast<int>(layout.palette.size())) layout.palette.resize(highest_ + 1u);
    }
    void fill(uint8_t* packed, uint32_t rowIndex) override {
        std::memcpy(packed, rows_->row(rowIndex), rows_->rowBytes());
    }
    WpgImage layout;

private:
    int askedDepth_;
    const std::string& display_;
    int sourceDepth_ = 8;
    bool inspect_ = false;
    int highest_ = -1;
    IndexPlan plan_;
    std::vector<uint8_t> indices_;
    std::unique_ptr<RowStore> rows_;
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

// The frame's rows into `sink`; with --salvage, damaged rows as far as they
// go, and what the load tells of them.
FrameLoad loadRows(const WpgBitmaps& file, const Frame& frame, IndexedRowSink& sink, const ConvertOptions& options) {
    RowDamage damage;
    std::optional<ProgressSink> progress;
    if (options.rowProgress) progress.emplace(sink, options.rowProgress);
    return loadFrame(file, frame, progress ? static_cast<IndexedRowSink&>(*progress) : sink,
                     options.salvage ? &damage : nullptr);
}

// A salvage that kept nothing made no image of the file.
void refuseEmptySalvage(const std::string& inDisplay, const FrameLoad& load) {
    if (load.damaged() && load.damage.rowsDecoded == 0) {
        throw Failure(inDisplay, load.bitmap + load.reason + "; --salvage has no row to keep");
    }
}

void reportDamage(const std::string& inDisplay, const FrameLoad& load, const NoteSink& note) {
    if (!load.damaged()) return;
    note(inDisplay + ": " + load.bitmap + "salvaged " + load.rowsKept + " rows (" + load.reason +
         "); the rest are colour index 0");
}

// Takes a bitmap of red, green and blue rows as a raster of Rgbx rows, held
// whole: quantizing it needs every pixel at once.
class HeldRgbRows : public IndexedRowSink {
public:
    void begin(const WpgImage& image) override {
        header.width = image.width;
        header.height = image.height;
        header.format = RowFormat::Rgbx;
        header.resolution = image.resolution;
        rows = std::make_unique<RowStore>(rowBytesOf(header));
    }
    void packedRow(const uint8_t* rgb, uint32_t) override {
        uint8_t* out = rows->append();
        for (uint32_t x = 0; x < header.width; ++x) {
            std::memcpy(out + 4 * x, rgb + 3 * x, 3);
            out[4 * x + 3] = 0;
        }
    }
    void finish() override {}

    RasterHeader header;
    std::unique_ptr<RowStore> rows;
};

// The held rows read again, as often as asked.
class StoredRows : public RasterRows {
public:
    StoredRows(const RasterHeader& header, const RowStore& rows) : rows_(rows) { header_ = header; }
    void read(uint8_t* row) override { std::memcpy(row, rows_.row(next_++), rows_.rowBytes()); }

private:
    const RowStore& rows_;
    size_t next_ = 0;
};

// The rows of a raster written as WPG: opened, and opened again from its
// first row when its colours are counted before it is indexed and its rows
// are not kept from that count.
class RasterSource {
public:
    virtual ~RasterSource() = default;
    virtual std::unique_ptr<RasterRows> open(const ReadLimits& limits) = 0;
    virtual std::unique_ptr<RasterRows> openAgain(const ReadLimits& limits) = 0;
    virtual bool canOpenAgain() const = 0;
    // Whether the counting pass keeps rows of `bytes` in all, rather than
    // reading them again.
    virtual bool keeps(uint64_t bytes) const = 0;
};

class HeldSource : public RasterSource {
public:
    HeldSource(const RasterHeader& header, const RowStore& rows) : header_(header), rows_(rows) {}
    std::unique_ptr<RasterRows> open(const ReadLimits&) override { return std::make_unique<StoredRows>(header_, rows_); }
    std::unique_ptr<RasterRows> openAgain(const ReadLimits& limits) override { return open(limits); }
    bool canOpenAgain() const override { return true; }
    bool keeps(uint64_t) const override { return false; }

private:
    const RasterHeader& header_;
    const RowStore& rows_;
};

void writeRasterAsWpg(RasterSource& source, const std::string& inDisplay, const Endpoint& out,
                      const ConvertOptions& options, const NoteSink& note);

// Where a frame's rows go, by the output's format: PNG and PNM take them as
// they come; WPG once they are all in, packed at the depth to write (at 4
// bits for a 2-bit bitmap), or of a 24-bit bitmap held as RGB and quantized
// like any RGB image. The output is made before the rows are read, except
// the quantized one's, which is made once they are counted.
class FrameOutput {
public:
    FrameOutput(const FrameInfo& info, const Endpoint& out, const ConvertOptions& options, const std::string& inDisplay)
        : out_(out), options_(options), inDisplay_(inDisplay), outDisplay_(displayName(out, true)),
          collector_(options.indexing.depth, inDisplay) {
        if (out.format == Format::Wpg && info.depth == RgbDepth) {
            held_.emplace();
            return;
        }
        output_ = std::make_unique<OutputFile>(out.path, outDisplay_, options.output);
        if (out.format != Format::Wpg) writer_ = rowWriter(out.format, output_->stream(), outDisplay_, options);
    }
    IndexedRowSink& rows() {
        if (held_) return *held_;
        return writer_ ? *writer_ : static_cast<IndexedRowSink&>(collector_);
    }
    // Once the rows are in.
    void write(const FrameLoad& load, const NoteSink& note) {
        if (held_) {
            refuseEmptySalvage(inDisplay_, load);
            HeldSource source(held_->header, *held_->rows);
            writeRasterAsWpg(source, inDisplay_, out_, options_, note);
        } else {
            if (!writer_) saveWpg(output_->writePath(), outDisplay_, collector_.layout, collector_);
            writer_.reset();
            refuseEmptySalvage(inDisplay_, load);
            commitOutput(std::move(output_));
        }
        reportDamage(inDisplay_, load, note);
    }

private:
    const Endpoint& out_;
    const ConvertOptions& options_;
    const std::string& inDisplay_;
    const std::string outDisplay_;
    std::optional<HeldRgbRows> held_;
    std::unique_ptr<OutputFile> output_;
    PackedCollector collector_;
    std::unique_ptr<IndexedRowSink> writer_;
};

// The frame checked for size, its rows loaded once into the output, and
// written.
void convertFrame(const WpgBitmaps& file, const Frame& frame, const Endpoint& out, const ConvertOptions& options,
                  const NoteSink& note) {
    // An image over the pixel limit is refused before its rows are read or
    // an output is made; one without pixels is refused as its rows begin,
    // after what may be wrong with the file itself.
    if (frame.info.width != 0 && frame.info.height != 0) {
        checkRasterSize(frame.info.width, frame.info.height, options.limits, file.display);
    }
    FrameOutput output(frame.info, out, options, file.display);
    CheckedSink checked(output.rows(), options.limits, file.display);
    const FrameLoad load = loadRows(file, frame, checked, options);
    output.write(load, note);
}

// Takes the rows and forgets them: every bitmap is checked before --frame
// all writes any.
class DiscardedRows : public IndexedRowSink {
public:
    void begin(const WpgImage&) override {}
    void packedRow(const uint8_t*, uint32_t) override {}
    void finish() override {}
};

// Every bitmap is described, its output looked at and its rows checked in a
// first pass, before the second makes the first output, so that a file
// refused, or an output in the way of one of its bitmaps, leaves none.
void convertEveryFrame(const WpgBitmaps& file, const Endpoint& out, const ConvertOptions& options,
                       const NoteSink& note) {
    constexpr int Check = 0;
    std::vector<bool> skipped;   // by bitmap: its output exists, with skipExisting
    forEachFrameInPasses(file, 2, [&](int pass, const FrameInfo& info, const std::function<Frame()>& describe) {
        const Endpoint frameOut{framePath(out.path, info.index), out.format};
        if (pass != Check) {
            if (skipped[info.index]) return note(displayName(frameOut, true) + ": exists, skipped");
            return convertFrame(file, describe(), frameOut, options, note);
        }
        const Frame frame = describe();
        if (info.width != 0 && info.height != 0) checkRasterSize(info.width, info.height, options.limits, file.display);
        skipped.resize(std::max(skipped.size(), info.index + 1));
        skipped[info.index] = options.skipExisting && outputExists(frameOut.path);
        if (!skipped[info.index]) OutputFile::refuseExisting(frameOut.path, displayName(frameOut, true), options.output);
        if (options.salvage) return;
        DiscardedRows discarded;
        loadFrame(file, frame, discarded);
    });
}

void fromWpg(const WpgBitmaps& file, const Endpoint& out, const ConvertOptions& options, const NoteSink& note) {
    if (out.format != Format::Wpg && options.indexing.depth != 0) {
        throw Failure(file.display, "--depth applies only to WPG output");
    }
    if (options.frame.all) return convertEveryFrame(file, out, options, note);
    const Frame frame = describeFrame(file, options.frame.index);
    convertFrame(file, frame, out, options, note);
    if (!options.frame.given && file.count() > 1) {
        note(file.display + ": holds " + withThousands(file.count()) +
             " bitmaps; only the first is converted (--frame N converts bitmap N, --frame all each of them)");
    }
}

// A drawing's records, or its bitmaps through the host: the file is
// described once, and every later step reads that description.
void fromWpgFile(const std::string& inPath, const std::string& inDisplay, const Endpoint& out,
                 const ConvertOptions& options, const NoteSink& note) {
    const WpgBitmaps file = examineBitmaps(inPath, inDisplay);
    if (!options.render) refuseFrameOfDrawing(file, options.frame);
    if (convertsAsDrawing(file.drawing, out.format, options)) {
        convertDrawing(file.examined.file->name(), inDisplay, out, options, note);
    } else {
        fromWpg(file, out, options, note);
    }
}

// "16-bit samples" for a maximum of 65,535, "samples of 0 to 1,000" for a
// PNM maximum that is not a whole number of bits.
std::string samplesUpTo(uint32_t maximum) {
    int bits = 0;
    while (bits < 32 && (uint64_t{1} << bits) - 1 < maximum) ++bits;
    if ((uint64_t{1} << bits) - 1 == maximum) return std::to_string(bits) + "-bit samples";
    return "samples of 0 to " + withThousands(maximum);
}

void reportChanges(const std::string& inDisplay, bool compositedAlpha, uint32_t reducedSampleMaximum,
                   const IndexingReport& report, const NoteSink& note) {
    if (compositedAlpha) note(inDisplay + ": composited transparent pixels onto white");
    if (reducedSampleMaximum != 0) note(inDisplay + ": reduced " + samplesUpTo(reducedSampleMaximum) + " to 8 bits");
    if (report.quantized) {
        note(inDisplay + ": reduced " + withThousands(report.coloursBefore) + " colours to " +
             withThousands(report.coloursAfter));
    }
}

// Rows of up to this many bytes, a PNG's as decoded or any image's indices,
// are kept from the first pass rather than read again.
constexpr uint64_t HeldRowBudget = 64u << 20;

std::unique_ptr<RasterRows> openRows(const Endpoint& in, std::FILE* file, const std::string& display,
                                     const ReadLimits& limits) {
    return in.format == Format::Png ? pngCodec().openRows(file, display, limits) : openPnmRows(file, display, limits);
}

// The file's rows, each read (from the input or from rows held in memory) and
// packed through the plan when the save asks for it.
class PlannedRows : public PackedRowSource {
public:
    PlannedRows(const IndexPlan& plan, RowFormat format, uint32_t width, RasterRows* input, const RowStore* held)
        : plan_(plan), format_(format), width_(width), input_(input), held_(held) {
        // Indices the plan keeps at the source's own packing need no
        // unpacking, and rows of one index (or grey value) a byte that it
        // keeps at 8 bits no table.
        const bool bytes = format_ == RowFormat::Index || format_ == RowFormat::Gray;
        copies_ = bytes && takesPackedIndices(plan_, 8);
        if (input_ == nullptr) return;
        row_.resize(rowBytesOf(input_->header()));
        if (format_ == RowFormat::Index && takesPackedIndices(plan_, input_->header().indexBits)) {
            copies_ = input_->readIndicesPacked() || copies_;
        }
    }
    void fill(uint8_t* packed, uint32_t rowIndex) override {
        const uint8_t* row = row_.data();
        if (held_ != nullptr) {
            row = held_->row(rowIndex);
        } else {
            input_->read(row_.data());
        }
        if (copies_) return copyPackedIndices(plan_, width_, row, packed);
        packIndexedRow(plan_, format_, width_, row, packed);
    }

private:
    const IndexPlan& plan_;
    RowFormat format_;
    uint32_t width_;
    bool copies_ = false;
    RasterRows* input_;
    const RowStore* held_;
    std::vector<uint8_t> row_;
};

// A PNG or PNM input.
class FileRasterSource : public RasterSource {
public:
    FileRasterSource(const Endpoint& in, const std::string& display) : in_(in), display_(display), input_(in.path, display) {}
    std::unique_ptr<RasterRows> open(const ReadLimits& limits) override {
        return openRows(in_, input_.get(), display_, limits);
    }
    std::unique_ptr<RasterRows> openAgain(const ReadLimits& limits) override {
        input_.rewind(display_);
        return open(limits);
    }
    bool canOpenAgain() const override { return input_.rereadable(); }
    // Keeping a PNG's rows spares a second inflate (a PNM is read again for
    // less than keeping it costs).
    bool keeps(uint64_t bytes) const override { return in_.format == Format::Png && bytes <= HeldRowBudget; }

private:
    const Endpoint& in_;
    const std::string& display_;
    InputStream input_;
};

// PBM and palette images stream from their headers. Other images are counted
// in a first pass; their rows are kept from it when the source cannot be
// read again, or keeps them (a PNG whose rows fit HeldRowBudget), and else
// the indices the census gives when they fit it; failing both the source is
// read again. Quantization needs every pixel at once.
void writeRasterAsWpg(RasterSource& source, const std::string& inDisplay, const Endpoint& out,
                      const ConvertOptions& options, const NoteSink& note) {
    std::unique_ptr<RasterRows> rows = source.open(options.limits);
    const RasterHeader header = rows->header();
    IndexingReport report;
    bool composited = false;
    std::optional<IndexPlan> plan = planFromHeader(header, options.indexing);
    RowFormat format = header.format;
    std::unique_ptr<RowStore> held;
    if (!plan) {
        ColourCensus census(header);
        std::vector<uint8_t> row(rowBytesOf(header));
        // Rows are kept as they arrive, so a file that claims more rows than
        // it holds costs what it holds. Otherwise, while the census gives
        // every colour pixel an index, those are kept instead, one a byte,
        // and the source is read once (grey rows are their own indices, read
        // again for less than keeping them costs).
        if (source.keeps(uint64_t{row.size()} * header.height) || !source.canOpenAgain()) {
            held = std::make_unique<RowStore>(row.size());
        }
        std::unique_ptr<RowStore> indices;
        if (!held && header.format == RowFormat::Rgbx && uint64_t{header.width} * header.height <= HeldRowBudget) {
            indices = std::make_unique<RowStore>(header.width);
        }
        for (uint32_t y = 0; y < header.height; ++y) {
            uint8_t* target = held ? held->append() : row.data();
            rows->read(target);
            if (!indices) {
                census.add(target);
            } else if (!census.add(target, indices->append())) {
                indices.reset();  // too many colours to index
            }
        }
        composited = rows->compositedAlpha();
        plan = planFromCensus(header, std::move(census), options.indexing, report);
        if (indices && !plan->quantize) {
            held = std::move(indices);
            format = RowFormat::Index;
        } else if (!held) {
            indices.reset();
            ReadLimits again = options.limits;
            again.checkedBefore = true;
            rows = source.openAgain(again);
        }
        if (plan->quantize) {
            RowStore pixels(static_cast<size_t>(header.width) * 4);
            for (uint32_t y = 0; y < header.height; ++y) {
                if (!held) rows->read(row.data());
                rowToRgbx(header, held ? held->row(y) : row.data(), pixels.append());
            }
            held = std::make_unique<RowStore>(header.width);
            plan = quantizeRows(pixels, header.width, options.indexing, *held, report);
            format = RowFormat::Index;
        }
    }
    WpgImage layout;
    layout.width = header.width;
    layout.height = header.height;
    layout.depth = plan->depth;
    layout.palette = plan->palette;
    layout.resolution = fileResolution(header.resolution);
    PlannedRows planned(*plan, format, header.width, held ? nullptr : rows.get(), held.get());
    const std::string outDisplay = displayName(out, true);
    auto output = std::make_unique<OutputFile>(out.path, outDisplay, options.output);
    saveWpg(output->writePath(), outDisplay, layout, planned);
    commitOutput(std::move(output));
    composited = composited || rows->compositedAlpha();
    reportChanges(inDisplay, composited, header.reducedSampleMaximum, report, note);
}

void toWpg(const Endpoint& in, const std::string& inDisplay, const Endpoint& out, const ConvertOptions& options,
           const NoteSink& note) {
    FileRasterSource source(in, inDisplay);
    writeRasterAsWpg(source, inDisplay, out, options, note);
}

void convertFrom(const Endpoint& in, const std::string& inDisplay, const Endpoint& out, const ConvertOptions& options,
                 const NoteSink& note) {
    if (in.format == Format::Wpg) {
        if (!needsSpooling(in.path)) {
            fromWpgFile(in.path, inDisplay, out, options, note);
            return;
        }
        // The filter opens its files by path, more than once; what is not a
        // WPG file is refused before the rest of the input is copied.
        SpooledInput spool(in.path, inDisplay, [&](const std::string& head) { checkWpgHead(head, inDisplay); });
        fromWpgFile(spool.path(), inDisplay, out, options, note);
        return;
    }
    const auto cannotConvert = [&](const std::string& why) {
        return Failure(inDisplay, std::string("cannot convert ") + extensionOf(in.format) + " to " +
                                      extensionOf(out.format) + ": " + why);
    };
    if (isVectorFormat(in.format)) throw cannotConvert(unreadFormatReason(in.format));
    if (isVectorFormat(out.format)) {
        throw cannotConvert(std::string("only WPG drawings are written as ") + extensionOf(out.format));
    }
    if (out.format != Format::Wpg) throw cannotConvert("one side must be WPG");
    toWpg(in, inDisplay, out, options, note);
}

// The text after the last dot of the file's name; empty when it has none.
std::string extensionOfPath(const std::string& path) {
    const size_t dot = path.rfind('.');
    const size_t slash = path.rfind('/');
    if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
    return path.substr(dot + 1);
}

// "a PNG image", "a WPG image".
std::string formatTitle(Format format) {
    std::string name = extensionOf(format);
    std::transform(name.begin(), name.end(), name.begin(), [](unsigned char c) { return std::toupper(c); });
    return "a " + name + " image";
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
    if (lower == "svg") return Format::Svg;
    if (lower == "pdf") return Format::Pdf;
    return std::nullopt;
}

std::optional<Format> formatOfPath(const std::string& path) { return formatNamed(extensionOfPath(path)); }

std::string outputNameContradiction(const std::string& path, Format format) {
    const std::optional<Format> named = formatOfPath(path);
    const bool anyPnm = named == Format::Pnm && (format == Format::Pbm || format == Format::Pgm ||
                                                 format == Format::Ppm || format == Format::Pnm);
    std::string says;
    if (named && named != format && !anyPnm) says = formatTitle(*named);
    if (!named) says = contentName(foreignKindOfExtension(extensionOfPath(path)));
    if (says.empty()) return "";
    const std::string extension = extensionOf(format);
    return visiblePath(path) + ": named as " + says + ", but --to " + extension + " writes " + formatTitle(format) +
           " (name it ." + extension + ")";
}

std::string unwrittenFormatReason(const std::string& path) {
    const std::string says = contentName(foreignKindOfExtension(extensionOfPath(path)));
    if (says.empty()) return "cannot tell the format of " + visiblePath(path) + " (use --to)";
    return visiblePath(path) + ": named as " + says + ", which wpg does not write (it writes WPG, PNG, PBM, PGM, "
                               "PPM, PNM, SVG and PDF)";
}

bool isVectorFormat(Format format) { return format == Format::Svg || format == Format::Pdf; }

std::string unreadFormatReason(Format format) {
    return std::string(extensionOf(format)) + " is written from WPG drawings, not read";
}

const char* extensionOf(Format format) {
    switch (format) {
    case Format::Wpg: return "wpg";
    case Format::Png: return "png";
    case Format::Pbm: return "pbm";
    case Format::Pgm: return "pgm";
    case Format::Ppm: return "ppm";
    case Format::Pnm: return "pnm";
    case Format::Svg: return "svg";
    case Format::Pdf: return "pdf";
    }
    return "";
}

std::string displayName(const Endpoint& endpoint, bool output) {
    if (endpoint.path == "-") return output ? "standard output" : "standard input";
    return visiblePath(endpoint.path);
}

void refuseFrameOfDrawing(const WpgBitmaps& file, const FrameChoice& frame) {
    if (!file.drawing || !frame.given || frame.all) return;
    throw Failure(file.display, "a drawing without bitmaps: there is no bitmap " + withThousands(frame.index) +
                                    " (without --frame the drawing is drawn whole)");
}

std::string framePath(const std::string& path, size_t index) {
    const std::string extension = extensionOfPath(path);
    const std::string number = "-" + std::to_string(index);
    if (extension.empty()) return path + number;
    return path.substr(0, path.size() - extension.size() - 1) + number + "." + extension;
}

std::string salvageHint(uint32_t rowsKept) {
    if (rowsKept == 0) return "";
    if (rowsKept == 1) return " (convert --salvage keeps the first row)";
    return " (convert --salvage keeps the first " + withThousands(rowsKept) + " rows)";
}

void convertFile(const Endpoint& in, const Endpoint& out, const ConvertOptions& options, const NoteSink& note) {
    const std::string inDisplay = displayName(in, false);
    // Loaded while the conversion holds no descriptor, since loading takes one.
    if (in.format == Format::Png || out.format == Format::Png) pngCodec();
    try {
        if (!options.filesOnly) return convertFrom(in, inDisplay, out, options, note);
        const HeldInput held(in.path, inDisplay,
                             "which a batch does not read (convert it on its own to read it as a stream)");
        convertFrom(Endpoint{held.path(), in.format}, inDisplay, out, options, note);
    } catch (const DamagedRows& failure) {
        throw Failure(inDisplay, failure.reason() + salvageHint(failure.damage().rowsDecoded), failure.result());
    }
}

}  // namespace wpgtool
