// SPDX-License-Identifier: MIT
// The Python extension: the wpg tool's host layer (the filter module's four
// entries and the kernel, through wpg_host) offered to Python. Every call
// releases the GIL while the module works; rows, palettes and failures cross
// over as Python objects only once the module is done with them.
//
// A daemon thread that takes the GIL back once the interpreter has begun to
// finalize is ended on the spot (pthread_exit); from inside a destructor, as
// pybind11's gil_scoped_release takes it back, that terminates the process.
// So every release here goes through WithoutGil, which an exit gate guards.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <mutex>
#include <new>
#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "cairo_render.h"
#include "described_file.h"
#include "drawing_file.h"
#include "failure.h"
#include "file_palette.h"
#include "frames.h"
#include "raster_rows.h"
#include "text.h"
#include "wpg_format.h"
#include "wpg_host.h"

namespace py = pybind11;
using wpgtool::Failure;

namespace {

// Closed when the interpreter starts to exit, by an atexit callback: those
// run on the exiting thread, with the GIL, before finalization begins. From
// then on only that thread takes the GIL back here; any other stays in the
// gate until the process ends, instead of being ended inside the extension.
// A thread takes the GIL back with the gate's lock held, so that the gate
// cannot close between its look at the gate and its taking of the GIL. The
// gate is the process's, as the interpreter is: it is never destroyed,
// since threads may still wait in it while the process's statics go.
struct ExitGate {
    std::mutex lock;
    bool closed = false;
    std::thread::id closer;
};

ExitGate& exitGate() {
    static ExitGate* const gate = new ExitGate;
    return *gate;
}

// Called with the GIL, which the closer lets go while it waits for the lock:
// a thread inside WithoutGil's destructor may hold the lock, waiting for
// the GIL.
void closeExitGate() {
    PyThreadState* state = PyEval_SaveThread();
    {
        ExitGate& gate = exitGate();
        std::lock_guard<std::mutex> hold(gate.lock);
        gate.closed = true;
        gate.closer = std::this_thread::get_id();
    }
    PyEval_RestoreThread(state);
}

class WithoutGil {
public:
    WithoutGil() : state_(PyEval_SaveThread()) {}
    ~WithoutGil() {
        ExitGate& gate = exitGate();
        std::unique_lock<std::mutex> hold(gate.lock);
        if (gate.closed && gate.closer != std::this_thread::get_id()) {
            hold.unlock();
            for (;;) ::pause();
        }
        PyEval_RestoreThread(state_);
    }
    WithoutGil(const WithoutGil&) = delete;
    WithoutGil& operator=(const WithoutGil&) = delete;

private:
    PyThreadState* state_;
};

// Paths go to the host as the bytes the file system sees, and are shown in
// messages as the tool shows them (bytes that are not UTF-8 as \xE9). A NUL
// would end the name the system sees there, so that "a.wpg\0.png" named
// a.wpg: refused as Python's own file calls refuse it.
std::string fsBytes(const py::object& path) {
    std::string bytes = py::bytes(py::module_::import("os").attr("fsencode")(path)).cast<std::string>();
    if (bytes.find('\0') != std::string::npos) throw py::value_error("embedded null byte");
    return bytes;
}

// Messages are UTF-8 but for what a system reason may carry, kept as surrogates.
py::str fsText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The package's exceptions (wpg/_errors.py), taken when the module is
// imported and kept as long as the process.
struct ErrorTypes {
    PyObject* base = nullptr;     // WpgError
    PyObject* failure = nullptr;  // the function that makes one
};

ErrorTypes& errorTypes() {
    static ErrorTypes types;
    return types;
}

// Sets the Python error for `failure`; `path`, the file as the caller named
// it, becomes the error's filename where the system refused the file.
void setError(const Failure& failure, py::handle path = py::handle()) {
    const ErrorTypes& types = errorTypes();
    const int systemError = failure.systemError();
    py::object result = py::none(), errorNumber = py::none(), systemText = py::none(), filename = py::none();
    if (failure.result() != Failure::NoResult) result = py::int_(failure.result());
    if (systemError != 0) {
        errorNumber = py::int_(systemError);
        systemText = fsText(wpgtool::systemReason(systemError));
        if (path) filename = py::module_::import("os").attr("fspath")(path);
    }
    py::object error = py::handle(types.failure)(py::handle(types.base), fsText(failure.what()),
                                                 fsText(failure.reason()), result, errorNumber, systemText, filename);
    PyErr_SetObject(error.get_type().ptr(), error.ptr());
}

// Runs `call`, a request about the file `path`, with its failure told of that file.
template <typename Call>
auto aboutFile(const py::object& path, Call call) -> decltype(call()) {
    try {
        return call();
    } catch (const Failure& failure) {
        setError(failure, path);
        throw py::error_already_set();
    }
}

py::list paletteList(const std::vector<wpgtool::Rgb>& palette) {
    py::list out;
    for (const wpgtool::Rgb& c : palette) out.append(py::make_tuple(c.r, c.g, c.b));
    return out;
}

// What the module and the tool know of an image before its first row.
py::dict headerFields(const wpgtool::WpgImage& image) {
    py::dict fields;
    fields["width"] = image.width;
    fields["height"] = image.height;
    fields["depth"] = image.depth;
    fields["palette"] = paletteList(image.palette);
    fields["resolution"] = py::make_tuple(image.resolution.x, image.resolution.y);
    fields["has_colour_map"] = image.hasColourMap;
    return fields;
}

// The fields of `wpg info --json`, under its names, and the colour map.
// A drawing under the names of `wpg info --json`.
void drawingFields(py::dict& fields, const wpgdraw::Drawing& drawing) {
    const wpgdraw::DrawingSummary summary = wpgdraw::summaryOf(drawing);
    fields["drawing"] = true;
    fields["version"] = summary.version;
    fields["widthInches"] = summary.widthInches;
    fields["heightInches"] = summary.heightInches;
    py::dict records, notDrawn;
    for (const auto& [kind, count] : summary.recordsByKind) records[py::str(kind)] = count;
    for (const auto& [kind, count] : summary.notDrawn) notDrawn[py::str(kind)] = count;
    fields["records"] = records;
    fields["text"] = summary.texts;
    fields["notDrawn"] = notDrawn;
}

// The file's drawing when it is one.
std::optional<wpgdraw::Drawing> drawingOf(const std::string& name, const std::string& display,
                                          const wpgdraw::DrawingLimits& limits = {}) {
    const wpgtool::WpgBitmaps file = wpgtool::examineBitmaps(name, display);
    if (!file.drawing) return std::nullopt;
    return wpgdraw::loadDrawing(file.examined.file->name(), display, limits);
}

// One bitmap as `wpg info --json` lists it in its `bitmaps` array.
py::dict frameFields(const wpgtool::FrameInfo& frame) {
    py::dict fields;
    fields["index"] = frame.index;
    fields["offset"] = frame.offset;
    fields["width"] = frame.width;
    fields["height"] = frame.height;
    fields["depth"] = frame.depth;
    const bool indexed = wpgtool::isIndexedDepth(frame.depth);
    fields["colours"] = frame.loadable && indexed ? py::object(py::int_(frame.colours)) : py::object(py::none());
    fields["xResolution"] = frame.resolution.known ? py::object(py::int_(frame.resolution.x)) : py::object(py::none());
    fields["yResolution"] = frame.resolution.known ? py::object(py::int_(frame.resolution.y)) : py::object(py::none());
    fields["imageBytes"] = frame.imageBytes;
    fields["compression"] = frame.compression;
    fields["loadable"] = frame.loadable;
    if (!frame.loadable) fields["problem"] = fsText(frame.problem);
    return fields;
}

// What query learns of a file without the GIL: its drawing, or its bitmaps
// (a version 1 file's first as the module describes it).
struct Queried {
    std::optional<wpgdraw::Drawing> drawing;
    int version = 0;
    wpgtool::WpgFileInfo first;
    std::vector<wpgtool::FrameInfo> frames;
    std::vector<wpgtool::Rgb> colourMap;
};

Queried queried(const std::string& name) {
    Queried found;
    const std::string display = wpgtool::visiblePath(name);
    const wpgtool::WpgBitmaps file = wpgtool::examineBitmaps(name, display);
    if (file.drawing) {
        found.drawing = wpgdraw::loadDrawing(file.examined.file->name(), display);
        return found;
    }
    found.version = file.version;
    if (file.count() == 0) throw Failure(display, wpgtool::noBitmapReason(file));
    if (file.version == 1) {
        found.first = wpgtool::queryWpg(file.examined, display);
        found.colourMap = found.first.colourMap;
    }
    wpgtool::forEachFrame(file, [&](const wpgtool::FrameInfo& frame, const std::function<wpgtool::Frame()>& describe) {
        if (frame.index == 0 && file.version == 2 && frame.loadable) found.colourMap = describe().image.palette;
        found.frames.push_back(frame);
    });
    return found;
}

py::tuple query(const py::object& path) {
    const std::string name = fsBytes(path);
    const Queried found = aboutFile(path, [&] {
        WithoutGil release;
        return queried(name);
    });
    py::dict fields;
    // As `wpg info --json` names it: the exact bytes beside a name that is not UTF-8.
    fields["file"] = wpgtool::replacingInvalidUtf8(name);
    if (!wpgtool::isValidUtf8(name)) fields["fileBase64"] = wpgtool::base64Of(name);
    if (found.drawing) {
        drawingFields(fields, *found.drawing);
        return py::make_tuple(fields, py::list());
    }
    if (found.version == 1) {
        const wpgtool::WpgFileInfo& info = found.first;
        fields["width"] = info.width;
        fields["height"] = info.height;
        fields["depth"] = info.depth;
        fields["colours"] = info.loadable ? py::object(py::int_(info.colorCount)) : py::object(py::none());
        fields["xResolution"] = info.xResolution;
        fields["yResolution"] = info.yResolution;
        fields["imageBytes"] = info.imageBytes;
        fields["compression"] = info.compression;
        fields["loadable"] = info.loadable;
    } else {
        // A version 2 file's first bitmap under the same names, from its own reader.
        py::dict first = frameFields(found.frames.front());
        for (const char* key : {"index", "offset", "problem"}) {
            if (first.contains(key)) first.attr("pop")(key);
        }
        for (const auto& [key, value] : first) fields[key] = value;
    }
    py::list bitmaps;
    for (const wpgtool::FrameInfo& frame : found.frames) bitmaps.append(frameFields(frame));
    fields["bitmaps"] = bitmaps;
    return py::make_tuple(fields, paletteList(found.colourMap));
}

// The size in pixels the file's drawing renders to at `dpi`; None when the
// file is not a drawing.
py::object drawingSize(const py::object& path, double dpi) {
    const std::string name = fsBytes(path);
    const std::optional<wpgdraw::Drawing> drawing = aboutFile(path, [&] {
        WithoutGil release;
        return drawingOf(name, wpgtool::visiblePath(name));
    });
    if (!drawing) return py::none();
    const wpgdraw::RasterSize size = wpgdraw::rasterSizeAt(*drawing, dpi);
    return py::make_tuple(size.width, size.height);
}

// The file's drawing and the size it renders to at `dpi`, refused when its
// bitmaps or its render are over `maxPixels` (0: no limit), before it is
// rendered.
std::pair<wpgdraw::Drawing, wpgdraw::RasterSize> drawingWithin(const py::object& path, double dpi,
                                                               uint64_t maxPixels) {
    const std::string name = fsBytes(path);
    const std::string display = wpgtool::visiblePath(name);
    wpgdraw::Drawing drawing = aboutFile(path, [&] {
        WithoutGil release;
        std::optional<wpgdraw::Drawing> found = drawingOf(name, display, wpgdraw::limitsToDraw(maxPixels));
        if (!found) throw Failure(display, "not a WPG drawing: it holds a bitmap (read it with wpg.read)");
        return std::move(*found);
    });
    const wpgdraw::RasterSize size = wpgdraw::rasterSizeAt(drawing, dpi);
    const uint64_t pixels = uint64_t{size.width} * size.height;
    aboutFile(path, [&] {
        if (pixels == 0) throw Failure(display, "a drawing too large to render");
        if (maxPixels != 0 && pixels > maxPixels) {
            throw Failure(display, "renders to " + wpgtool::withThousands(size.width) + " x " +
                                       wpgtool::withThousands(size.height) + " pixels, over the limit of " +
                                       wpgtool::withThousands(maxPixels) + " pixels");
        }
    });
    return {std::move(drawing), size};
}

// Renders on a transparent page into `data`, RGBA rows of size.width pixels.
void renderInto(const wpgdraw::Drawing& drawing, wpgdraw::RasterSize size, double dpi, uint8_t* data) {
    const size_t rowBytes = size_t{size.width} * 4;
    WithoutGil release;
    wpgdraw::renderRaster(drawing, size, dpi / wpgdraw::PointsPerInch, false,
                          [&](const uint8_t* rgba, uint32_t y) { std::memcpy(data + y * rowBytes, rgba, rowBytes); });
}

// The file's drawing rendered at `dpi` as an RGBA array of (height, width, 4).
py::array_t<uint8_t> renderDrawing(const py::object& path, double dpi, uint64_t maxPixels) {
    const auto [drawing, size] = drawingWithin(path, dpi, maxPixels);
    py::array_t<uint8_t> out({static_cast<py::ssize_t>(size.height), static_cast<py::ssize_t>(size.width),
                              py::ssize_t{4}});
    renderInto(drawing, size, dpi, out.mutable_data());
    return out;
}

// The same as bytes, row by row, for Pillow's raw decoder: the (width,
// height) and the bytes.
py::tuple renderDrawingBytes(const py::object& path, double dpi, uint64_t maxPixels) {
    const auto [drawing, size] = drawingWithin(path, dpi, maxPixels);
    PyObject* bytes = PyBytes_FromStringAndSize(nullptr, static_cast<Py_ssize_t>(uint64_t{size.width} * size.height * 4));
    if (bytes == nullptr) throw py::error_already_set();
    py::bytes out = py::reinterpret_steal<py::bytes>(bytes);
    // No one else holds the new object yet, so it may be filled without the GIL.
    renderInto(drawing, size, dpi, reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(bytes)));
    return py::make_tuple(py::make_tuple(size.width, size.height), out);
}

