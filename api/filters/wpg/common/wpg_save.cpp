// SPDX-License-Identifier: MIT
// fltSave: writes a host bitmap as a WPG file of one bitmap.
//
// The file is laid out front to back in one 32 KiB output buffer: the file
// header, a start record, a colour map and the bitmap record's header are
// placed in it directly, then the coded rows follow and the buffer goes to the
// file in whole blocks each time it fills. The one value not known in
// advance, the bitmap record's length, is filled in by a single seek back.
#include <cstring>

#include "filter_records.h"
#include "kernel_services.h"
#include "row_encoder.h"
#include "wpg_format.h"

namespace {

// The source location the kernel's diagnostics are given for the output
// buffer's allocation and release: the writer's place in the filter's layout.
constexpr char16_t WriterSourcePath[] = u"api/filters/wpg/common/wpg";
constexpr int32_t WriterAllocateLine = 364;
constexpr int32_t WriterFreeLine = 598;

constexpr uint32_t OutputBufferSize = 32768;
constexpr int32_t SaveOpenFlags = KernelOpenCreate | KernelOpenReadWrite;  // 0x102
constexpr int32_t SaveOpenPermission = KernelPermissionWrite;              // 0x80
constexpr int32_t RowSlots = 2;
constexpr uint32_t LayoutClearedBytes = 40;

// The file header, the start record and the colour-map record's type byte.
constexpr uint32_t StartRecordOffset = 16;
constexpr uint32_t ColorMapOffset = 24;
constexpr uint32_t ColorMapLengthOffset = 25;

// Each write of a save yields a status: 1 when complete, otherwise what the
// kernel makes of the failure.
int32_t writeStatus(KernelFile file, const uint8_t* bytes, uint32_t count) {
    int32_t written = KernelWriteFile(file, bytes, count);
    if (written >= 0 && static_cast<uint32_t>(written) >= count) return ResultOk;
    return KernelWriteErrorStatus(ResultWriteFailed);
}

// The save's sink: the buffer goes to the file the moment it fills.
class OutputBuffer final : public OutputSink {
public:
    OutputBuffer(KernelFile file, uint8_t* bytes) : file_(file), bytes_(bytes) {}

    uint8_t* bytes() const { return bytes_; }
    uint32_t position() const { return position_; }
    void setPosition(uint32_t position) { position_ = position; }

    int32_t put(uint8_t byte) override {
        bytes_[position_++] = byte;
        if (position_ < OutputBufferSize) return ResultOk;
        position_ = 0;
        // A short block loses the bytes the kernel did not take; the kernel's
        // status decides whether the save goes on.
        return writeStatus(file_, bytes_, OutputBufferSize);
    }

    int32_t putPair(uint8_t first, uint8_t second) override {
        if (position_ + 2 >= OutputBufferSize) {
            const int32_t status = put(first);
            return status == ResultOk ? put(second) : status;
        }
        bytes_[position_] = first;
        bytes_[position_ + 1] = second;
        position_ += 2;
        return ResultOk;
    }

    // Fills the buffer a block at a time; each time it is full it goes to the
    // file, exactly as put would have sent it.
    int32_t putBytes(const uint8_t* bytes, uint32_t count, uint8_t mask) override {
        while (position_ + count >= OutputBufferSize) {
            const uint32_t room = OutputBufferSize - position_;
            copyCoded(bytes_ + position_, bytes, room, mask);
            bytes += room;
            count -= room;
            position_ = 0;
            const int32_t status = writeStatus(file_, bytes_, OutputBufferSize);
            if (status != ResultOk) return status;
        }
        copyCoded(bytes_ + position_, bytes, count, mask);
        position_ += count;
        return ResultOk;
    }

    // Room up to one byte short of a full buffer: bytes written there never
    // fill it, so that no block is due when they are taken.
    uint8_t* room(uint32_t& bytes) override {
        bytes = OutputBufferSize - 1 - position_;
        return bytes_ + position_;
    }
    void took(uint32_t count) override { position_ += count; }

