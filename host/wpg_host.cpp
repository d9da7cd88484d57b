// SPDX-License-Identifier: MIT
#include "wpg_host.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <exception>

#include "default_palettes.h"
#include "described_file.h"
#include "failure.h"
#include "filter_records.h"
#include "kernel_services.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_format.h"

namespace wpgtool {

namespace {

constexpr uint32_t ReadBufferSize = 64 * 1024;
// A callback result of the host's own that stops a request; the module hands
// it back unchanged, so it tells "the tool stopped" from the module's codes.
constexpr int32_t HostStopped = 0x57504701;

class KernelFileCloser {
public:
    explicit KernelFileCloser(KernelFile file) : file_(file) {}
    ~KernelFileCloser() { KernelCloseFile(file_); }
    KernelFileCloser(const KernelFileCloser&) = delete;
    KernelFileCloser& operator=(const KernelFileCloser&) = delete;

private:
    KernelFile file_;
};

std::string narrow(const char16_t* text, size_t limit) {
    std::string out;
    for (size_t i = 0; i < limit && text[i] != 0; ++i) {
        out.push_back(text[i] < 0x80 ? static_cast<char>(text[i]) : '?');
    }
    return out;
}

Rgb paletteEntry(const uint8_t* bgr0) { return Rgb{bgr0[2], bgr0[1], bgr0[0]}; }

BitmapDescriptor loadBitmap(const WpgFileInfo& info) {
    BitmapDescriptor bitmap{};
    bitmap.width = info.width;
    bitmap.height = info.height;
    bitmap.depth = info.depth;
    bitmap.rowBytes = wpg::packedRowBytes(info.depth, info.width);
    return bitmap;
}

std::vector<Rgb> colourMapOf(const RecordWalk& walk) {
    std::vector<Rgb> map;
    for (int32_t i = 0; i < walk.colorCount; ++i) {
        const uint8_t* rgb = walk.colorTable[i];
        map.push_back(Rgb{rgb[0], rgb[1], rgb[2]});
    }
    return map;
}

std::vector<Rgb> colourMapOf(const BitmapDescriptor& bitmap) {
    std::vector<Rgb> map;
    const int32_t count = std::clamp(bitmap.colorCount, 0, BitmapPaletteEntries);
    for (int32_t i = 0; i < count; ++i) map.push_back(paletteEntry(bitmap.hostPalette + i * PaletteEntryBytes));
    return map;
}

// The colour map as far as the depth reaches: a map may name more colours
// than the depth can index (a 1-bit bitmap after a 256-entry map), and no
// pixel can reach them. A shorter map is handed on as it is; the sinks show
// the indices past it black, so the rows are decoded once.
std::vector<Rgb> paletteForRows(int32_t depth, std::vector<Rgb> colourMap) {
    if (colourMap.empty()) return defaultPalette(depth);
    const size_t reachable = size_t{1} << depth;
    if (colourMap.size() > reachable) colourMap.resize(reachable);
    return colourMap;
}

struct LoadContext {
    IndexedRowSink& sink;
    const WpgFileInfo& info;
    const std::string& display;
    bool begun = false;
    uint32_t rowsDelivered = 0;
    std::exception_ptr error;
};

// The sink learns the image once the load has described the bitmap, with
// the colour map that the load's own scan gathered, so that learning it
// costs no pass of its own over the file's records.
void beginRows(LoadContext& load, const BitmapDescriptor& bitmap) {
    const WpgFileInfo& info = load.info;
    // The load describes the bitmap it found in the file as it opened it.
    if (bitmap.xResolution != info.xResolution || bitmap.yResolution != info.yResolution) {
        throw changedWhileRead(load.display);
    }
    WpgImage image;
    image.width = static_cast<uint32_t>(info.width);
    image.height = static_cast<uint32_t>(info.height);
    image.depth = info.depth;
    image.hasColourMap = bitmap.colorCount > 0;
    image.resolution = Resolution{static_cast<uint32_t>(info.xResolution),
                                  static_cast<uint32_t>(info.yResolution), true};
    image.palette = paletteForRows(info.depth, colourMapOf(bitmap));
    load.begun = true;
    load.sink.begin(image);
}

int32_t deliverRow(HostValue context, BitmapDescriptor* bitmap, uint8_t* rowData, int32_t, int32_t rowIndex,
                   int32_t, HostValue) {
    auto& load = *reinterpret_cast<LoadContext*>(context);
    try {
        // The load delivers as many rows as the file holds when it is opened,
        // which need not be the file described: never more than the sink
        // was prepared for.
        if (static_cast<uint32_t>(rowIndex) >= static_cast<uint32_t>(load.info.height)) {
            throw changedWhileRead(load.display);
        }
        if (!load.begun) beginRows(load, *bitmap);
        load.sink.packedRow(rowData, static_cast<uint32_t>(rowIndex));
        ++load.rowsDelivered;
        return ResultOk;
    } catch (...) {
        load.error = std::current_exception();
        return HostStopped;
    }
}

// The reason for a result that a load and a save alike may end with, for a
// bitmap of `depth`.
std::string resultReason(int32_t result, int32_t depth) {
    switch (result) {
    case ResultNoMemory:
        return "out of memory";
    case ResultBadBitsPerPixel:
        return unsupportedDepthReason(depth);
    default:
        return "the filter stopped with result " + std::to_string(result);
    }
}

RowDamage::Kind damageKind(int32_t result, uint32_t rowsDelivered, const WpgFileInfo& info) {
    if (result == ResultRowOverrun) return RowDamage::Kind::Overrun;
    if (result == ResultBadFormat || (result == ResultOk && rowsDelivered != static_cast<uint32_t>(info.height))) {
        return RowDamage::Kind::Truncated;
    }
    return RowDamage::Kind::None;
}

// One pass over the rows into `sink`, begun at the first row (or after the
// load, when its scan passed and no row came, so that what goes wrong in the
// rows comes after the sink knows the image); throws what the sink threw.
// Damaged rows go into `damage` when given, and are a Failure when not. The
// module opens the file by `name`: the described file's own where there is one.
void runLoad(const std::string& name, const std::string& display, const WpgFileInfo& info, IndexedRowSink& sink,
             RowDamage* damage = nullptr) {
    const std::u16string kernelName = pathToUtf16(name);
    BitmapDescriptor bitmap = loadBitmap(info);
    LoadContext load{sink, info, display, false, 0, nullptr};
    FilterLoadRequest request{};
    request.path = kernelName.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = &deliverRow;
    request.callbackContext = reinterpret_cast<HostValue>(&load);
    request.readBufferSize = ReadBufferSize;
    const int32_t result = fltLoad(&request);
    if (load.error) std::rethrow_exception(load.error);
    // Whatever the load made of a file that changed under it, it is not the
    // file described.
    if (info.file != nullptr && info.file->changed()) throw changedWhileRead(display);
    // The load sets the row order when its scan of the records has passed; a
    // scan that failed is a fault of the file's framing (a colour map cut
    // short), told as the record walk tells it.
    if (bitmap.rowOrder == 0) {
        if (result == ResultBadFormat) throw Failure(display, wpgRefusalReason(info.records()), ResultBadFormat);
    } else if (!load.begun) {
        beginRows(load, bitmap);
    }
    const RowDamage::Kind kind = damageKind(result, load.rowsDelivered, info);
    if (result == ResultOpenFailed) throw openFailure(name, display, OpenPurpose::Read, result);
    if (kind == RowDamage::Kind::None && result != ResultOk) {
        throw Failure(display, resultReason(result, info.depth), result);
    }
    if (kind != RowDamage::Kind::None) {
        if (result == ResultBadFormat && load.rowsDelivered == 0) {
            // No row at all: the file may stop before its rows, in a colour map.
            const std::string refusal = refusalReason(info.records());
            if (!refusal.empty()) throw Failure(display, refusal, result);
        }
        const RowDamage found{kind, load.rowsDelivered, static_cast<uint32_t>(info.height), {}};
        if (damage == nullptr) throw DamagedRows(display, found, result == ResultOk ? ResultBadFormat : result);
        *damage = found;
    }
}

struct SaveContext {
    const WpgImage& image;
    PackedRowSource& source;
    BitmapDescriptor work{};
    PaletteBlock palette{};
    std::vector<uint8_t> rows;
    int savedErrno = 0;
    std::exception_ptr error;
};

// The save's cookie carries the SaveContext to all three callbacks.
int32_t prepareSave(BitmapDescriptor*, BitmapDescriptor** workBitmap, int32_t depth, SaveCookie* cookie,
                    uint8_t** rowBuffer, int32_t rowSlots, HostValue, HostValue, PaletteBlock** palette) {
    auto& save = *reinterpret_cast<SaveContext*>(*cookie);
    try {
        const WpgImage& image = save.image;
        BitmapDescriptor& work = save.work;
        work.width = static_cast<int32_t>(image.width);
        work.height = static_cast<int32_t>(image.height);
        work.depth = depth;
        work.rowBytes = wpg::packedRowBytes(depth, static_cast<int32_t>(image.width));
        // A 1-bit file always has two colours; the writer reads both entries.
        work.colorCount = depth == 1 ? 2 : static_cast<int32_t>(image.palette.size());
        work.rowOrder = RowOrderTopFirst;
        work.xResolution = static_cast<int32_t>(image.resolution.x);
        work.yResolution = static_cast<int32_t>(image.resolution.y);
        for (size_t i = 0; i < image.palette.size() && i < BitmapPaletteEntries; ++i) {
            save.palette.entries[i][0] = image.palette[i].b;
            save.palette.entries[i][1] = image.palette[i].g;
            save.palette.entries[i][2] = image.palette[i].r;
        }
        save.rows.assign(std::max<size_t>(1, static_cast<size_t>(rowSlots) * work.rowBytes), 0);
        *workBitmap = &work;
        *rowBuffer = save.rows.data();
        *palette = &save.palette;
        return ResultOk;
    } catch (...) {
        save.error = std::current_exception();
        return 0;
    }
}

int32_t fetchRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowData, int32_t rowIndex, int32_t,
                 SaveCookie cookie, HostValue, HostValue, PaletteBlock*) {
    auto& save = *reinterpret_cast<SaveContext*>(cookie);
    try {
        save.source.fill(rowData, static_cast<uint32_t>(rowIndex));
    } catch (...) {
        save.error = std::current_exception();
        return HostStopped;
    }
    // The kernel reports a failed write only as a status; the system's reason
    // is whatever errno holds when the save winds down.
    errno = 0;
    return ResultOk;
}

// Rows of an image held whole, one index a byte.
class HeldIndices : public PackedRowSource {
public:
    explicit HeldIndices(const IndexedImage& image) : image_(image) {}
    void fill(uint8_t* packed, uint32_t rowIndex) override {
        if (image_.width == 0) return;  // no bytes, and maybe no index storage
        packRow(image_.indices.data() + static_cast<size_t>(rowIndex) * image_.width, image_.depth, image_.width,
                packed);
    }

private:
    const IndexedImage& image_;
};

int32_t releaseSave(BitmapDescriptor*, BitmapDescriptor** workBitmap, SaveCookie* cookie,
                    uint8_t** rowBuffer, PaletteBlock** palette) {
    const int error = errno;
    auto& save = *reinterpret_cast<SaveContext*>(*cookie);
    save.savedErrno = error;
    save.rows.clear();
    save.rows.shrink_to_fit();
    *workBitmap = nullptr;
    *rowBuffer = nullptr;
    *palette = nullptr;
    return ResultOk;
}

std::string saveFailureReason(int32_t result, const WpgImage& image) {
    switch (result) {
    case ResultBadFormat:
        return "the writer refused a " + withThousands(image.width) + " x " + withThousands(image.height) +
               " image of depth " + withThousands(image.depth) + " with " +
               withThousands(image.palette.size()) + " colours";
    default:
        return resultReason(result, image.depth);
    }
}

// What the file's records say of the filter's verdict, worded once: a file
// damaged before its bitmap says so before its depth does, as the record
// walk does.
void noteRefusals(WpgFileInfo& info) {
    if (info.loadable) return;
    if (info.infoResult != ResultOk) info.refusal = wpgRefusalReason(info.records());
    const std::string framing = refusalReason(info.records());
    const std::string depthReason = unsupportedDepthReason(info.depth);
    const bool depthFirst = framing.empty() || framing == depthReason;
    info.loadRefusal = depthFirst ? depthReason : framing;
    info.loadRefusalResult = depthFirst ? ResultBadBitsPerPixel : ResultBadFormat;
}

}  // namespace

