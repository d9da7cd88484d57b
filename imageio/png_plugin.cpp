// SPDX-License-Identifier: MIT
// The plugin "png": png_io.h behind the entries of png_plugin.h.
#include "png_plugin.h"

#include <cstring>
#include <utility>

namespace wpgtool {
namespace {

// Offers the PNG reader and writers as one constant table of functions, given out on a matching
// build string. RgbPngWriter has no virtual methods, so this adapter owns one and forwards to it;
// PngRowWriter already is an IndexedRowSink.
class RgbPngAdapter : public RgbPngOutput {
public:
    RgbPngAdapter(std::FILE* out, std::string display) : writer_(out, std::move(display)) {}
    void begin(uint32_t width, uint32_t height, Resolution resolution) override {
        writer_.begin(width, height, resolution);
    }
    void row(const uint8_t* rgb) override { writer_.row(rgb); }
    void end() override { writer_.end(); }

private:
    RgbPngWriter writer_;
};

std::unique_ptr<IndexedRowSink> indexedWriter(std::FILE* out, std::string display, PngCompression compression) {
    return std::make_unique<PngRowWriter>(out, std::move(display), compression);
}

std::unique_ptr<RgbPngOutput> rgbWriter(std::FILE* out, std::string display) {
    return std::make_unique<RgbPngAdapter>(out, std::move(display));
}

// Filled by position, so the order must follow the fields of PngEntries.
const PngEntries Entries{openPngRows, indexedWriter, rgbWriter};

}  // namespace
}  // namespace wpgtool

// The untyped pointer carries no layout check, so a differing build string gets null. `build` must
// not be null; the table is static and not the caller's to free.
extern "C" const void* wpg_plugin_entries(const char* build) {
    return std::strcmp(build, WPG_PLUGIN_BUILD) == 0 ? &wpgtool::Entries : nullptr;
}