    int32_t flush() { return writeStatus(file_, bytes_, position_); }

private:
    KernelFile file_;
    uint8_t* bytes_;
    uint32_t position_ = 0;
};

// A 1-bit image whose palette has white (by its red byte) first is stored
// complemented, with the two colours swapped to match.
bool isComplementedImage(const BitmapDescriptor& work, const PaletteBlock& palette) {
    return work.depth == 1 && palette.entries[0][2] == 255 && palette.entries[1][2] == 0;
}

// Refuses a work bitmap whose values the file's fields cannot hold, before any
// file is created.
bool fitsTheFile(const FilterSaveRequest& request, const BitmapDescriptor* work,
                 const uint8_t* rowBuffer, const PaletteBlock* palette) {
    if (work == nullptr || palette == nullptr) return false;
    if (rowBuffer == nullptr && request.bitmap->height > 0) return false;
    if (request.bitmap->height < 0) return false;
    if (work->width < 0 || work->width > wpg::MaxDimension || work->height < 0 ||
        work->height > wpg::MaxDimension) {
        return false;
    }
    if (work->depth != request.depth) return false;
    if (work->rowBytes < wpg::packedRowBytes(work->depth, work->width)) return false;
    if (work->depth < 8) {
        int32_t maxColors = work->depth == 1 ? 2 : 16;
        if (work->colorCount < 0 || work->colorCount > maxColors) return false;
        if (isComplementedImage(*work, *palette) && work->colorCount != 2) return false;
    }
    return true;
}

void putRgb(uint8_t* out, const uint8_t (&entry)[PaletteEntryBytes]) {
    out[0] = entry[2];
    out[1] = entry[1];
    out[2] = entry[0];
}

// Lays out everything before the coded rows and returns the offset of the
// bitmap record's length field. The buffer's position is left on the first
// byte of the coded rows.
uint32_t layOutHeader(OutputBuffer& out, const BitmapDescriptor& work, const PaletteBlock& palette,
                      bool complemented) {
    uint8_t* b = out.bytes();
    std::memset(b, 0, LayoutClearedBytes);
    std::memcpy(b, wpg::FileIdentifier, sizeof wpg::FileIdentifier);
    wpg::writeLe32(b + 4, wpg::FileHeaderSize);
    b[8] = wpg::ProductType;
    b[9] = wpg::FileType;
    b[10] = wpg::MajorVersion;

    b[StartRecordOffset] = wpg::WpgRecordStart;
    b[StartRecordOffset + 1] = 6;
    b[StartRecordOffset + 2] = 1;  // version; flags stay 0
    wpg::writeLe16(b + StartRecordOffset + 4, static_cast<uint32_t>(work.width));
    wpg::writeLe16(b + StartRecordOffset + 6, static_cast<uint32_t>(work.height));

    b[ColorMapOffset] = wpg::WpgRecordColorMap;
    uint32_t p = ColorMapLengthOffset;
    if (work.depth >= 8) {
        constexpr uint32_t entries = 256;
        b[p++] = wpg::LengthEscape;
        wpg::writeLe16(b + p, 4 + 3 * entries);
        p += 2;
        wpg::writeLe16(b + p, 0);
        wpg::writeLe16(b + p + 2, entries);
        p += 4;
        for (uint32_t i = 0; i < entries; ++i, p += 3) putRgb(b + p, palette.entries[i]);
    } else {
        const uint32_t count = static_cast<uint32_t>(work.colorCount);
        b[p++] = static_cast<uint8_t>(3 * count + 4);
        wpg::writeLe16(b + p, 0);
        wpg::writeLe16(b + p + 2, count & 0xFF);
        p += 4;
        if (complemented) {
            putRgb(b + p, palette.entries[1]);
            putRgb(b + p + 3, palette.entries[0]);
            p += 6;
        } else {
            for (uint32_t i = 0; i < count; ++i, p += 3) putRgb(b + p, palette.entries[i]);
        }
    }

    b[p++] = wpg::WpgRecordBitmap1;
    b[p++] = wpg::LengthEscape;
    const uint32_t lengthFieldOffset = p;
    wpg::writeLe32(b + p, 0);  // patched once the rows are written
    p += 4;
    const int32_t fields[5] = {work.width, work.height, work.depth, work.xResolution,
                               work.yResolution};
    for (int32_t field : fields) {
        wpg::writeLe16(b + p, static_cast<uint32_t>(field));
        p += 2;
    }
    out.setPosition(p);
    return lengthFieldOffset;
}

// The bitmap record's length in the long form: bits 16 to 30 with bit 15 set,
// then bits 0 to 15.
void putLongLength(uint8_t* b, int32_t length) {
    wpg::writeLe16(b, static_cast<uint32_t>(((length >> 16) | wpg::LongLengthFlag) & 0xFFFF));
    wpg::writeLe16(b + 2, static_cast<uint32_t>(length) & 0xFFFF);
}

// What a save holds for the host and the kernel, handed back in the order
// buffer, host resources, file on every way out, also when an exception
// from a callback or the kernel passes through.
struct SaveSession {
    explicit SaveSession(FilterSaveRequest& request)
        : request(request), cookie(request.cookie) {}
    ~SaveSession() { cleanUp(); }
    SaveSession(const SaveSession&) = delete;
    SaveSession& operator=(const SaveSession&) = delete;

    int32_t prepare() {
        prepared = true;
        return request.prepare(request.bitmap, &workBitmap, request.depth, &cookie, &rowBuffer,
                               RowSlots, request.hostArg1, request.hostArg2, &palette);
    }

    int32_t fetchRow(uint8_t* slot, int32_t rowIndex) {
        return request.fetchRow(request.bitmap, workBitmap, slot, rowIndex, 1, cookie,
                                request.hostArg1, request.hostArg2, palette);
    }

