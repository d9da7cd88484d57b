// SPDX-License-Identifier: MIT
#include "info_command.h"

#include <algorithm>
#include <cstdio>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "console.h"
#include "drawing_convert.h"
#include "drawing_file.h"
#include "frames.h"
#include "input_kind.h"
#include "json_stream.h"
#include "record_walk.h"
#include "records.h"
#include "wpg2_format.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

// Whether the file is loadable is tested first, so that a count is printed only for a file that
// can be loaded.
std::string coloursText(const WpgFileInfo& info) {
    if (!info.loadable) return "colours unknown";
    if (info.colorCount == 0) return "no colour map";
    return withThousands(info.colorCount) + (info.colorCount == 1 ? " colour" : " colours");
}

// Used for version 1 files, whose facts come from queryWpg. frameText gives the same order of
// facts for a FrameInfo, so change the two together.
std::string textLine(const std::string& file, const WpgFileInfo& info) {
    std::string line = file + ": " + withThousands(info.width) + " x " + withThousands(info.height) +
                       " pixels, " + withThousands(info.depth) + (info.depth == 1 ? " bit" : " bits") + ", " +
                       coloursText(info) + ", " + withThousands(info.xResolution) + " x " +
                       withThousands(info.yResolution) + " dpi, " + withThousands(info.imageBytes) +
                       " image bytes, " + info.compression;
    if (!info.loadable) line += " (" + unsupportedDepthReason(info.depth) + ")";
    return line;
}

Json infoObject(const std::string& path, const WpgFileInfo& info) {
    Json object;
    setFileName(object, path);
    object["width"] = info.width;
    object["height"] = info.height;
    object["depth"] = info.depth;
    // Null stands for unknown, while 0 says that the file has no colour map.
    object["colours"] = info.loadable ? Json(info.colorCount) : Json(nullptr);
    object["xResolution"] = info.xResolution;
    object["yResolution"] = info.yResolution;
    object["imageBytes"] = info.imageBytes;
    object["compression"] = info.compression;
    object["loadable"] = info.loadable;
    return object;
}

// RGB is tested first because such a bitmap is described by its depth and not by a number of
// palette colours.
std::string frameColoursText(const FrameInfo& frame) {
    if (frame.depth == RgbDepth) return "RGB";
    if (!frame.loadable) return "colours unknown";
    if (frame.colours == 0) return "no colour map";
    return withThousands(frame.colours) + (frame.colours == 1 ? " colour" : " colours");
}

std::string resolutionText(const Resolution& resolution) {
    if (!resolution.known) return "resolution unknown";
    return withThousands(resolution.x) + " x " + withThousands(resolution.y) + " dpi";
}

// What a line tells of one bitmap, after the file's name or its own.
std::string frameText(const FrameInfo& frame) {
    std::string text = withThousands(frame.width) + " x " + withThousands(frame.height) + " pixels, " +
                       withThousands(frame.depth) + (frame.depth == 1 ? " bit" : " bits") + ", " +
                       frameColoursText(frame) + ", " + resolutionText(frame.resolution) + ", " +
                       withThousands(frame.imageBytes) + " image bytes, " + frame.compression;
    if (!frame.loadable) text += " (" + frame.problem + ")";
    return text;
}

// The index is printed as the walk counts it, from 0.
std::string frameLine(const FrameInfo& frame) {
    return "  bitmap " + withThousands(frame.index) + " at offset " + withThousands(frame.offset) + ": " +
           frameText(frame);
}

// An unknown value is written as null rather than left out, so each object has the same keys,
// apart from `problem`, which only a bitmap that cannot be loaded has.
Json frameObject(const FrameInfo& frame) {
    Json object;
    object["index"] = frame.index;
    object["offset"] = frame.offset;
    object["width"] = frame.width;
    object["height"] = frame.height;
    object["depth"] = frame.depth;
    object["colours"] = frame.loadable && frame.depth != RgbDepth ? Json(frame.colours) : Json(nullptr);
    object["xResolution"] = frame.resolution.known ? Json(frame.resolution.x) : Json(nullptr);
    object["yResolution"] = frame.resolution.known ? Json(frame.resolution.y) : Json(nullptr);
    object["imageBytes"] = frame.imageBytes;
    object["compression"] = frame.compression;
    object["loadable"] = frame.loadable;
    if (!frame.loadable) object["problem"] = frame.problem;
    return object;
}