const RecordWalk& WpgFileInfo::records() const { return file->records(); }

std::string damageReason(const RowDamage& damage) {
    const std::string height = withThousands(damage.height);
    if (damage.kind == RowDamage::Kind::BadCode) {
        return "damaged: row " + withThousands(uint64_t{damage.rowsDecoded} + 1) + " of " + height + " has " +
               damage.detail;
    }
    if (damage.kind == RowDamage::Kind::Overrun) {
        return "damaged: row " + withThousands(uint64_t{damage.rowsDecoded} + 1) + " of " + height +
               " decodes to more bytes than a row holds";
    }
    if (damage.rowsDecoded == 0) return "truncated: the file ends before the first of " + height + " rows";
    return "truncated: the file ends after " + withThousands(damage.rowsDecoded) + " of " + height + " rows";
}

Failure changedWhileRead(const std::string& display) {
    return Failure(display, "the file changed while it was read");
}

void startModule() { VELT_Load(); }

WpgFileInfo examineWpg(const std::string& path, const std::string& display) {
    auto described = openDescribedFile(path, display);
    WpgFileInfo info;
    const std::u16string kernelName = pathToUtf16(described->name());
    const KernelFile file = KernelOpenFile(kernelName.c_str(), KernelOpenReadOnly, 0);
    if (file == NoKernelFile) throw openFailure(described->name(), display, OpenPurpose::Read, ResultOpenFailed);
    KernelFileCloser closer(file);
    FileInfoRecord record{};
    FilterInfoRequest request{};
    request.file = file;
    request.info = &record;
    info.infoResult = fltInfo(&request);
    info.file = std::move(described);
    if (info.infoResult == ResultOk) {
        info.width = record.width;
        info.height = record.height;
        info.depth = record.depth;
        info.imageBytes = (static_cast<uint64_t>(record.imageBytesHigh) << 32) | record.imageBytesLow;
        info.compression = narrow(record.compressionName, 20);
        info.xResolution = record.xResolution;
        info.yResolution = record.yResolution;
        info.loadable = wpg::isFileDepth(info.depth);
    }
    noteRefusals(info);
    return info;
}

