// SPDX-License-Identifier: MIT
#include "frames.h"

#include <algorithm>
#include <cstring>

#include "bitmap_rows.h"
#include "bitmaps.h"
#include "default_palettes.h"
#include "described_file.h"
#include "filter_records.h"
#include "record_walk.h"
#include "text.h"
#include "wpg2_format.h"
#include "wpg_format.h"
#include "wpg_records.h"

namespace wpgtool {
namespace {

constexpr const char* RunLength = "Run Length";
constexpr const char* Uncompressed = "Uncompressed";

std::string offsetText(uint64_t offset) { return "offset " + withThousands(offset); }

std::string plural(size_t n, const char* one, const char* many) {
    return withThousands(n) + " " + (n == 1 ? one : many);
}

// --- version 1 ---

std::string version1Problem(const WpgRecord& record, const RecordWalk& walk) {
    // The cut header is told first, since the depth tested next is one of the fields that such a
    // record may lack.
    if (!record.hasBitmapHeader) return "its header is cut short: the file " + whereItEnds(walk);
    if (!wpg::isFileDepth(record.depth)) return unsupportedDepthReason(record.depth);
    return "";
}

FrameInfo version1Frame(size_t index, const WpgRecord& record, const RecordWalk& walk) {
    FrameInfo frame;
    frame.index = index;
    frame.offset = record.offset;
    frame.width = record.width;
    frame.height = record.height;
    frame.depth = record.depth;
    // The count is that of the colour map in force at this record, so two bitmaps of one file can
    // differ when a map stands between them.
    frame.colours = walk.colorCountInForce;
    frame.resolution = Resolution{record.xResolution, record.yResolution, true};
    frame.compression = RunLength;
    frame.imageBytes = wpg::imageBytesInMemory(record.depth, record.width, record.height);
    frame.problem = version1Problem(record, walk);
    frame.loadable = frame.problem.empty();
    // Separates a header that was read but has a depth no file may use from a header that is cut
    // short: refuseFrame gives the two different result codes.
    frame.unsupported = record.hasBitmapHeader && !frame.loadable;
    return frame;
}

// The record of bitmap `index` and the colour map in force where it stands.
struct Version1Bitmap {
    bool found = false;
    WpgRecord record;
    FrameInfo frame;
    int32_t colours = 0;
    uint8_t table[wpg::ColorTableEntries][wpg::ColorEntryBytes] = {};
};

// Takes a byte source of its own for the walk. The visitor gets the walk's running state, which
// changes as later records are met, so what must last has to be copied out.
void walkVersion1(const WpgBitmaps& file, const RecordVisitor& visit) {
    const std::unique_ptr<wpg2::ByteSource> bytes = file.examined.file->bytes();
    walkRecords(*bytes, visit);
}

// A version 1 file of the bitmap alone: the file's header, a colour map of
// the entries in force, the bitmap record as it stands, and an end record.
std::shared_ptr<const MadeFile> makeVersion1File(const WpgBitmaps& file, const Version1Bitmap& bitmap) {
    const RecordWalk& walk = file.examined.records();
    std::vector<uint8_t> head(walk.header, walk.header + wpg::FileHeaderSize);
    // With no colour map in force none is written, so the made file leaves the bitmap without one,
    // as it stands in its own file.
    if (bitmap.colours > 0) {
        const uint32_t length = wpg::ColorMapHeaderBytes + static_cast<uint32_t>(bitmap.colours) * wpg::ColorEntryBytes;
        head.push_back(wpg::WpgRecordColorMap);
        // The escape announces a two-byte length, low byte first. The entry count below is split
        // the same way: 256 entries are written as 0, 1.
        head.push_back(wpg::LengthEscape);
        head.push_back(static_cast<uint8_t>(length));
        head.push_back(static_cast<uint8_t>(length >> 8));
        head.insert(head.end(), {0, 0, static_cast<uint8_t>(bitmap.colours), static_cast<uint8_t>(bitmap.colours >> 8)});
        const uint8_t* entries = &bitmap.table[0][0];
        head.insert(head.end(), entries, entries + static_cast<size_t>(bitmap.colours) * wpg::ColorEntryBytes);
    }
    const std::vector<uint8_t> tail = {wpg::WpgRecordEnd, 0};
    const WpgRecord& record = bitmap.record;
    // The record is its type byte, its length field and its data: a field of 3 bytes before 100
    // bytes of data makes 104 bytes to copy. The sum is made in 64 bits so that a large data
    // length cannot wrap. If the file ends sooner, makeFile copies what there is and still adds
    // the end record.
    const uint64_t length = 1 + uint64_t{record.fieldSize} + record.dataLength;
    const std::unique_ptr<wpg2::ByteSource> bytes = file.examined.file->bytes();
    return makeFile(head, *bytes, record.offset, length, tail, file.display);
}

// What the module says of size, depth, resolution and compression replaces what the walk read,
// while the index, offset and colour count of the walk stay, since they tell where the bitmap
// stands in the whole file.
FrameInfo moduleFrame(const WpgFileInfo& described, const FrameInfo& walked) {
    FrameInfo frame = walked;
    frame.width = static_cast<uint32_t>(described.width);
    frame.height = static_cast<uint32_t>(described.height);
    frame.depth = described.depth;
    frame.resolution = Resolution{static_cast<uint32_t>(described.xResolution),
                                  static_cast<uint32_t>(described.yResolution), true};
    frame.imageBytes = described.imageBytes;
    frame.compression = described.compression;
    return frame;
}

// --- version 2 ---

wpg2::BitmapScan scanVersion2(const WpgBitmaps& file, const wpg2::BitmapVisitor& visit) {
    const std::unique_ptr<wpg2::ByteSource> bytes = file.examined.file->bytes();
    return wpg2::scanBitmaps(*bytes, visit);
}

// An empty reason is what version2Frame takes for loadable, so a new fault without a text of its
// own here would pass as a bitmap that can be loaded.
std::string version2Problem(const wpg2::BitmapInfo& bitmap) {
    switch (bitmap.fault) {
    case wpg2::BitmapFault::None:
        return "";
    case wpg2::BitmapFault::CutHeader:
        return "its record ends inside its width, height, depth and compression";
    case wpg2::BitmapFault::NoPixels:
        return "a bitmap without pixels (" + withThousands(bitmap.width) + " x " + withThousands(bitmap.height) +
               ")";
    case wpg2::BitmapFault::UnknownDepth:
        return "unsupported depth code " + withThousands(bitmap.depthCode) +
               ": version 2 bitmaps have codes 1, 2, 3, 4 and 8 (1, 2, 4, 8 and 24 bits)";
    case wpg2::BitmapFault::UnknownCompression:
        return "unsupported compression " + withThousands(bitmap.compression) +
               ": version 2 bitmaps are uncompressed (0) or run-length coded (1)";
    case wpg2::BitmapFault::CutPalette:
        return "the colour palette at " + offsetText(bitmap.faultOffset) + " names more entries than it holds";
    }
    return "";
}

FrameInfo version2Frame(const wpg2::BitmapInfo& bitmap) {
    FrameInfo frame;
    frame.index = bitmap.index;
    frame.offset = bitmap.record.offset;
    frame.width = bitmap.width;
    frame.height = bitmap.height;
    frame.depth = bitmap.bitsPerPixel;
    // A bitmap of direct RGB pixels has no use for a palette and counts 0 colours, whatever
    // palette is in force.
    frame.colours = frame.depth == RgbDepth ? 0 : static_cast<int32_t>(bitmap.palette->reach);
    // The resolution counts as given only when both directions are non-zero; one zero is enough to
    // make it unknown.
    frame.resolution = Resolution{bitmap.xResolution, bitmap.yResolution,
                                  bitmap.xResolution != 0 && bitmap.yResolution != 0};
    // A code outside the two known ones is still shown by its number, so that a bitmap that cannot
    // be loaded can be described.
    frame.compression = bitmap.compression == wpg2::CompressionRaw          ? Uncompressed
                        : bitmap.compression == wpg2::CompressionRunLength ? RunLength
                                                                           : "compression " +
                                                                                 withThousands(bitmap.compression);
    frame.imageBytes = wpg::imageBytesInMemory(bitmap.bitsPerPixel, bitmap.width, bitmap.height);
    frame.problem = version2Problem(bitmap);
    frame.loadable = frame.problem.empty();
    // These faults lead to ResultBadBitsPerPixel in refuseFrame. A cut header or a cut palette is
    // left out, as both are faults of framing and lead to ResultBadFormat.
    frame.unsupported = bitmap.fault == wpg2::BitmapFault::UnknownDepth ||
                        bitmap.fault == wpg2::BitmapFault::UnknownCompression ||
                        bitmap.fault == wpg2::BitmapFault::NoPixels;
    return frame;
}


// Asked for only when the scan met no bitmap. A fault of the file's header is told before anything
// about the records.
std::string version2Reason(const wpg2::BitmapScan& scan) {
    switch (scan.header) {
    case wpg2::HeaderFault::Encrypted:
        return "a WPG version 2 file that is encrypted (encryption word " + withThousands(scan.fileHeader.encryption) +
               "): not read";
    case wpg2::HeaderFault::DataOffsetInHeader:
        return "a WPG version 2 file whose records would begin inside its header (data offset " +
               withThousands(scan.fileHeader.dataOffset) + ")";
    default:
        break;
    }
    const std::string records = plural(scan.records, "record", "records");
    switch (scan.stop) {
    case wpg2::WalkStop::EndWpg:
        return "a WPG version 2 drawing without a bitmap (" + records + ")";
    case wpg2::WalkStop::EndOfFile:
        return "a WPG version 2 file without a bitmap (" + records + ", no end record)";
    case wpg2::WalkStop::CutHeader:
        return "a WPG version 2 file that ends at " + offsetText(scan.fileSize) + ", inside the record at " +
               offsetText(scan.stopOffset) + ", before its bitmap";
    case wpg2::WalkStop::CutData:
        return "a WPG version 2 file that ends at " + offsetText(scan.fileSize) + ", inside the " +
               wpg2::recordTypeName(scan.lastRecord.type) + " record at " + offsetText(scan.lastRecord.offset) +
               ", before its bitmap";
    default:
        return "a WPG version 2 file that has a record beyond the 4 GiB a WPG file can address";
    }
}

NoBitmap version2Fault(const wpg2::BitmapScan& scan) {
    // Encryption has to be tested first: it is also a header fault, and the next line would class
    // it as bad framing.
    if (scan.header == wpg2::HeaderFault::Encrypted) return NoBitmap::Refused;
    if (scan.header != wpg2::HeaderFault::None || scan.stop == wpg2::WalkStop::OffsetLimit) return NoBitmap::BadFraming;
    if (scan.stop == wpg2::WalkStop::CutHeader || scan.stop == wpg2::WalkStop::CutData) return NoBitmap::Cut;
    return NoBitmap::Drawing;
}

// Records whole that draw shapes, and no bitmap placed among them.
bool isVersion2Drawing(const wpg2::BitmapScan& scan) {
    // A file that ends cleanly between two records counts as whole even without its end record.
    const bool whole = scan.stop == wpg2::WalkStop::EndWpg || scan.stop == wpg2::WalkStop::EndOfFile;
    return scan.header == wpg2::HeaderFault::None && whole && scan.placements == 0 && scan.shapeRecords > 0;
}

// Failures of a load are told of the bitmap, but not those of the output a
// sink writes to, which name another file.
template <typename Prefix, typename Load>
void namingFailures(const std::string& display, Prefix prefix, Load load) {
    // The prefix is made only after something has failed, because finding it may take a walk of
    // the file. DamagedRows has a handler of its own so that the damage travels on with the
    // renamed failure.
    try {
        load();
    } catch (const DamagedRows& failure) {
        const std::string named = prefix();
        // A failure whose text does not begin with `display` is about another file and goes on
        // unchanged, as it does when the file has one bitmap and needs no prefix. Otherwise
        // "a.wpg: cannot read" becomes "a.wpg: bitmap 2 at offset 96: cannot read". The new reason
        // holds the prefix, so a second wrapping would add it twice.
        if (named.empty() || failure.what() != display + ": " + failure.reason()) throw;
        throw DamagedRows(display, failure.damage(), failure.result(), named);
    } catch (const Failure& failure) {
        const std::string named = prefix();
        if (named.empty() || failure.what() != display + ": " + failure.reason()) throw;
        throw Failure(display, named + failure.reason(), failure.result(), failure.systemError());
    }
}

RowDamage damageOf(const wpg2::BitmapRows& rows) {
    RowDamage damage;
    damage.rowsDecoded = rows.rowsDone();
    damage.height = rows.height();
    switch (rows.fault()) {
    case wpg2::RowsFault::None:
        break;
    case wpg2::RowsFault::Truncated:
        damage.kind = RowDamage::Kind::Truncated;
        break;
    case wpg2::RowsFault::RepeatInsideRow:
        damage.kind = RowDamage::Kind::BadCode;
        damage.detail = "a row repeat inside the row, at " + offsetText(rows.faultOffset());
        break;
    case wpg2::RowsFault::BadSampleSize:
        damage.kind = RowDamage::Kind::BadCode;
        damage.detail = "a sample size other than 1 to 8 bytes, at " + offsetText(rows.faultOffset());
        break;
    }
    return damage;
}

void loadVersion2(const WpgBitmaps& file, const Frame& frame, IndexedRowSink& sink, RowDamage* damage) {
    // The source is declared before the window and the rows that read through it, so it is
    // destroyed after them.
    const std::unique_ptr<wpg2::ByteSource> bytes = file.examined.file->bytes();
    wpg2::Window window(*bytes);
    wpg2::BitmapRows rows(window, frame.bitmap);
    sink.begin(frame.image);
    uint32_t y = 0;
    for (const uint8_t* row = rows.next(); row != nullptr; row = rows.next()) sink.packedRow(row, y++);
    // Asked before the damage is judged and before the sink is finished: rows read from a file
    // that was being rewritten may look damaged or look whole, and neither result can be kept.
    if (file.examined.file->changed()) throw changedWhileRead(file.display);
    const RowDamage found = damageOf(rows);
    if (found.kind != RowDamage::Kind::None) {
        // loadFrame names the bitmap.
        if (damage == nullptr) throw DamagedRows(file.display, found, ResultBadFormat);
        // A caller that passed `damage` gets an image of full height: if 70 of 100 rows were
        // decoded, rows 70 to 99 are sent as zero bytes. The sink is then finished as for a whole
        // image, and the damage is reported beside it.
        const std::vector<uint8_t> blank(rows.rowBytes(), 0);
        for (; y < found.height; ++y) sink.packedRow(blank.data(), y);
        *damage = found;
    }
    sink.finish();
}

// Why a bitmap cannot be loaded, refused with its name: a depth or a kind
// the readers do not read is ResultBadBitsPerPixel, a fault of the file's
// framing ResultBadFormat.
[[noreturn]] void refuseFrame(const WpgBitmaps& file, const FrameInfo& frame) {
    throw Failure(file.display, framePrefix(file, frame) + frame.problem,
                  frame.unsupported ? ResultBadBitsPerPixel : ResultBadFormat);
}

Frame version2FrameOf(const WpgBitmaps& file, const wpg2::BitmapInfo& bitmap) {
    Frame frame;
    frame.info = version2Frame(bitmap);
    if (!frame.info.loadable) refuseFrame(file, frame.info);
    frame.bitmap = bitmap;
    // The frame outlives the scan, so it does not keep the pointer to the scan's palette. The
    // colours are copied into image.palette from `bitmap`, whose pointer still holds during the
    // visit.
    frame.bitmap.palette = nullptr;
    frame.image.width = bitmap.width;
    frame.image.height = bitmap.height;
    frame.image.depth = bitmap.bitsPerPixel;
    frame.image.palette = version2Palette(bitmap);
    frame.image.hasColourMap = bitmap.palette->reach > 0;
    frame.image.resolution = frame.info.resolution;
    return frame;
}

// The module's refusal of a description, read from it as describeWpg and
// requireLoadable give it; `prefix` names the bitmap in a load's refusal,
// and `undescribedPrefix` in a description's.
template <typename Prefix, typename UndescribedPrefix>
void refuseUnlessLoadable(const std::string& display, const WpgFileInfo& module, UndescribedPrefix undescribedPrefix,
                          Prefix prefix) {
    // The description's failure goes first, since the fields about loading mean little without
    // one. Both prefixes are callables, so a file that loads never pays for making them.
    if (module.infoResult != ResultOk) throw Failure(display, undescribedPrefix() + module.refusal, module.infoResult);
    if (!module.loadable) throw Failure(display, prefix() + module.loadRefusal, module.loadRefusalResult);
}

// The module's own bitmap, refused as describeWpg and requireLoadable
// refuse it, before the file is walked.
Frame firstVersion1Frame(const WpgBitmaps& file) {
    Frame frame;
    frame.module = file.examined;
    // The empty FrameInfo leaves the offset unset, as the file has not been walked; framePrefix
    // looks it up if a refusal has to name the bitmap.
    frame.info = moduleFrame(file.examined, FrameInfo{});
    refuseUnlessLoadable(file.display, file.examined, [] { return std::string(); },
                         [&] { return framePrefix(file, frame); });
    return frame;
}

Frame version1FrameOf(const WpgBitmaps& file, const Version1Bitmap& bitmap) {
    Frame frame;
    frame.info = bitmap.frame;
    if (!frame.info.loadable) refuseFrame(file, frame.info);
    // The frame owns the made file, which goes when its owner does. The module opens it by name,
    // here and again in loadFrame, so it must live as long as the frame is used.
    frame.made = makeVersion1File(file, bitmap);
    const auto prefix = [&] { return framePrefix(file, bitmap.frame); };
    // The made file is opened by its own name, but `display` stays that of the user's file, so a
    // failure never shows the temporary name.
    namingFailures(file.display, prefix, [&] { frame.module = examineWpg(frame.made->name(), file.display); });
    // The made file holds a single bitmap and the module knows nothing of the others, so both
    // kinds of refusal need the bitmap's place in the original file.
    refuseUnlessLoadable(file.display, frame.module, prefix, prefix);
    frame.info = moduleFrame(frame.module, frame.info);
    return frame;
}

Version1Bitmap version1BitmapAt(size_t index, const WpgRecord& record, const RecordWalk& walk) {
    Version1Bitmap bitmap;
    bitmap.found = true;
    bitmap.record = record;
    bitmap.frame = version1Frame(index, record, walk);
    bitmap.colours = walk.colorCountInForce;
    // Copied together with the count, because the walk goes on and a later colour map would change
    // the table before the file is made from it.
    std::memcpy(bitmap.table, walk.colorTableInForce, sizeof bitmap.table);
    return bitmap;
}

// Calls `visit` with each bitmap record of a version 1 file and its index.
template <typename Visit>
void forEachVersion1Bitmap(const WpgBitmaps& file, Visit visit) {
    size_t index = 0;
    walkVersion1(file, [&](const RecordWalk& walk, const WpgRecord& record) {
        // The index also counts bitmaps that cannot be loaded, so one faulty bitmap does not
        // renumber those after it.
        if (wpg::isBitmapRecord(record.type)) visit(index++, record, walk);
    });
}

}  // namespace

std::vector<Rgb> version2Palette(const wpg2::BitmapInfo& bitmap) {
    if (bitmap.bitsPerPixel == RgbDepth) return {};
    // Needs the palette pointer that is set during a scan; the bitmap kept in a Frame has lost it.
    // With no entry defined the indices are shown as shades of grey.
    if (bitmap.palette->reach == 0) return greyRamp(bitmap.bitsPerPixel);
    // Entries beyond what an index can name are dropped: a palette that reaches 256 gives a 4-bit
    // bitmap 16 colours.
    const uint32_t entries = std::min(bitmap.palette->reach, 1u << bitmap.bitsPerPixel);
    std::vector<Rgb> palette;
    for (uint32_t i = 0; i < entries; ++i) {
        const uint8_t* rgb = bitmap.palette->rgb[i];
        palette.push_back(Rgb{rgb[0], rgb[1], rgb[2]});
    }
    return palette;
}

WpgBitmaps examineBitmaps(const std::string& path, const std::string& display) {
    WpgBitmaps file;
    file.path = path;
    file.display = display;
    file.examined = examineWpg(path, display);
    // The version from the header alone; a file the filter refuses is
    // walked already, for the reason.
    uint8_t header[wpg::FileHeaderSize];
    const size_t got = file.examined.file->bytes()->readAt(0, header, sizeof header);
    // Too short a file, or one without the identifier, comes back with its version unset; the
    // module's examination holds the reason for refusing it.
    if (got != sizeof header || !wpg::beginsWithFileIdentifier(header, got)) return file;
    const uint8_t major = header[wpg::MajorVersionOffset];
    const bool refused = file.examined.infoResult != ResultOk;
    if (major == wpg2::MajorVersion) {
        file.version = 2;
        // An empty visitor makes this scan a count. Its findings are kept in `file`, so that later
        // refusals need not scan again.
        const wpg2::BitmapScan scan = scanVersion2(file, {});
        file.version2Count = scan.bitmaps;
        file.drawing = refused && isVersion2Drawing(scan);
        if (scan.bitmaps == 0) {
            file.version2Reason = version2Reason(scan);
            file.version2Fault = version2Fault(scan);
        }
    } else if (major == wpg::MajorVersion) {
        file.version = 1;
        // Only a refused file is walked here. For one the module accepts, the walk waits until
        // something asks for the records.
        const RecordWalk* walk = refused ? &file.examined.records() : nullptr;
        const bool whole = walk != nullptr && (walk->stop == WalkStop::EndRecord || walk->stop == WalkStop::EndOfFile);
        file.drawing = whole && !walk->hasBitmap && walk->drawingRecords > 0;
    }
    return file;
}

std::string noBitmapReason(const WpgBitmaps& file) {
    if (file.count() > 0) return "";
    if (file.version == 2) return file.version2Reason;
    const WpgFileInfo& examined = file.examined;
    return examined.infoResult != ResultOk ? examined.refusal : wpgRefusalReason(examined.records());
}

// A file with one bitmap needs no name for it, so its messages stay short.
std::string framePrefix(const WpgBitmaps& file, const FrameInfo& frame) {
    if (file.count() < 2) return "";
    return "bitmap " + withThousands(frame.index) + " at " + offsetText(frame.offset) + ": ";
}

std::string framePrefix(const WpgBitmaps& file, const Frame& frame) {
    FrameInfo info = frame.info;
    const WpgRecord* first = file.examined.records().firstBitmap();
    // The first version 1 bitmap may have been described without a walk, so its offset is taken
    // from the records.
    if (file.version == 1 && info.index == 0 && first != nullptr) info.offset = first->offset;
    return framePrefix(file, info);
}

void forEachFrame(const WpgBitmaps& file, const FrameVisitor& visit) {
    if (file.version == 2) {
        scanVersion2(file, [&](const wpg2::BitmapInfo& bitmap) {
            // The callable refers to the bitmap of this moment of the scan, so the visitor has to
            // call it before it returns and must not keep it.
            visit(version2Frame(bitmap), [&] { return version2FrameOf(file, bitmap); });
            return true;
        });
        return;
    }
    if (file.version != 1) return;
    forEachVersion1Bitmap(file, [&](size_t index, const WpgRecord& record, const RecordWalk& walk) {
        FrameInfo frame = version1Frame(index, record, walk);
        if (index == 0) {
            // The module's numbers are used only if it could describe the file; otherwise the
            // frame shows what the walk read, with the walk's own problem.
            if (file.examined.infoResult == ResultOk) frame = moduleFrame(file.examined, frame);
            return visit(frame, [&] { return firstVersion1Frame(file); });
        }
        // The colour map is copied and the single-bitmap file made only if the visitor asks, so
        // listing a file makes no files.
        visit(frame, [&] { return version1FrameOf(file, version1BitmapAt(index, record, walk)); });
    });
}

Frame describeFrame(const WpgBitmaps& file, size_t index) {
    // A version 1 file's first bitmap is the module's to refuse.
    if (file.version == 1 && index == 0) return firstVersion1Frame(file);
    const size_t count = file.count();
    if (count == 0) throw Failure(file.display, noBitmapReason(file), ResultBadFormat);
    if (index >= count) {
        // No filter result is given, because the number asked for is at fault and not the file:
        // one with 3 bitmaps takes 0 to 2.
        throw Failure(file.display, "holds " + plural(count, "bitmap", "bitmaps") + ": there is no bitmap " +
                                        withThousands(index) + " (bitmaps are counted from 0)");
    }
    if (file.version == 2) {
        Frame frame;
        scanVersion2(file, [&](const wpg2::BitmapInfo& bitmap) {
            // Returning true goes on to the next bitmap, and false ends the scan once the wanted
            // one has been copied into `frame`.
            if (bitmap.index != index) return true;
            frame = version2FrameOf(file, bitmap);
            return false;
        });
        return frame;
    }
    Version1Bitmap found;
    // This walk has no early stop, so it runs to the end of the file. The match is kept as a copy,
    // and its file is made only afterwards.
    forEachVersion1Bitmap(file, [&](size_t at, const WpgRecord& record, const RecordWalk& walk) {
        if (at == index) found = version1BitmapAt(index, record, walk);
    });
    return version1FrameOf(file, found);
}

void forEachFrameInPasses(const WpgBitmaps& file, int passes, const FramePassVisitor& visit) {
    if (file.count() == 0) describeFrame(file, 0);  // throws the file's refusal
    // Every pass reads the file anew and holds no frames between passes. Pass 0 has seen all the
    // bitmaps before pass 1 begins, so a caller can check or measure first and write later.
    for (int pass = 0; pass < passes; ++pass) {
        forEachFrame(file, [&](const FrameInfo& info, const std::function<Frame()>& describe) {
            visit(pass, info, describe);
        });
    }
}

// A caller passing `damage` should hand it in with kind None: the version 2 path writes to it only
// when it finds damage, and an older value would be reported as this bitmap's.
FrameLoad loadFrame(const WpgBitmaps& file, const Frame& frame, IndexedRowSink& sink, RowDamage* damage) {
    namingFailures(file.display, [&] { return framePrefix(file, frame); }, [&] {
        if (file.version == 2) return loadVersion2(file, frame, sink, damage);
        // For a later bitmap of a version 1 file this name is the made file's, while messages
        // still use the user's name for the file.
        loadWpg(frame.module.file->name(), file.display, frame.module, sink, damage);
        // A bitmap read from a file made of it: the file it came from must be as it was.
        if (frame.made != nullptr && file.examined.file->changed()) throw changedWhileRead(file.display);
    });
    FrameLoad load;
    // A null `damage` means that damaged rows have already been thrown as a failure, so reaching
    // this line without a pointer means a whole image.
    if (damage == nullptr || damage->kind == RowDamage::Kind::None) return load;
    // A file of several bitmaps is walked for the bitmap's name only when
    // its rows are damaged.
    load.damage = *damage;
    load.bitmap = framePrefix(file, frame);
    load.reason = damageReason(*damage);
    load.rowsKept = withThousands(damage->rowsDecoded) + " of " + withThousands(damage->height);
    return load;
}

}  // namespace wpgtool