// A file's first bitmap as today's fields tell it: a version 1 file's as the
// module describes it, a version 2 file's from its own reader.
Json firstObject(const std::string& path, const WpgBitmaps& file, const FrameInfo& first) {
    // Version 1 fields come from queryWpg, which may throw. JsonPrinter therefore calls this
    // before it opens an object.
    if (file.version == 1) return infoObject(path, queryWpg(file.examined, file.display));
    Json object = frameObject(first);
    // These three keys belong to the entries of the `bitmaps` array; the file's own fields do
    // without them.
    object.erase("index");
    object.erase("offset");
    object.erase("problem");
    // The name goes in first and the bitmap's fields are then merged after it.
    Json named;
    setFileName(named, path);
    named.update(object);
    return named;
}

// What tells of a file's bitmaps, as text or as JSON: the first bitmap as
// the file's own line or fields, then each bitmap, then the end.
class FramePrinter {
public:
    virtual ~FramePrinter() = default;
    // Called once, for the bitmap of index 0, before any call of bitmap().
    virtual void first(const FrameInfo& frame) = 0;
    // Called for each bitmap, including the one that first() has just been given.
    virtual void bitmap(const FrameInfo& frame) = 0;
    virtual void end() {}
};

// The one walk of a file's bitmaps, which either printer follows.
void describeFrames(const WpgBitmaps& file, FramePrinter& printer) {
    // Refusing an empty file here means nothing has been printed yet, and that end() is never
    // reached without first(), whose open array and object it closes.
    if (file.count() == 0) throw Failure(file.display, noBitmapReason(file));
    // The second argument would deliver the Frame itself. A description needs only the FrameInfo,
    // so it is left unused.
    forEachFrame(file, [&](const FrameInfo& frame, const std::function<Frame()>&) {
        if (frame.index == 0) printer.first(frame);
        printer.bitmap(frame);
    });
    printer.end();
}

// The file's line (its first bitmap), then one a bitmap when it holds more.
class TextPrinter : public FramePrinter {
public:
    // Keeps references only: the file and the output must outlive the printer.
    TextPrinter(const WpgBitmaps& file, StandardOutput& out) : file_(file), out_(out) {}
    void first(const FrameInfo& frame) override {
        out_.write((file_.version == 1 ? textLine(file_.display, queryWpg(file_.examined, file_.display))
                                       : file_.display + ": " + frameText(frame)) +
                   "\n");
    }
    void bitmap(const FrameInfo& frame) override {
        // A single bitmap is already told in full by the file's own line.
        if (file_.count() > 1) out_.write(frameLine(frame) + "\n");
    }

private:
    const WpgBitmaps& file_;
    StandardOutput& out_;
};

// Today's fields of the first bitmap, and a `bitmaps` array of them all.
class JsonPrinter : public FramePrinter {
public:
    // Keeps references, the path included, so pass a string that lives as long as the printer and
    // not a temporary.
    JsonPrinter(const std::string& path, const WpgBitmaps& file, JsonStream& json)
        : path_(path), file_(file), json_(json) {}
    void first(const FrameInfo& frame) override {
        const Json first = firstObject(path_, file_, frame);  // may refuse the file: before it is opened
        json_.openObject();
        json_.fields(first);
        json_.openArray("bitmaps");
    }
    void bitmap(const FrameInfo& frame) override { json_.element(frameObject(frame)); }
    // Closes in reverse order of opening: the `bitmaps` array, then the file's object.
    void end() override {
        json_.close();
        json_.close();
    }

private:
    const std::string& path_;
    const WpgBitmaps& file_;
    JsonStream& json_;
};

Json errorObject(const std::string& path, const std::string& message) {
    Json object;
    setFileName(object, path);
    object["error"] = message;
    return object;
}

// Splits the byte into its two halves: 0x1B gives 1 and 11, so the text is 0x1B, with two digits
// even below 16.
std::string hexByte(uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[value >> 4] + digits[value & 15];
}