// Bitmap `frame` of the file, described, refused over `maxPixels` (0: no
// limit) as the tool refuses it, before any row is read or any memory is
// taken for them.
struct Described {
    wpgtool::WpgBitmaps file;
    wpgtool::Frame frame;
};

Described describeWithin(const std::string& name, const std::string& display, uint64_t maxPixels, size_t frame) {
    Described described{wpgtool::examineBitmaps(name, display), {}};
    described.frame = wpgtool::describeFrame(described.file, frame);
    const wpgtool::FrameInfo& info = described.frame.info;
    if (info.width != 0 && info.height != 0) {
        wpgtool::checkRasterSize(info.width, info.height, wpgtool::ReadLimits{maxPixels}, display);
    }
    return described;
}

// The bytes a pixel takes in Python's arrays: an index, or red, green and blue.
uint32_t channelsOf(int depth) { return wpgtool::isIndexedDepth(depth) ? 1 : 3; }

// Rows in one block that grows as they arrive, by doubling up to the whole
// bitmap, rather than being sized for the height first: a file of a few
// bytes may claim 65,535 rows of 65,535 pixels and hold none of them.
// (glibc's realloc moves a large block by remapping its pages, not by
// copying them.)
class GrowingRows {
public:
    GrowingRows() = default;
    ~GrowingRows() { std::free(bytes_); }
    GrowingRows(const GrowingRows&) = delete;
    GrowingRows& operator=(const GrowingRows&) = delete;

