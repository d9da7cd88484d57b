// SPDX-License-Identifier: MIT
// The Python extension: the wpg tool's host layer (the filter module's four
// entries and the kernel, through wpg_host) offered to Python. Every call
// releases the GIL while the module works; rows, palettes and failures cross
// over as Python objects only once the module is done with them.
#include <pybind11/numpy.h>
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <condition_variable>
#include <cstring>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "text.h"
#include "wpg_host.h"

namespace py = pybind11;
using wpgtool::Failure;

namespace {

// Paths go to the host as the bytes the file system sees, and are shown in
// messages as the tool shows them (bytes that are not UTF-8 as \xE9).
std::string fsBytes(const py::object& path) {
    return py::bytes(py::module_::import("os").attr("fsencode")(path)).cast<std::string>();
}

// Messages are UTF-8 but for what a system reason may carry, kept as surrogates.
py::str fsText(const std::string& bytes) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(bytes.data(), static_cast<Py_ssize_t>(bytes.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::str>(text);
}

// The module's one exception class, made when the module is imported.
PyObject*& errorType() {
    static PyObject* type = nullptr;
    return type;
}

void setError(const Failure& failure) {
    py::object error = py::reinterpret_borrow<py::object>(errorType())(fsText(failure.what()));
    error.attr("reason") = fsText(failure.reason());
    error.attr("result") =
        failure.result() == Failure::NoResult ? py::object(py::none()) : py::object(py::int_(failure.result()));
    PyErr_SetObject(errorType(), error.ptr());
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
py::tuple query(const py::object& path) {
    const std::string name = fsBytes(path);
    wpgtool::WpgFileInfo info;
    {
        py::gil_scoped_release release;
        info = wpgtool::queryWpg(name, wpgtool::visiblePath(name));
    }
    py::dict fields;
    fields["file"] = wpgtool::visiblePath(name);
    fields["width"] = info.width;
    fields["height"] = info.height;
    fields["depth"] = info.depth;
    fields["colours"] = info.loadable ? py::object(py::int_(info.colorCount)) : py::object(py::none());
    fields["xResolution"] = info.xResolution;
    fields["yResolution"] = info.yResolution;
    fields["imageBytes"] = info.imageBytes;
    fields["compression"] = info.compression;
    fields["loadable"] = info.loadable;
    return py::make_tuple(fields, paletteList(info.colourMap));
}

// The whole bitmap, one index a byte, into one buffer the array then owns.
class WholeImageSink : public wpgtool::IndexedRowSink {
public:
    void begin(const wpgtool::WpgImage& image) override {
        header = image;
        pixels.assign(static_cast<size_t>(image.width) * image.height, 0);
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        wpgtool::unpackRow(packed, header.depth, header.width,
                           pixels.data() + static_cast<size_t>(rowIndex) * header.width);
    }
    void finish() override {}

    wpgtool::WpgImage header;
    std::vector<uint8_t> pixels;
};

py::array_t<uint8_t> ownedArray(std::vector<uint8_t>&& pixels, uint32_t height, uint32_t width) {
    const std::vector<py::ssize_t> shape{height, width};
    if (pixels.empty()) return py::array_t<uint8_t>(shape);
    auto* owner = new std::vector<uint8_t>(std::move(pixels));
    py::capsule release(owner, [](void* p) { delete static_cast<std::vector<uint8_t>*>(p); });
    return py::array_t<uint8_t>(shape, {static_cast<py::ssize_t>(width), py::ssize_t{1}}, owner->data(),
                                release);
}

py::dict readImage(const py::object& path) {
    const std::string name = fsBytes(path);
    WholeImageSink sink;
    {
        py::gil_scoped_release release;
        wpgtool::loadWpg(name, wpgtool::visiblePath(name), sink);
    }
    py::dict fields = headerFields(sink.header);
    fields["indices"] = ownedArray(std::move(sink.pixels), sink.header.height, sink.header.width);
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

    explicit RowStream(std::string name) : name_(std::move(name)) {
        worker_ = std::thread([this] { run(); });
        py::gil_scoped_release release;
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
        py::array_t<uint8_t> row(static_cast<py::ssize_t>(header_.width));
        for (;;) {
            {
                py::gil_scoped_release release;
                std::unique_lock<std::mutex> lock(mutex_);
                changed_.wait(lock, [this] { return count_ > 0 || done_; });
            }
            std::unique_lock<std::mutex> lock(mutex_);
            if (stopped_) throw py::stop_iteration();
            if (count_ > 0) {
                std::memcpy(row.mutable_data(), ring_.data() + head_ * header_.width, header_.width);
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
        ring_.assign(RingRows * image.width, 0);
        begun_ = true;
        changed_.notify_all();
    }

    void packedRow(const uint8_t* packed, uint32_t) override {
        std::unique_lock<std::mutex> lock(mutex_);
        changed_.wait(lock, [this] { return count_ < RingRows || stopped_; });
        if (stopped_) throw Stopped{};
        wpgtool::unpackRow(packed, header_.depth, header_.width,
                           ring_.data() + ((head_ + count_) % RingRows) * header_.width);
        ++count_;
        lock.unlock();
        changed_.notify_all();
    }

    void finish() override {}

    void run() {
        std::exception_ptr error;
        try {
            wpgtool::loadWpg(name_, wpgtool::visiblePath(name_), *this);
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
        py::gil_scoped_release release;
        std::lock_guard<std::mutex> lock(joinMutex_);
        if (worker_.joinable()) worker_.join();
    }

    const std::string name_;
    std::thread worker_;
    std::mutex joinMutex_;
    std::mutex mutex_;
    std::condition_variable changed_;
    wpgtool::WpgImage header_;
    std::vector<uint8_t> ring_;
    size_t head_ = 0;
    size_t count_ = 0;
    bool begun_ = false;
    bool done_ = false;
    bool stopped_ = false;
    std::exception_ptr error_;
};

// Arguments already checked on the Python side: indices a C-ordered uint8
// array of shape (height, width), every index within the palette.
void writeImage(const py::object& path, const py::array_t<uint8_t, py::array::c_style>& indices,
           const std::vector<std::tuple<uint8_t, uint8_t, uint8_t>>& palette, uint32_t xResolution,
           uint32_t yResolution, int depth) {
    const std::string name = fsBytes(path);
    wpgtool::IndexedImage image;
    image.height = static_cast<uint32_t>(indices.shape(0));
    image.width = static_cast<uint32_t>(indices.shape(1));
    image.depth = depth;
    for (const auto& [r, g, b] : palette) image.palette.push_back(wpgtool::Rgb{r, g, b});
    image.indices.assign(indices.data(), indices.data() + indices.size());
    image.resolution = wpgtool::Resolution{xResolution, yResolution, true};
    py::gil_scoped_release release;
    wpgtool::saveWpg(name, wpgtool::visiblePath(name), image);
}

}  // namespace

PYBIND11_MODULE(_wpg, m) {
    m.doc() = "WPG version 1 bitmaps through the filter module, as the wpg tool hosts it";
    wpgtool::startModule();

    py::dict defaults;
    defaults["reason"] = py::none();
    defaults["result"] = py::none();
    errorType() = PyErr_NewExceptionWithDoc(
        "wpg.WpgError",
        "A file the module could not read or write. str() is the wpg tool's one-line message; "
        "`reason` is that message without the file name; `result` is the module's result code "
        "behind it, or None where the host found the fault itself.",
        PyExc_OSError, defaults.ptr());
    m.attr("WpgError") = py::handle(errorType());
    py::register_exception_translator([](std::exception_ptr failure) {
        try {
            if (failure) std::rethrow_exception(failure);
        } catch (const Failure& error) {
            setError(error);
        }
    });

    m.def("smallest_depth", [](size_t colours) { return wpgtool::smallestDepthFor(colours); }, py::arg("colours"));
    m.def("query", &query, py::arg("path"));
    m.def("visible_path", [](const py::object& path) { return wpgtool::visiblePath(fsBytes(path)); },
          py::arg("path"));
    m.def("read", &readImage, py::arg("path"));
    m.def("write", &writeImage, py::arg("path"), py::arg("indices"), py::arg("palette"), py::arg("x_resolution"),
          py::arg("y_resolution"), py::arg("depth"));

    py::class_<RowStream>(m, "RowStream")
        .def("__iter__", [](RowStream& self) -> RowStream& { return self; })
        .def("__next__", &RowStream::next)
        .def("close", &RowStream::stop)
        .def("__enter__", [](RowStream& self) -> RowStream& { return self; })
        .def("__exit__", [](RowStream& self, py::args) { self.stop(); })
        .def_property_readonly("header", [](const RowStream& self) { return headerFields(self.header()); });
    m.def("iter_rows", [](const py::object& path) { return new RowStream(fsBytes(path)); }, py::arg("path"));
}
