// SPDX-License-Identifier: MIT
#include "info_command.h"

#include <algorithm>
#include <cstdio>
#include <utility>
#include <vector>

#include "console.h"
#include "drawing_convert.h"
#include "drawing_file.h"
#include "input_kind.h"
#include "json_stream.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

std::string coloursText(const WpgFileInfo& info) {
    if (!info.loadable) return "colours unknown";
    if (info.colorCount == 0) return "no colour map";
    return withThousands(info.colorCount) + (info.colorCount == 1 ? " colour" : " colours");
}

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
    object["colours"] = info.loadable ? Json(info.colorCount) : Json(nullptr);
    object["xResolution"] = info.xResolution;
    object["yResolution"] = info.yResolution;
    object["imageBytes"] = info.imageBytes;
    object["compression"] = info.compression;
    object["loadable"] = info.loadable;
    return object;
}

Json errorObject(const std::string& path, const std::string& message) {
    Json object;
    setFileName(object, path);
    object["error"] = message;
    return object;
}

std::string hexByte(uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[value >> 4] + digits[value & 15];
}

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
        if (walk.bytesAfterEnd > 0) line += "; " + withThousands(walk.bytesAfterEnd) + " bytes after it";
        return line;
    }
    if (walk.stop == WalkStop::EndOfFile) return "  " + records + "; the file ends at offset " +
                                                 withThousands(walk.fileSize) + " without an end record";
    return "  stopped after " + records + ": the file " + whereItEnds(walk);
}

bool walkIsSound(const RecordWalk& walk) { return walk.stop == WalkStop::EndRecord; }

std::string versionText(const RecordWalk& walk) {
    return std::to_string(walk.majorVersion) + "." + std::to_string(walk.minorVersion);
}

// Every record as the walk meets it, one line each; true when the file's
// framing is whole.
bool listRecordsText(const std::string& file, const std::string& path, StandardOutput& out) {
    bool headed = false;
    auto heading = [&](const RecordWalk& walk) {
        if (headed) return;
        headed = true;
        out.write(file + ": WPG " + versionText(walk) + ", " + withThousands(walk.fileSize) + " bytes\n");
    };
    const RecordWalk walk = walkRecordsOf(path, file, [&](const RecordWalk& soFar, const WpgRecord& record) {
        heading(soFar);
        out.write(recordLine(record) + "\n");
    });
    const std::string refusal = refusalReason(walk);
    if (walk.stop == WalkStop::NotWpg || walk.stop == WalkStop::OtherVersion) {
        std::fprintf(stderr, "%s: %s\n", file.c_str(), refusal.c_str());
        return false;
    }
    heading(walk);
    out.write(closingLine(walk) + "\n");
    if (walk.bitmapCount > 1) out.write("  " + withThousands(walk.bitmapCount) + " bitmaps; the first is the one converted\n");
    if (!refusal.empty()) std::fprintf(stderr, "%s: %s\n", file.c_str(), refusal.c_str());
    return walkIsSound(walk);
}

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

Json listingEnd(const std::string& display, const RecordWalk& walk) {
    const std::string refusal = refusalReason(walk);
    Json end;
    end["complete"] = walkIsSound(walk);
    if (!walkIsSound(walk) && walk.stop != WalkStop::NotWpg && walk.stop != WalkStop::OtherVersion) {
        end["stopped"] = walk.stop == WalkStop::EndOfFile ? "ends without an end record" : whereItEnds(walk);
    }
    if (!refusal.empty()) end["error"] = display + ": " + refusal;
    return end;
}

// One object a file, its records written as the walk meets them.
bool listRecordsJson(const std::string& path, const std::string& display, const std::string& readPath,
                     JsonStream& json) {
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
    });
    heading(walk);
    json.close();
    json.fields(listingEnd(display, walk));
    json.close();
    return walkIsSound(walk);
}

// Inches to two places, without trailing zeros.
std::string inches(double points) {
    char text[32];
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
    const std::string leftOut = wpgdraw::leftOutSummary(drawing);
    if (!leftOut.empty()) line += "; not drawn: " + leftOut;
    return line;
}

Json drawingObject(const std::string& path, const wpgdraw::Drawing& drawing) {
    const wpgdraw::DrawingSummary summary = wpgdraw::summaryOf(drawing);
    Json object;
    setFileName(object, path);
    object["drawing"] = true;
    object["version"] = summary.version;
    object["widthInches"] = summary.widthInches;
    object["heightInches"] = summary.heightInches;
    Json records = Json::object();
    for (const auto& [kind, count] : summary.recordsByKind) records[kind] = count;
    object["records"] = records;
    object["text"] = summary.texts;
    Json notDrawn = Json::object();
    for (const auto& [kind, count] : summary.notDrawn) notDrawn[kind] = count;
    object["notDrawn"] = notDrawn;
    return object;
}

std::string displayOf(const std::string& path) { return path == "-" ? "standard input" : visiblePath(path); }

int runRecords(const std::vector<std::string>& files, bool json, StandardOutput& out) {
    int status = 0;
    JsonStream document(out);
    if (json) document.openArray();
    for (size_t i = 0; i < files.size() && !out.failed(); ++i) {
        const std::string display = displayOf(files[i]);
        try {
            const WpgInput input(files[i], display);
            const bool sound = json ? listRecordsJson(files[i], display, input.path(), document)
                                    : listRecordsText(display, input.path(), out);
            if (!sound) status = 1;
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            if (json) {
                document.closeToDepth(1);
                document.element(errorObject(files[i], error.what()));
            }
        }
    }
    if (json) document.close();
    return status;
}

}  // namespace

int runInfo(const std::vector<std::string>& files, bool json, bool records, StandardOutput& out) {
    if (records) return runRecords(files, json, out);
    int status = 0;
    JsonStream document(out);
    if (json) document.openArray();
    for (size_t i = 0; i < files.size() && !out.failed(); ++i) {
        const std::string display = displayOf(files[i]);
        try {
            const WpgInput input(files[i], display);
            WpgFileInfo examined = examineWpg(input.path(), display);
            if (wpgdraw::isDrawing(examined)) {
                const wpgdraw::Drawing drawing = wpgdraw::loadDrawing(examined.file->name(), display);
                if (json) {
                    document.element(drawingObject(files[i], drawing));
                } else {
                    out.write(drawingLine(display, drawing) + "\n");
                }
                continue;
            }
            const WpgFileInfo info = queryWpg(std::move(examined), display);
            if (json) {
                document.element(infoObject(files[i], info));
            } else {
                out.write(textLine(display, info) + "\n");
            }
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            if (json) document.element(errorObject(files[i], error.what()));
        }
    }
    if (json) document.close();
    return status;
}

}  // namespace wpgtool