    void begin(size_t rowBytes, uint32_t height) {
        rowBytes_ = rowBytes;
        height_ = height;
    }

    // The host delivers rows in order and none past the height.
    uint8_t* row(uint32_t rowIndex) {
        const size_t needed = (size_t{rowIndex} + 1) * rowBytes_;
        if (needed > capacity_) {
            const size_t whole = rowBytes_ * height_;
            const size_t grown = std::max(needed, std::min(whole, std::max(2 * capacity_, FirstBlock)));
            void* moved = std::realloc(bytes_, grown);
            if (moved == nullptr) throw std::bad_alloc();
            bytes_ = static_cast<uint8_t*>(moved);
            capacity_ = grown;
        }
        filled_ = needed;
        return bytes_ + size_t{rowIndex} * rowBytes_;
    }

    const uint8_t* bytes() const { return bytes_; }
    size_t filled() const { return filled_; }
    // The block, for an owner that frees it; nullptr when no row came.
    uint8_t* release() { return std::exchange(bytes_, nullptr); }

private:
    static constexpr size_t FirstBlock = size_t{1} << 20;

    size_t rowBytes_ = 0;
    uint32_t height_ = 0;
    uint8_t* bytes_ = nullptr;
    size_t capacity_ = 0;
    size_t filled_ = 0;
};