// Starts with its own colon, so that recordLine can append it as it is; a record with neither a
// bitmap header nor a colour map adds nothing.
std::string recordDetails(const WpgRecord& record) {
    if (record.hasBitmapHeader) {
        return ": " + withThousands(record.width) + " x " + withThousands(record.height) + " pixels, " +
               withThousands(record.depth) + (record.depth == 1 ? " bit, " : " bits, ") +
               withThousands(record.xResolution) + " x " + withThousands(record.yResolution) + " dpi";
    }
    if (record.hasColourMap) {
        return ": first " + withThousands(record.firstIndex) + ", count " + withThousands(record.count);
    }
    return "";
}

std::string recordLine(const WpgRecord& record) {
    return "  offset " + withThousands(record.offset) + ": " + hexByte(record.type) + " " +
           recordTypeName(record.type) + ", " + lengthFormName(record.fieldSize) + " length " +
           withThousands(record.dataLength) + recordDetails(record);
}

// The listing's last line: how the walk ended.
std::string closingLine(const RecordWalk& walk) {
    const std::string records = withThousands(walk.recordCount) + (walk.recordCount == 1 ? " record" : " records");
    if (walk.stop == WalkStop::EndRecord) {
        std::string line = "  " + records + ", ending with the end record";
        // Bytes after the end record are mentioned but do not make the file unsound.
        if (walk.bytesAfterEnd > 0) line += "; " + withThousands(walk.bytesAfterEnd) + " bytes after it";
        return line;
    }
    if (walk.stop == WalkStop::EndOfFile) return "  " + records + "; the file ends at offset " +
                                                 withThousands(walk.fileSize) + " without an end record";
    return "  stopped after " + records + ": the file " + whereItEnds(walk);
}

// Only an end record counts. A file that stops without one is listed, yet gives `complete` false
// and status 1, even if each record in it is whole.
bool walkIsSound(const RecordWalk& walk) { return walk.stop == WalkStop::EndRecord; }

// Thrown from inside a listing once standard output has failed, so that the
// walk stops at the first record it could not write rather than reading the
// rest of a file of millions for nobody.
struct OutputClosed {};

// Called after each record is written. The exception passes out through the record walk to
// runRecords, and since OutputClosed does not derive from std::exception, it is not taken there
// for a fault of the file.
void stopIfClosed(const StandardOutput& out) {
    if (out.failed()) throw OutputClosed{};
}

std::string versionText(const RecordWalk& walk) {
    return std::to_string(walk.majorVersion) + "." + std::to_string(walk.minorVersion);
}

// Every record as the walk meets it, one line each; true when the file's
// framing is whole.
bool listRecordsText(const std::string& file, const std::string& path, StandardOutput& out) {
    // The version and size come from the walk, so the heading waits for the first record, or for
    // the end of the walk when there was no record. The flag keeps it to one.
    bool headed = false;
    auto heading = [&](const RecordWalk& walk) {
        if (headed) return;
        headed = true;
        out.write(file + ": WPG " + versionText(walk) + ", " + withThousands(walk.fileSize) + " bytes\n");
    };
    const RecordWalk walk = walkRecordsOf(path, file, [&](const RecordWalk& soFar, const WpgRecord& record) {
        heading(soFar);
        out.write(recordLine(record) + "\n");
        stopIfClosed(out);
    });
    const std::string refusal = refusalReason(walk);
    // Such a file gets neither a heading nor a closing line, only the reason on standard error.
    if (walk.stop == WalkStop::NotWpg || walk.stop == WalkStop::OtherVersion) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), refusal.c_str());
        return false;
    }
    // Needed for a file whose walk met no record; otherwise the heading is already out and this
    // does nothing.
    heading(walk);
    out.write(closingLine(walk) + "\n");
    if (walk.bitmapCount > 1) {
        out.write("  " + withThousands(walk.bitmapCount) + " bitmaps; convert takes the first, --frame N bitmap N\n");
    }
    // A file refused for another reason is still listed as far as the walk came, and the reason
    // follows on standard error.
    if (!refusal.empty()) std::fprintf(stderr, "%s: %s\n", file.c_str(), refusal.c_str());
    return walkIsSound(walk);
}