void requireDescribed(const std::string& display, const WpgFileInfo& examined) {
    if (examined.infoResult != ResultOk) throw Failure(display, examined.refusal, examined.infoResult);
}

WpgFileInfo describeWpg(const std::string& path, const std::string& display) {
    WpgFileInfo info = examineWpg(path, display);
    requireDescribed(display, info);
    return info;
}

WpgFileInfo queryWpg(const std::string& path, const std::string& display) {
    return queryWpg(examineWpg(path, display), display);
}

WpgFileInfo queryWpg(WpgFileInfo info, const std::string& display) {
    requireDescribed(display, info);
    if (!info.loadable) return info;
    // fltInfo reads no colour map. A loadable file that its walk refuses
    // has one cut short, which a load refuses.
    const std::string refusal = refusalReason(info.records());
    if (!refusal.empty()) throw Failure(display, refusal, ResultBadFormat);
    info.colourMap = colourMapOf(info.records());
    info.colorCount = static_cast<int32_t>(info.colourMap.size());
    return info;
}

void requireLoadable(const std::string& display, const WpgFileInfo& described) {
    if (!described.loadable) throw Failure(display, described.loadRefusal, described.loadRefusalResult);
}

void loadWpg(const std::string& path, const std::string& display, IndexedRowSink& sink, RowDamage* damage) {
    loadWpg(path, display, describeWpg(path, display), sink, damage);
}