// The whole bitmap, one index a byte (or its red, green and blue at 24
// bits), in a block that the array then owns.
class WholeImageSink : public wpgtool::IndexedRowSink {
public:
    void begin(const wpgtool::WpgImage& image) override {
        header = image;
        rowBytes_ = size_t{image.width} * channelsOf(image.depth);
        rows.begin(rowBytes_, image.height);
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        if (header.width == 0) return;
        if (!wpgtool::isIndexedDepth(header.depth)) {
            std::memcpy(rows.row(rowIndex), packed, rowBytes_);
            return;
        }
        wpgtool::unpackRow(packed, header.depth, header.width, rows.row(rowIndex));
    }
    void finish() override {}

    wpgtool::WpgImage header;
    GrowingRows rows;

private:
    size_t rowBytes_ = 0;
};

// (height, width) indices, or (height, width, 3) colours at 24 bits.
std::vector<py::ssize_t> shapeOf(const wpgtool::WpgImage& image, py::ssize_t rows) {
    std::vector<py::ssize_t> shape{rows, image.width};
    if (!wpgtool::isIndexedDepth(image.depth)) shape.push_back(3);
    return shape;
}

py::array_t<uint8_t> ownedArray(WholeImageSink& sink) {
    const std::vector<py::ssize_t> shape = shapeOf(sink.header, sink.header.height);
    uint8_t* const pixels = sink.rows.release();
    if (pixels == nullptr) return py::array_t<uint8_t>(shape);
    py::capsule owner(pixels, [](void* p) { std::free(p); });
    return py::array_t<uint8_t>(shape, pixels, owner);
}