// The JSON form of recordLine. Both kinds of detail are tested on their own, and the type is a
// plain number where the text shows hexadecimal.
Json recordObject(const WpgRecord& record) {
    Json object;
    object["offset"] = record.offset;
    object["type"] = record.type;
    object["name"] = recordTypeName(record.type);
    object["lengthForm"] = lengthFormName(record.fieldSize);
    object["length"] = record.dataLength;
    if (record.hasBitmapHeader) {
        object["width"] = record.width;
        object["height"] = record.height;
        object["depth"] = record.depth;
    }
    if (record.hasColourMap) {
        object["firstIndex"] = record.firstIndex;
        object["count"] = record.count;
    }
    return object;
}

Json listingHeading(const std::string& path, const RecordWalk& walk) {
    Json heading;
    setFileName(heading, path);
    heading["size"] = walk.fileSize;
    // Known once the identifier has matched: a record is met, or the walk stopped past it.
    if (walk.recordCount > 0 || walk.stop != WalkStop::NotWpg) heading["version"] = versionText(walk);
    return heading;
}

// The fields known only after the walk, added to the same object once its `records` array is
// closed. `complete` is present each time, the others only when they have something to say.
Json listingEnd(const std::string& display, const RecordWalk& walk) {
    const std::string refusal = refusalReason(walk);
    Json end;
    end["complete"] = walkIsSound(walk);
    // For a file that is no WPG file or has another version, a place where it stopped would mean
    // little, so only `error` speaks for it.
    if (!walkIsSound(walk) && walk.stop != WalkStop::NotWpg && walk.stop != WalkStop::OtherVersion) {
        end["stopped"] = walk.stop == WalkStop::EndOfFile ? "ends without an end record" : whereItEnds(walk);
    }
    if (!refusal.empty()) end["error"] = display + ": " + refusal;
    return end;
}

// One object a file, its records written as the walk meets them.
bool listRecordsJson(const std::string& path, const std::string& display, const std::string& readPath,
                     JsonStream& json, const StandardOutput& out) {
    // Opens two levels, the file's object and its `records` array, which the two close() calls at
    // the end match. The flag ensures they are opened once.
    bool headed = false;
    auto heading = [&](const RecordWalk& walk) {
        if (headed) return;
        headed = true;
        json.openObject();
        json.fields(listingHeading(path, walk));
        json.openArray("records");
    };
    const RecordWalk walk = walkRecordsOf(readPath, display, [&](const RecordWalk& soFar, const WpgRecord& record) {
        heading(soFar);
        json.element(recordObject(record));
        stopIfClosed(out);
    });
    // Unlike the text listing, this gives even a refused file its object, with an empty `records`
    // array and the reason in `error`, so the closes below have something to close.
    heading(walk);
    // Ends the array, so that the fields that follow land in the file's object.
    json.close();
    json.fields(listingEnd(display, walk));
    json.close();
    return walkIsSound(walk);
}

// Inches to two places, without trailing zeros.
std::string inches(double points) {
    char text[32];
    // Two decimals are always printed, so the stripping below stops at the point at the latest and
    // never eats the zeros of a whole number: 8.50 becomes 8.5, and 10.00 becomes 10. and then 10.
    std::snprintf(text, sizeof text, "%.2f", points / wpgdraw::PointsPerInch);
    std::string value = text;
    while (value.back() == '0') value.pop_back();
    if (value.back() == '.') value.pop_back();
    return value;
}

std::string drawingLine(const std::string& file, const wpgdraw::Drawing& drawing) {
    const wpgdraw::DrawingSummary summary = wpgdraw::summaryOf(drawing);
    std::string line = file + ": drawing, WPG " + std::to_string(summary.version) + ", " +
                       inches(drawing.width) + " x " + inches(drawing.height) + " inches, " +
                       withThousands(summary.records) + (summary.records == 1 ? " record (" : " records (");
    // Puts a comma before each kind but the first.
    bool first = true;
    for (const auto& [kind, count] : summary.recordsByKind) {
        line += (first ? "" : ", ") + withThousands(count) + " " + kind;
        first = false;
    }
    line += ")";
    if (!summary.texts.empty()) {
        line += "; text:";
        for (const std::string& text : summary.texts) line += " \"" + text + "\"";
    }
    // The same summary that convertDrawing puts in its note, so both tell alike what a picture
    // will lack.
    const std::string leftOut = wpgdraw::leftOutSummary(drawing);
    if (!leftOut.empty()) line += "; not drawn: " + leftOut;
    return line;
}