void loadWpg(const std::string& path, const std::string& display, const WpgFileInfo& described,
             IndexedRowSink& sink, RowDamage* damage) {
    requireLoadable(display, described);
    RowDamage found;
    const std::string& name = described.file != nullptr ? described.file->name() : path;
    runLoad(name, display, described, sink, damage != nullptr ? &found : nullptr);
    if (found.kind != RowDamage::Kind::None) {
        const std::vector<uint8_t> blank(wpg::packedRowBytes(described.depth, described.width), 0);
        for (uint32_t row = found.rowsDecoded; row < found.height; ++row) sink.packedRow(blank.data(), row);
        *damage = found;
    }
    sink.finish();
}

void saveWpg(const std::string& path, const std::string& display, const IndexedImage& image) {
    WpgImage layout;
    layout.width = image.width;
    layout.height = image.height;
    layout.depth = image.depth;
    layout.palette = image.palette;
    layout.resolution = image.resolution;
    HeldIndices rows(image);
    saveWpg(path, display, layout, rows);
}

void saveWpg(const std::string& path, const std::string& display, const WpgImage& image, PackedRowSource& rows) {
    if (image.width > uint32_t{wpg::MaxDimension} || image.height > uint32_t{wpg::MaxDimension}) {
        throw Failure(display, withThousands(image.width) + " x " + withThousands(image.height) + " pixels: " +
                                   wpg::DimensionLimitText,
                      ResultBadFormat);
    }
    const std::u16string kernelName = pathToUtf16(path);
    emptyForSave(path);
    SaveContext save{image, rows, {}, {}, {}, 0, nullptr};
    BitmapDescriptor source{};
    source.width = static_cast<int32_t>(image.width);
    source.height = static_cast<int32_t>(image.height);
    source.depth = 8;
    source.rowBytes = static_cast<int32_t>(image.width);
    source.colorCount = static_cast<int32_t>(image.palette.size());
    source.rowOrder = RowOrderTopFirst;
    FilterSaveRequest request{};
    request.path = kernelName.c_str();
    request.bitmap = &source;
    request.depth = image.depth;
    request.cookie = reinterpret_cast<HostValue>(&save);
    request.prepare = &prepareSave;
    request.fetchRow = &fetchRow;
    request.release = &releaseSave;
    const int32_t result = fltSave(&request);
    if (save.error) std::rethrow_exception(save.error);
    if (result == ResultCreateFailed) throw openFailure(path, display, OpenPurpose::Create, result);
    if (result == ResultWriteFailed) {
        const int error = writeError(path, save.savedErrno);
        if (error != 0) throw systemFailure(display, "cannot write", error, result);
        throw Failure(display, "cannot write the file", result);
    }
    if (result != ResultOk) throw Failure(display, saveFailureReason(result, image), result);
}

}  // namespace wpgtool