// What a salvaging read made of a damaged file, under the names of wpg.Damage;
// None for a sound one.
py::object damageFields(const wpgtool::RowDamage& damage) {
    if (damage.kind == wpgtool::RowDamage::Kind::None) return py::none();
    py::dict fields;
    fields["rows_decoded"] = damage.rowsDecoded;
    fields["height"] = damage.height;
    fields["reason"] = fsText(wpgtool::damageReason(damage));
    return std::move(fields);
}

// Bitmap `frame`, described as describeWithin does. `expected`, the (width,
// height) of the image the Pillow plugin opened, whose pixels it is loading:
// a file of another size by now is not that image.
Described describeExpected(const std::string& name, const std::string& display, uint64_t maxPixels, size_t frame,
                           std::optional<std::pair<uint32_t, uint32_t>> expected) {
    Described described = describeWithin(name, display, maxPixels, frame);
    const wpgtool::FrameInfo& info = described.frame.info;
    if (expected && *expected != std::pair<uint32_t, uint32_t>(info.width, info.height)) {
        throw Failure(display, "the file changed after it was opened");
    }
    return described;
}

// Loads the described bitmap into `sink`. With `salvage`, a damaged file
// gives every row, as the tool's --salvage does, and fails as it does when no
// row of it could be decoded.
wpgtool::RowDamage loadDescribed(const Described& described, const std::string& display, bool salvage,
                                 wpgtool::IndexedRowSink& sink) {
    wpgtool::RowDamage damage;
    wpgtool::loadFrame(described.file, described.frame, sink, salvage ? &damage : nullptr);
    if (damage.kind != wpgtool::RowDamage::Kind::None && damage.rowsDecoded == 0) {
        throw Failure(display, wpgtool::framePrefix(described.file, described.frame) +
                                   wpgtool::damageReason(damage) + "; salvage has no row to keep");
    }
    return damage;
}