// Gives width and height as numbers in inches from the summary, where drawingLine rounds them to
// two places.
Json drawingObject(const std::string& path, const wpgdraw::Drawing& drawing) {
    const wpgdraw::DrawingSummary summary = wpgdraw::summaryOf(drawing);
    Json object;
    setFileName(object, path);
    object["drawing"] = true;
    object["version"] = summary.version;
    object["widthInches"] = summary.widthInches;
    object["heightInches"] = summary.heightInches;
    // Starts as an empty object, because a default Json is null: a drawing without counted records
    // then gives {} and not null. notDrawn below does the same.
    Json records = Json::object();
    for (const auto& [kind, count] : summary.recordsByKind) records[kind] = count;
    object["records"] = records;
    object["text"] = summary.texts;
    Json notDrawn = Json::object();
    for (const auto& [kind, count] : summary.notDrawn) notDrawn[kind] = count;
    object["notDrawn"] = notDrawn;
    return object;
}

// A lone dash names standard input; other paths go through visiblePath for messages.
std::string displayOf(const std::string& path) { return path == "-" ? "standard input" : visiblePath(path); }

// --- the records of a version 2 file ---

// What a listing shows of a record's data: a bitmap's size, depth and
// compression, a palette's first index and count.
Json version2Details(wpg2::RecordReader& reader, const wpg2::Record& record) {
    // An object from the start, since the callers search it for keys and merge it even when
    // nothing was read.
    Json details = Json::object();
    wpg2::BoundedReader data = reader.data(record);
    if (record.type == wpg2::RecordBitmapData) {
        uint16_t width = 0, height = 0;
        uint8_t depthCode = 0, compression = 0;
        // The reads run from left to right and stop at the first that fails, so they must stay in
        // the order of the fields in the record. Data too short for all four adds none of them,
        // rather than zeros that look real.
        if (data.u16(width) && data.u16(height) && data.u8(depthCode) && data.u8(compression)) {
            details["width"] = width;
            details["height"] = height;
            details["depthCode"] = depthCode;
            details["compression"] = compression;
        }
    } else if (record.type == wpg2::RecordColorPalette) {
        uint16_t first = 0, count = 0;
        if (data.u16(first) && data.u16(count)) {
            details["firstIndex"] = first;
            details["count"] = count;
        }
    }
    return details;
}

// Tells the kind of record from the keys that version2Details set: only a bitmap has `depthCode`,
// only a palette `firstIndex`. Renaming a key there must be matched here.
std::string version2DetailText(const Json& details) {
    if (details.contains("depthCode")) {
        // A result of 0 means that the code has no known number of bits; the text then shows the
        // bare code without the bracket.
        const int bits = wpg2::bitsOfDepthCode(details["depthCode"].get<uint8_t>());
        return ": " + withThousands(details["width"].get<uint32_t>()) + " x " +
               withThousands(details["height"].get<uint32_t>()) + " pixels, depth code " +
               withThousands(details["depthCode"].get<uint32_t>()) +
               (bits != 0 ? " (" + withThousands(bits) + (bits == 1 ? " bit)" : " bits)") : std::string()) +
               ", compression " + withThousands(details["compression"].get<uint32_t>());
    }
    if (details.contains("firstIndex")) {
        return ": first " + withThousands(details["firstIndex"].get<uint32_t>()) + ", count " +
               withThousands(details["count"].get<uint32_t>());
    }
    return "";
}

std::string version2RecordLine(const wpg2::Record& record, const Json& details) {
    return "  offset " + withThousands(record.offset) + ": class " + withThousands(record.recordClass) + ", " +
           hexByte(record.type) + " " + wpg2::recordTypeName(record.type) + ", extension " +
           withThousands(record.extension) + ", length " + withThousands(record.length) + version2DetailText(details);
}

