// SPDX-License-Identifier: MIT
// Every bitmap of a file, version 1 or 2, described and loaded through the
// host library's frames as `wpg convert --frame all --salvage` takes them,
// from a file on disk. Whatever the bytes, a refusal is a Failure with a
// reason, and a bitmap that loads gives the size it was described with and
// each of its rows once, in order, with damaged rows taken as far as they go.
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "failure.h"
#include "frames.h"
#include "image.h"

namespace {

[[noreturn]] void fail(const char* what) {
    std::fprintf(stderr, "frames target: %s\n", what);
    std::abort();
}

// Keeps each run small.
constexpr uint64_t MaxPixels = 1u << 20;

class CheckedRows : public wpgtool::IndexedRowSink {
public:
    explicit CheckedRows(const wpgtool::FrameInfo& info) : info_(info) {}

    void begin(const wpgtool::WpgImage& image) override {
        if (begun_) fail("begin twice");
        begun_ = true;
        if (image.width != info_.width || image.height != info_.height) fail("a size other than the one described");
        height_ = image.height;
    }
    void packedRow(const uint8_t* packed, uint32_t rowIndex) override {
        if (!begun_ || finished_) fail("a row outside begin and finish");
        if (packed == nullptr || rowIndex != rows_ || rowIndex >= height_) fail("rows out of order");
        ++rows_;
    }
    void finish() override {
        if (!begun_ || finished_) fail("finish out of place");
        finished_ = true;
    }
    void checkWhole() const {
        if (!finished_ || rows_ != height_) fail("a load that did not give every row");
    }

private:
    const wpgtool::FrameInfo& info_;
    bool begun_ = false;
    bool finished_ = false;
    uint32_t height_ = 0;
    uint32_t rows_ = 0;
};

// One file for the process, written over for each input, removed at exit.
struct InputFile {
    std::string path;
    InputFile() {
        char name[] = "/tmp/wpg-frames-fuzz-XXXXXX";
        const int fd = ::mkstemp(name);
        if (fd < 0) fail("no temporary file");
        ::close(fd);
        path = name;
    }
    ~InputFile() { ::unlink(path.c_str()); }
};

const std::string& inputPath() {
    static const InputFile file;
    return file.path;
}

bool writeInput(const uint8_t* data, size_t size) {
    std::FILE* file = std::fopen(inputPath().c_str(), "wb");
    if (file == nullptr) return false;
    const bool written = std::fwrite(data, 1, size, file) == size;
    return std::fclose(file) == 0 && written;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    if (!writeInput(data, size)) return 0;
    try {
        const wpgtool::WpgBitmaps file = wpgtool::examineBitmaps(inputPath(), "input");
        if (file.count() == 0 && wpgtool::noBitmapReason(file).empty()) fail("no bitmap and no reason");
        wpgtool::forEachFrame(file, [&](const wpgtool::FrameInfo& info, const std::function<wpgtool::Frame()>& describe) {
            if (!info.loadable) {
                if (info.problem.empty()) fail("a bitmap that cannot be loaded, without a reason");
                return;
            }
            if (uint64_t{info.width} * info.height > MaxPixels) return;
            try {
                const wpgtool::Frame frame = describe();
                CheckedRows rows(frame.info);
                wpgtool::RowDamage damage;
                wpgtool::loadFrame(file, frame, rows, &damage);
                rows.checkWhole();
                if (damage.kind != wpgtool::RowDamage::Kind::None && damage.rowsDecoded > damage.height) {
                    fail("more rows decoded than the bitmap holds");
                }
            } catch (const wpgtool::Failure& failure) {
                if (std::strlen(failure.what()) == 0) fail("a refusal without a reason");
            }
        });
    } catch (const wpgtool::Failure& failure) {
        if (std::strlen(failure.what()) == 0) fail("a refusal without a reason");
    }
    return 0;
}