py::dict readImage(const py::object& path, uint64_t maxPixels,
                   std::optional<std::pair<uint32_t, uint32_t>> expected, bool salvage, size_t frame) {
    const std::string name = fsBytes(path);
    WholeImageSink sink;
    const wpgtool::RowDamage damage = aboutFile(path, [&] {
        WithoutGil release;
        const std::string display = wpgtool::visiblePath(name);
        return loadDescribed(describeExpected(name, display, maxPixels, frame, expected), display, salvage, sink);
    });
    py::dict fields = headerFields(sink.header);
    const bool indexed = wpgtool::isIndexedDepth(sink.header.depth);
    py::array_t<uint8_t> pixels = ownedArray(sink);
    fields["indices"] = indexed ? py::object(pixels) : py::object(py::none());
    fields["rgb"] = indexed ? py::object(py::none()) : py::object(pixels);
    fields["damage"] = damageFields(damage);
    return fields;
}

// Packed rows, as the file packs them, for Pillow. Up to PresizedRowBytes
// they go straight into the bytes object Pillow gets, taken for the described
// bitmap beforehand (memory that Pillow's image takes as much of, or more);
// a larger claim may be a small file's lie, so its rows go into a block that
// grows as they arrive and is copied into bytes once the load is done.
class PackedRowsSink : public wpgtool::IndexedRowSink {
public:
    static constexpr size_t PresizedRowBytes = size_t{64} << 20;

    PackedRowsSink(const wpgtool::FrameInfo& described, uint8_t* presized, const std::string& display)
        : described_(described), presized_(presized), display_(display) {}

    void begin(const wpgtool::WpgImage& image) override {
        if (image.width != described_.width || image.height != described_.height || image.depth != described_.depth) {
            throw Failure(display_, "the file changed while it was read");
        }
        header = image;
        rowBytes_ = wpgtool::rowBytesAt(image.depth, image.width);
        grown_.begin(rowBytes_, image.height);
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        uint8_t* row = presized_ != nullptr ? presized_ + size_t{rowIndex} * rowBytes_ : grown_.row(rowIndex);
        std::memcpy(row, packed, rowBytes_);
    }
    void finish() override {}

    const GrowingRows& grown() const { return grown_; }

    wpgtool::WpgImage header;

private:
    const wpgtool::FrameInfo& described_;
    uint8_t* presized_;
    const std::string& display_;
    size_t rowBytes_ = 0;
    GrowingRows grown_;
};

py::bytes newBytes(const uint8_t* from, size_t size) {
    PyObject* bytes = PyBytes_FromStringAndSize(reinterpret_cast<const char*>(from), static_cast<Py_ssize_t>(size));
    if (bytes == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::bytes>(bytes);
}

// The same fields with the rows packed as the file packs them, each
// rowBytesAt(depth, width) long, as bytes ("rows"), which Pillow's raw
// decoders take as they are: no numpy, no unpacking.
py::dict readPacked(const py::object& path, uint64_t maxPixels,
                    std::optional<std::pair<uint32_t, uint32_t>> expected, bool salvage, size_t frame) {
    const std::string name = fsBytes(path);
    const std::string display = wpgtool::visiblePath(name);
    const Described described = aboutFile(path, [&] {
        WithoutGil release;
        return describeExpected(name, display, maxPixels, frame, expected);
    });
    const wpgtool::FrameInfo& info = described.frame.info;
    const size_t size = size_t{info.height} * wpgtool::rowBytesAt(info.depth, info.width);
    const bool presize = size <= PackedRowsSink::PresizedRowBytes;
    py::bytes rows = presize ? newBytes(nullptr, size) : py::bytes();
    // No one else holds a new bytes object yet, so it may be filled without the GIL.
    PackedRowsSink sink(info, presize ? reinterpret_cast<uint8_t*>(PyBytes_AS_STRING(rows.ptr())) : nullptr, display);
    const wpgtool::RowDamage damage = aboutFile(path, [&] {
        WithoutGil release;
        return loadDescribed(described, display, salvage, sink);
    });
    if (!presize) rows = newBytes(sink.grown().bytes(), sink.grown().filled());
    py::dict fields = headerFields(sink.header);
    fields["rows"] = rows;
    fields["damage"] = damageFields(damage);
    return fields;
}

// Rows one at a time for files too large to hold. The module's load runs to
// its end in one call and hands each row to a callback, so it runs on a
// thread of its own, which puts rows into a small ring and waits while the
// ring is full; the Python side takes them out. Memory stays at RingRows rows
// whatever the height. Closing the stream early stops the load at its next row.
class RowStream : public wpgtool::IndexedRowSink {
public:
    static constexpr size_t RingRows = 16;

    RowStream(std::string name, uint64_t maxPixels, size_t frame)
        : name_(std::move(name)), maxPixels_(maxPixels), frame_(frame) {
        worker_ = std::thread([this] { run(); });
        WithoutGil release;
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return begun_ || done_; });
        if (!begun_) {
            lock.unlock();
            worker_.join();
            std::rethrow_exception(error_);
        }
    }

    ~RowStream() override { stop(); }
    RowStream(const RowStream&) = delete;
    RowStream& operator=(const RowStream&) = delete;

    const wpgtool::WpgImage& header() const { return header_; }

    // Called with the GIL held; one caller at a time gets each row.
    py::array_t<uint8_t> next() {
        std::vector<py::ssize_t> shape = shapeOf(header_, 0);
        shape.erase(shape.begin());
        py::array_t<uint8_t> row(shape);
        for (;;) {
            {
                WithoutGil release;
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return count_ > 0 || done_; });
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopped_) throw py::stop_iteration();
            if (count_ > 0) {
                // A bitmap without width has rows of no bytes, and a ring of none.
                if (rowBytes_ != 0) std::memcpy(row.mutable_data(), ring_.data() + head_ * rowBytes_, rowBytes_);
                head_ = (head_ + 1) % RingRows;
                --count_;
                lock.unlock();
                changed_.notify_all();
                return row;
            }
            if (done_) {
                std::exception_ptr error = std::exchange(error_, nullptr);
                lock.unlock();
                joinWorker();
                if (error) std::rethrow_exception(error);
                throw py::stop_iteration();
            }
        }
    }

    void stop() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopped_ = true;
        }
        changed_.notify_all();
        joinWorker();
    }