Json version2RecordObject(const wpg2::Record& record, const Json& details) {
    Json object;
    object["offset"] = record.offset;
    object["class"] = record.recordClass;
    object["type"] = record.type;
    object["name"] = wpg2::recordTypeName(record.type);
    object["extension"] = record.extension;
    object["length"] = record.length;
    // Merges the details in beside the record's own fields; an empty object adds nothing.
    object.update(details);
    return object;
}

// How a version 2 walk ended, for the listing's last line; empty for an
// End_WPG record.
std::string version2Ending(const wpg2::RecordReader& reader, const wpg2::Record& last) {
    // Meaningful only once next() has returned false. The empty string for a proper end is also
    // what listVersion2 takes as its sign of a whole file.
    switch (reader.stop()) {
    case wpg2::WalkStop::EndWpg: return "";
    case wpg2::WalkStop::EndOfFile:
        return "the file ends at offset " + withThousands(reader.fileSize()) + " without an end record";
    case wpg2::WalkStop::CutHeader:
        return "the file ends at offset " + withThousands(reader.fileSize()) + ", inside the record at offset " +
               withThousands(reader.stopOffset());
    case wpg2::WalkStop::CutData:
        // Names `last`, the last record that the walk returned, to say which record was cut.
        return "the file ends at offset " + withThousands(reader.fileSize()) + ", inside the " +
               wpg2::recordTypeName(last.type) + " record at offset " + withThousands(last.offset);
    default:
        return "the file has a record beyond the 4 GiB a WPG file can address, at offset " +
               withThousands(reader.stopOffset());
    }
}

// Every record of a version 2 file, as listRecordsText and listRecordsJson
// list those of version 1; true when its framing is whole.
bool listVersion2(const std::string& path, const std::string& display, wpg2::ByteSource& source,
                  const wpg2::FileHeader& header, StandardOutput& out, JsonStream* json) {
    const std::string version = std::to_string(header.majorVersion) + "." + std::to_string(header.minorVersion);
    // The choice between the two forms rests on `json` alone: null writes text to `out`, otherwise
    // `out` only tells whether the output has failed.
    if (json != nullptr) {
        Json heading;
        setFileName(heading, path);
        heading["size"] = source.size();
        heading["version"] = version;
        json->openObject();
        json->fields(heading);
        json->openArray("records");
    } else {
        out.write(display + ": WPG " + version + ", " + withThousands(source.size()) + " bytes\n");
    }
    wpg2::RecordReader reader(source, header);
    size_t records = 0;
    wpg2::Record last;
    // The copy into `last` and the count run after the body, so when next() finds no more, `last`
    // still holds the last record listed. It keeps its default value when there was none.
    for (wpg2::Record record; reader.next(record); last = record, ++records) {
        const Json details = version2Details(reader, record);
        if (json != nullptr) {
            json->element(version2RecordObject(record, details));
        } else {
            out.write(version2RecordLine(record, details) + "\n");
        }
        stopIfClosed(out);
    }
    // Asked after the loop, when the reader's stop is final.
    const std::string ending = version2Ending(reader, last);
    const std::string counted = withThousands(records) + (records == 1 ? " record" : " records");
    if (json != nullptr) {
        // Closes `records`, so that `complete` and `stopped` become fields of the file's object,
        // which the second close ends.
        json->close();
        Json end;
        end["complete"] = ending.empty();
        if (!ending.empty()) end["stopped"] = ending;
        json->fields(end);
        json->close();
    } else if (ending.empty()) {
        out.write("  " + counted + ", ending with the end WPG record\n");
    } else {
        out.write("  stopped after " + counted + ": " + ending + "\n");
    }
    return ending.empty();
}

