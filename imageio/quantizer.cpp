// SPDX-License-Identifier: MIT
// The plugin "quantizer": libimagequant behind the entries of quantizer.h.
#include "quantizer.h"

#include <dlfcn.h>
#include <libimagequant.h>

#include <cstring>
#include <memory>

namespace wpgtool {
namespace {

// libimagequant's speed, 1 (best) to 10 (fastest); see doc/performance.md for
// what each setting costs and gives on photographs.
constexpr int QuantizeSpeed = 4;

struct LiqDeleter {
    void operator()(liq_attr* p) const { liq_attr_destroy(p); }
    void operator()(liq_image* p) const { liq_image_destroy(p); }
    void operator()(liq_result* p) const { liq_result_destroy(p); }
};

// libimagequant's OpenMP threads spin while they wait, taking every core for
// no shorter time; one thread it is. The run-time is libimagequant's own, so
// it is looked up among the libraries that came with this plugin rather than
// linked.
void useOneQuantizerThread() {
    Dl_info self{};
    if (::dladdr(reinterpret_cast<void*>(&useOneQuantizerThread), &self) == 0 || self.dli_fname == nullptr) return;
    void* plugin = ::dlopen(self.dli_fname, RTLD_NOW | RTLD_NOLOAD);
    if (plugin == nullptr) return;
    using SetThreads = void (*)(int);
    if (const auto setThreads = reinterpret_cast<SetThreads>(::dlsym(plugin, "omp_set_num_threads"))) setThreads(1);
    ::dlclose(plugin);
}

int quantize(const QuantizeRequest* request, QuantizedPalette* palette) {
    static const bool oneThread = (useOneQuantizerThread(), true);
    static_cast<void>(oneThread);
    std::unique_ptr<liq_attr, LiqDeleter> attr(liq_attr_create());
    if (!attr || liq_set_max_colors(attr.get(), request->maxColours) != LIQ_OK) return QuantizeOutOfMemory;
    liq_set_speed(attr.get(), QuantizeSpeed);
    std::unique_ptr<liq_image, LiqDeleter> image(liq_image_create_rgba_rows(
        attr.get(), reinterpret_cast<void**>(const_cast<uint8_t**>(request->rgbaRows)),
        static_cast<int>(request->width), static_cast<int>(request->height), 0));
    if (!image) return QuantizeOutOfMemory;
    liq_result* raw = nullptr;
    if (liq_image_quantize(image.get(), attr.get(), &raw) != LIQ_OK) return QuantizeFailed;
    std::unique_ptr<liq_result, LiqDeleter> result(raw);
    liq_set_dithering_level(result.get(), request->dither ? 1.0f : 0.0f);
    if (liq_write_remapped_image_rows(result.get(), image.get(), const_cast<unsigned char**>(request->indexRows)) !=
        LIQ_OK) {
        return QuantizeFailed;
    }
    const liq_palette* colours = liq_get_palette(result.get());
    palette->count = colours->count;
    for (unsigned i = 0; i < colours->count; ++i) {
        palette->rgb[i][0] = colours->entries[i].r;
        palette->rgb[i][1] = colours->entries[i].g;
        palette->rgb[i][2] = colours->entries[i].b;
    }
    return QuantizeOk;
}

const QuantizerEntries Entries{quantize};

}  // namespace
}  // namespace wpgtool

extern "C" const void* wpg_plugin_entries(const char* build) {
    return std::strcmp(build, WPG_PLUGIN_BUILD) == 0 ? &wpgtool::Entries : nullptr;
}