private:
    struct Stopped {};

    void begin(const wpgtool::WpgImage& image) override {
        std::lock_guard<std::mutex> lock(mutex_);
        header_ = image;
        rowBytes_ = size_t{image.width} * channelsOf(image.depth);
        ring_.assign(RingRows * rowBytes_, 0);
        begun_ = true;
        changed_.notify_all();
    }

    void packedRow(const uint8_t* packed, uint32_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return count_ < RingRows || stopped_; });
        if (stopped_) throw Stopped{};
        uint8_t* slot = ring_.data() + ((head_ + count_) % RingRows) * rowBytes_;
        if (wpgtool::isIndexedDepth(header_.depth)) {
            wpgtool::unpackRow(packed, header_.depth, header_.width, slot);
        } else {
            std::memcpy(slot, packed, rowBytes_);
        }
        ++count_;
        lock.unlock();
        changed_.notify_all();
    }

    void finish() override {}

    void run() {
        std::exception_ptr error;
        try {
            const std::string display = wpgtool::visiblePath(name_);
            const Described described = describeWithin(name_, display, maxPixels_, frame_);
            wpgtool::loadFrame(described.file, described.frame, *this);
        } catch (const Stopped&) {
        } catch (...) {
            error = std::current_exception();
        }
        std::lock_guard<std::mutex> lock(mutex_);
        error_ = error;
        done_ = true;
        changed_.notify_all();
    }

    // Called with the GIL held, which goes before the join lock is taken.
    void joinWorker() {
        WithoutGil release;
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (worker_.joinable()) worker_.join();
    }

    const std::string name_;
    const uint64_t maxPixels_;
    const size_t frame_;
    std::thread worker_;
    std::mutex joinMutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    wpgtool::WpgImage header_;
    size_t rowBytes_ = 0;
    std::vector<uint8_t> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    bool begun_ = false;
    bool done_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
};

// Arguments already checked on the Python side: indices a C-ordered uint8
// array of shape (height, width), every index within the palette that `file`
// was made from.
void writeImage(const py::object& path, const py::array_t<uint8_t, py::array::c_style>& indices,
                const wpgtool::FilePalette& file, uint32_t xResolution, uint32_t yResolution) {
    const std::string name = fsBytes(path);
    wpgtool::IndexedImage image;
    image.height = static_cast<uint32_t>(indices.shape(0));
    image.width = static_cast<uint32_t>(indices.shape(1));
    image.depth = file.depth;
    image.palette = file.colours;
    image.resolution = wpgtool::Resolution{xResolution, yResolution, true};
    aboutFile(path, [&] {
        WithoutGil release;
        image.indices.assign(indices.data(), indices.data() + indices.size());
        if (file.flipped) {
            for (uint8_t& index : image.indices) index ^= 1;
        }
        wpgtool::saveWpg(name, wpgtool::visiblePath(name), image);
    });
}