// A version 2 file is listed by its own reader; nothing for another file.
std::optional<bool> listIfVersion2(const std::string& path, const std::string& display, const std::string& readPath,
                                   StandardOutput& out, JsonStream* json) {
    // Declared before the source that reads through it, so it is closed only after the source is
    // gone, on each way out of the function.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(readPath.c_str(), "rbe"), &std::fclose);
    // A file that cannot be opened here is left to the version 1 listing, like one that is not of
    // version 2.
    if (file == nullptr) return std::nullopt;
    wpg2::FileSource source(file.get());
    wpg2::FileHeader header;
    const wpg2::HeaderFault fault = wpg2::readFileHeader(source, header);
    // With these faults the file was not recognised as version 2, so the empty result sends
    // runRecords on to the version 1 listing, which words the refusal.
    if (fault == wpg2::HeaderFault::NotWpg || fault == wpg2::HeaderFault::Short ||
        fault == wpg2::HeaderFault::OtherVersion) {
        return std::nullopt;
    }
    // A version 2 file with another fault in its header is refused here. The reason comes from
    // examineBitmaps and noBitmapReason, so it reads as it does without the record listing.
    if (fault != wpg2::HeaderFault::None) {
        const WpgBitmaps bitmaps = examineBitmaps(readPath, display);
        throw Failure(display, noBitmapReason(bitmaps));
    }
    return listVersion2(path, display, source, header, out, json);
}

// Lists each file in turn and goes on after a failure. The status is 1 when any file was unsound
// or threw, otherwise 0.
int runRecords(const std::vector<std::string>& files, bool json, StandardOutput& out) {
    int status = 0;
    JsonStream document(out);
    // The top-level array is depth 1, the level to which the error path below returns.
    if (json) document.openArray();
    // Once the output has failed there is no one to list the remaining files for.
    for (size_t i = 0; i < files.size() && !out.failed(); ++i) {
        const std::string display = displayOf(files[i]);
        try {
            // Lives through the whole listing, which reads from input.path(). That path need not
            // be the one the user gave, so messages use `display` and JSON uses files[i].
            const WpgInput input(files[i], display);
            const std::optional<bool> version2 =
                listIfVersion2(files[i], display, input.path(), out, json ? &document : nullptr);
            // An empty `version2` means the file was not handled yet; a false one means it was
            // listed and found unsound, and it must not be listed again.
            const bool sound = version2 ? *version2
                               : json   ? listRecordsJson(files[i], display, input.path(), document, out)
                                        : listRecordsText(display, input.path(), out);
            if (!sound) status = 1;
        } catch (const OutputClosed&) {
            break;  // the reader has gone: the file is left unjudged
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            if (json) {
                // The exception may have left the file's object and its array open. Closing down
                // to the outer array keeps the document well formed, and the error then stands as
                // an element of its own after the part already written.
                document.closeToDepth(1);
                document.element(errorObject(files[i], error.what()));
            }
        }
    }
    if (json) document.close();
    return status;
}

}  // namespace

// Describes each file by its drawing or by its bitmaps, one failure not stopping the rest. Only an
// exception sets status 1 here: the framing after the bitmaps is judged only with `records`.
int runInfo(const std::vector<std::string>& files, bool json, bool records, StandardOutput& out) {
    if (records) return runRecords(files, json, out);
    int status = 0;
    JsonStream document(out);
    if (json) document.openArray();
    for (size_t i = 0; i < files.size() && !out.failed(); ++i) {
        const std::string display = displayOf(files[i]);
        try {
            const WpgInput input(files[i], display);
            const WpgBitmaps file = examineBitmaps(input.path(), display);
            if (file.drawing) {
                // A drawing is loaded by the name of the file that was examined, while its
                // messages keep the display name.
                const wpgdraw::Drawing drawing = wpgdraw::loadDrawing(file.examined.file->name(), display);
                if (json) {
                    document.element(drawingObject(files[i], drawing));
                } else {
                    out.write(drawingLine(display, drawing) + "\n");
                }
                // A drawing has its own line or object, so the bitmap printers below are passed
                // over.
                continue;
            }
            if (json) {
                // Made anew for each file, since it refers to `file` and files[i], which last for
                // this round of the loop.
                JsonPrinter printer(files[i], file, document);
                describeFrames(file, printer);
            } else {
                TextPrinter printer(file, out);
                describeFrames(file, printer);
            }
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            if (json) {
                // A failure in the middle of the walk leaves the `bitmaps` array and its object
                // open; both are closed before the error is added. When first() itself refused the
                // file, nothing was open and this closes nothing.
                document.closeToDepth(1);
                document.element(errorObject(files[i], error.what()));
            }
        }
    }
    // Ends the outer array after the loop, also when the list was empty, which then gives an empty
    // array.
    if (json) document.close();
    return status;
}

}  // namespace wpgtool