    void closeFile() {
        if (file != NoKernelFile) {
            const KernelFile handle = file;
            file = NoKernelFile;
            KernelCloseFile(handle);
        }
    }

    int32_t finish(int32_t result) {
        cleanUp();
        return result;
    }

    // The save's variables that the host's callbacks see.
    FilterSaveRequest& request;
    BitmapDescriptor* workBitmap = nullptr;
    SaveCookie cookie;
    uint8_t* rowBuffer = nullptr;
    PaletteBlock* palette = nullptr;
    // The save's own resources.
    KernelFile file = NoKernelFile;
    uint8_t* outputBuffer = nullptr;

private:
    void cleanUp() {
        if (outputBuffer != nullptr) {
            uint8_t* block = outputBuffer;
            outputBuffer = nullptr;
            KernelFree(block, WriterFreeLine, WriterSourcePath);
        }
        if (prepared) {
            prepared = false;
            request.release(request.bitmap, &workBitmap, &cookie, &rowBuffer, &palette);
        }
        closeFile();
    }

    bool prepared = false;
};

// Fetches every row of the source in its row order and codes it.
int32_t codeRows(SaveSession& session, BasicRowEncoder<OutputBuffer>& encoder) {
    const BitmapDescriptor& source = *session.request.bitmap;
    const int32_t height = source.height;
    const bool bottomFirst = source.rowOrder == RowOrderBottomFirst;
    for (int32_t n = 0; n < height; ++n) {
        const int32_t rowIndex = bottomFirst ? height - 1 - n : n;
        int32_t status = session.fetchRow(session.rowBuffer + encoder.nextSlot(), rowIndex);
        if (status != ResultOk) return status;
        status = encoder.codeRow(session.rowBuffer);
        if (status != ResultOk) return status;
    }
    return encoder.finishRows();
}

// Flushes the rest, appends the end record and patches the length. Every step
// runs; the save's result is the first status other than 1.
int32_t finishFile(SaveSession& session, OutputBuffer& out, uint32_t lengthFieldOffset) {
    const KernelFile file = session.file;
    int32_t result = out.flush();

    const uint32_t endPosition = KernelSeekFile(file, 0, 0, KernelSeekFromCurrent);
    uint8_t* b = out.bytes();
    b[0] = wpg::WpgRecordEnd;
    b[1] = 0;
    int32_t status = writeStatus(file, b, 2);
    if (result == ResultOk) result = status;

    // Without both positions the length cannot be patched, and a patch
    // written anywhere else would damage the file: the save has failed.
    const uint32_t patchPosition =
        endPosition == UINT32_MAX ? UINT32_MAX
                                  : KernelSeekFile(file, static_cast<int32_t>(lengthFieldOffset),
                                                   static_cast<int32_t>(lengthFieldOffset) < 0 ? -1 : 0,
                                                   KernelSeekFromStart);
    if (patchPosition != lengthFieldOffset) {
        status = KernelWriteErrorStatus(ResultWriteFailed);
    } else {
        putLongLength(b, static_cast<int32_t>(endPosition - lengthFieldOffset - 4));
        status = writeStatus(file, b, 4);
    }
    if (result == ResultOk) result = status;
    return result;
}

}  // namespace

// A work bitmap the file cannot hold is refused with ResultBadFormat before
// the file is opened: width or height outside 0 to 65,535, a depth other than
// the one requested, too many colours for the depth (or other than 2 for a
// complemented image), a rowBytes below the packed row, a negative source
// height, or a missing work bitmap, row buffer or palette.
extern "C" int32_t fltSave(FilterSaveRequest* request) {
    if (!wpg::isFileDepth(request->depth)) return ResultBadBitsPerPixel;

    SaveSession session(*request);
    int32_t prepared = session.prepare();
    if (prepared < 1) return session.finish(prepared);
    if (!fitsTheFile(*request, session.workBitmap, session.rowBuffer, session.palette)) {
        return session.finish(ResultBadFormat);
    }

    session.file = KernelOpenFile(request->path, SaveOpenFlags, SaveOpenPermission);
    if (session.file == NoKernelFile) return session.finish(ResultCreateFailed);

    const BitmapDescriptor& work = *session.workBitmap;
    const bool complemented = isComplementedImage(work, *session.palette);
    session.outputBuffer = static_cast<uint8_t*>(
        KernelAllocate(OutputBufferSize, 1, WriterAllocateLine, WriterSourcePath));
    if (session.outputBuffer == nullptr) {
        session.closeFile();  // the file is closed before the host's release
        return session.finish(ResultNoMemory);
    }

    OutputBuffer out(session.file, session.outputBuffer);
    const uint32_t lengthFieldOffset = layOutHeader(out, work, *session.palette, complemented);
    BasicRowEncoder<OutputBuffer> encoder(work.depth, work.width, work.rowBytes, complemented, out);
    int32_t status = codeRows(session, encoder);
    if (status != ResultOk) return session.finish(status);
    return session.finish(finishFile(session, out, lengthFieldOffset));
}