wpgtool::FilePalette filePaletteOf(const std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>& palette, int depth) {
    std::vector<wpgtool::Rgb> colours;
    for (const auto& [r, g, b] : palette) colours.push_back(wpgtool::Rgb{r, g, b});
    return wpgtool::filePalette(std::move(colours), depth);
}

}  // namespace

PYBIND11_MODULE(_wpg, m) {
    m.doc() = "WPG version 1 bitmaps through the filter module, as the wpg tool hosts it";
    wpgtool::startModule();
    py::module_::import("atexit").attr("register")(py::cpp_function(&closeExitGate));

    const py::module_ errors = py::module_::import("wpg._errors");
    errorTypes() = ErrorTypes{py::object(errors.attr("WpgError")).release().ptr(),
                              py::object(errors.attr("failure")).release().ptr()};
    m.attr("WpgError") = py::handle(errorTypes().base);
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const Failure& error) {
            setError(error);
        }
    });

    m.attr("DEFAULT_MAX_PIXELS") = wpgtool::DefaultMaxPixels;
    m.attr("MAX_RESOLUTION") = wpg::MaxResolution;
    m.attr("FILE_IDENTIFIER") =
        py::bytes(reinterpret_cast<const char*>(wpg::FileIdentifier), sizeof wpg::FileIdentifier);
    py::class_<wpgtool::FilePalette>(m, "FilePalette", "The depth and colour map a palette is written with")
        .def_readonly("depth", &wpgtool::FilePalette::depth)
        .def_property_readonly("colours", [](const wpgtool::FilePalette& self) { return paletteList(self.colours); })
        .def_readonly("flipped", &wpgtool::FilePalette::flipped);
    m.def("file_palette", &filePaletteOf, py::arg("palette"), py::arg("depth"));
    m.def("query", &query, py::arg("path"));
    m.def("drawing_size", &drawingSize, py::arg("path"), py::arg("dpi"));
    m.def("render", &renderDrawing, py::arg("path"), py::arg("dpi"), py::arg("max_pixels"));
    m.def("render_bytes", &renderDrawingBytes, py::arg("path"), py::arg("dpi"), py::arg("max_pixels"));
    m.def("visible_path", [](const py::object& path) { return wpgtool::visiblePath(fsBytes(path)); },
          py::arg("path"));
    m.def("frame_count",
          [](const py::object& path) {
              const std::string name = fsBytes(path);
              return aboutFile(path, [&] {
                  WithoutGil release;
                  return wpgtool::examineBitmaps(name, wpgtool::visiblePath(name)).count();
              });
          },
          py::arg("path"));
    m.def("read", &readImage, py::arg("path"), py::arg("max_pixels"), py::arg("expected_size") = py::none(),
          py::arg("salvage") = false, py::arg("frame") = 0);
    m.def("read_packed", &readPacked, py::arg("path"), py::arg("max_pixels"), py::arg("expected_size") = py::none(),
          py::arg("salvage") = false, py::arg("frame") = 0);
    m.def("write", &writeImage, py::arg("path"), py::arg("indices"), py::arg("file_palette"),
          py::arg("x_resolution"), py::arg("y_resolution"));

    py::class_<RowStream>(m, "RowStream")
        .def("__iter__", [](RowStream& self) -> RowStream& { return self; })
        .def("__next__", &RowStream::next)
        .def("close", &RowStream::stop)
        .def("__enter__", [](RowStream& self) -> RowStream& { return self; })
        .def("__exit__", [](RowStream& self, py::args) { self.stop(); })
        .def_property_readonly("header", [](const RowStream& self) { return headerFields(self.header()); });
    m.def("iter_rows",
          [](const py::object& path, uint64_t maxPixels, size_t frame) {
              return aboutFile(path, [&] { return new RowStream(fsBytes(path), maxPixels, frame); });
          },
          py::arg("path"), py::arg("max_pixels"), py::arg("frame") = 0);
}
