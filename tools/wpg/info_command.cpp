// SPDX-License-Identifier: MIT
#include "info_command.h"

#include <cstdio>
#include <memory>

#include "console.h"
#include "input_kind.h"
#include "output_file.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

// The loadable test comes first, so the count of a file that can't be loaded is never shown. After
// it, a count of 0 reads "no colour map", 1 reads "1 colour" and 16 reads "16 colours".
std::string coloursText(const WpgFileInfo& info) {
    if (!info.loadable) return "colours unknown";
    if (info.colorCount == 0) return "no colour map";
    return std::to_string(info.colorCount) + (info.colorCount == 1 ? " colour" : " colours");
}

// The line has no newline; runInfo adds it. Only imageBytes is grouped by withThousands, the other
// numbers being printed plain.
std::string textLine(const std::string& file, const WpgFileInfo& info) {
    std::string line = file + ": " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                       " pixels, " + std::to_string(info.depth) + (info.depth == 1 ? " bit" : " bits") + ", " +
                       coloursText(info) + ", " + std::to_string(info.xResolution) + " x " +
                       std::to_string(info.yResolution) + " dpi, " + withThousands(info.imageBytes) +
                       " image bytes, " + info.compression;
    if (!info.loadable) line += " (" + unsupportedDepthReason(info.depth) + ")";
    return line;
}

// Numbers go in bare, without withThousands, so that they stay JSON numbers, and strings pass
// through jsonQuoted. "colours" is null for a file that can't be loaded, which keeps it apart from
// 0, a loadable file without a colour map.
std::string jsonObject(const std::string& file, const WpgFileInfo& info) {
    std::string colours = info.loadable ? std::to_string(info.colorCount) : "null";
    return "{\"file\": " + jsonQuoted(file) + ", \"width\": " + std::to_string(info.width) +
           ", \"height\": " + std::to_string(info.height) + ", \"depth\": " + std::to_string(info.depth) +
           ", \"colours\": " + colours + ", \"xResolution\": " + std::to_string(info.xResolution) +
           ", \"yResolution\": " + std::to_string(info.yResolution) +
           ", \"imageBytes\": " + std::to_string(info.imageBytes) +
           ", \"compression\": " + jsonQuoted(info.compression) +
           ", \"loadable\": " + (info.loadable ? "true" : "false") + "}";
}

// Stands in the array where the file's own object would be, so a reader tells a failed file by its
// "error" member.
std::string jsonError(const std::string& file, const std::string& message) {
    return "{\"file\": " + jsonQuoted(file) + ", \"error\": " + jsonQuoted(message) + "}";
}

// A path to read: the file itself, or standard input (or a pipe) kept in a
// temporary. A stream that does not begin as a WPG version 1 file is refused
// from its first bytes, not copied to the end first: it may have none.
class InputPath {
public:
    // A path that needs no spooling leaves spool_ null, and path() takes that as the sign to
    // return the path as given. Otherwise checkWpgHead runs on the stream's first bytes and its
    // Failure leaves through this constructor.
    InputPath(const std::string& path, const std::string& display) : path_(path) {
        if (!needsSpooling(path)) return;
        spool_ = std::make_unique<SpooledInput>(path, display,
                                                [&](const std::string& head) { checkWpgHead(head, display); });
    }
    // The reference points into this object or its spool, so the InputPath must outlive each use
    // of it; the callers keep theirs in scope while the file is read.
    const std::string& path() const { return spool_ ? spool_->path() : path_; }

private:
    std::string path_;
    std::unique_ptr<SpooledInput> spool_;
};

// High four bits first, then the low four: 0x1A gives digits[1] and digits[10], "0x1A". There are
// always two digits, so 5 becomes "0x05".
std::string hexByte(uint8_t value) {
    static const char digits[] = "0123456789ABCDEF";
    return std::string("0x") + digits[value >> 4] + digits[value & 15];
}

// Each non-empty result brings its own leading ": ", so recordLine can append it without a test. A
// bitmap header is looked at first, and a record with neither kind of detail adds nothing.
std::string recordDetails(const WpgRecord& record) {
    if (record.hasBitmapHeader) {
        return ": " + std::to_string(record.width) + " x " + std::to_string(record.height) + " pixels, " +
               std::to_string(record.depth) + (record.depth == 1 ? " bit, " : " bits, ") +
               std::to_string(record.xResolution) + " x " + std::to_string(record.yResolution) + " dpi";
    }
    if (record.hasColourMap) {
        return ": first " + std::to_string(record.firstIndex) + ", count " + std::to_string(record.count);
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
        // Bytes after the end record are only remarked on: walkIsSound still holds, and they don't
        // change the exit status.
        if (walk.bytesAfterEnd > 0) line += "; " + withThousands(walk.bytesAfterEnd) + " bytes after it";
        return line;
    }
    if (walk.stop == WalkStop::EndOfFile) return "  " + records + "; the file ends at offset " +
                                                 withThousands(walk.fileSize) + " without an end record";
    // listRecordsText returns before this call for NotWpg and OtherVersion, so what arrives here
    // is a walk that stopped past the file's heading.
    return "  stopped after " + records + ": the file " + whereItEnds(walk);
}

// Reaching the end of the file without an end record counts as unsound too, and makes the exit
// status 1.
bool walkIsSound(const RecordWalk& walk) { return walk.stop == WalkStop::EndRecord; }

std::string versionText(const RecordWalk& walk) {
    return std::to_string(walk.majorVersion) + "." + std::to_string(walk.minorVersion);
}

// Every record as the walk meets it, one line each; true when the file's
// framing is whole.
bool listRecordsText(const std::string& file, const std::string& path, StandardOutput& out) {
    bool headed = false;
    // Written with the first record, not before the walk, because a file refused as NotWpg or
    // OtherVersion must leave nothing on standard output. The flag keeps it to one heading.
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
    // Does nothing if a record already wrote the heading; a walk that met no record gets it here,
    // ahead of the closing line.
    heading(walk);
    out.write(closingLine(walk) + "\n");
    if (walk.bitmapCount > 1) out.write("  " + withThousands(walk.bitmapCount) + " bitmaps; the first is the one converted\n");
    // The listing stays on `out` and the reason goes to stderr. The result follows walk.stop
    // alone, so a refusal text doesn't by itself make it false.
    if (!refusal.empty()) std::fprintf(stderr, "%s: %s\n", file.c_str(), refusal.c_str());
    return walkIsSound(walk);
}

// The type is a decimal number here, where the text listing has hex: 0x1A is written as 26.
// Members for a bitmap header or a colour map appear only when the record has one.
std::string recordJson(const WpgRecord& record) {
    std::string json = "{\"offset\": " + std::to_string(record.offset) + ", \"type\": " +
                       std::to_string(record.type) + ", \"name\": " + jsonQuoted(recordTypeName(record.type)) +
                       ", \"lengthForm\": " + jsonQuoted(lengthFormName(record.fieldSize)) +
                       ", \"length\": " + std::to_string(record.dataLength);
    if (record.hasBitmapHeader) {
        json += ", \"width\": " + std::to_string(record.width) + ", \"height\": " + std::to_string(record.height) +
                ", \"depth\": " + std::to_string(record.depth);
    }
    if (record.hasColourMap) {
        json += ", \"firstIndex\": " + std::to_string(record.firstIndex) + ", \"count\": " + std::to_string(record.count);
    }
    return json + "}";
}

// Leaves both the object and its "records" array open; jsonClosing must follow to close them. The
// version is left out when the walk found no WPG file to read it from.
std::string jsonHeading(const std::string& file, const RecordWalk& walk) {
    std::string json = "{\"file\": " + jsonQuoted(file) + ", \"size\": " + std::to_string(walk.fileSize);
    if (walk.stop != WalkStop::NotWpg) json += ", \"version\": " + jsonQuoted(versionText(walk));
    return json + ", \"records\": [";
}

std::string jsonClosing(const std::string& file, const RecordWalk& walk) {
    const std::string refusal = refusalReason(walk);
    std::string json = std::string("], \"complete\": ") + (walkIsSound(walk) ? "true" : "false");
    // "stopped" is for walks that got past the file's heading. A file refused as NotWpg or
    // OtherVersion has "complete" false and its reason in "error".
    if (!walkIsSound(walk) && walk.stop != WalkStop::NotWpg && walk.stop != WalkStop::OtherVersion) {
        json += ", \"stopped\": " + jsonQuoted(walk.stop == WalkStop::EndOfFile ? "ends without an end record"
                                                                                 : whereItEnds(walk));
    }
    if (!refusal.empty()) json += ", \"error\": " + jsonQuoted(file + ": " + refusal);
    return json + "}";
}

// One JSON object a file, its records written as the walk meets them.
bool listRecordsJson(const std::string& file, const std::string& path, StandardOutput& out) {
    bool headed = false;
    const RecordWalk walk = walkRecordsOf(path, file, [&](const RecordWalk& soFar, const WpgRecord& record) {
        // The first record opens the object and each later one is preceded by a comma, so no
        // separator trails the last.
        out.write(headed ? ", " : "  " + jsonHeading(file, soFar));
        headed = true;
        out.write(recordJson(record));
    });
    // Without a record the callback never ran, so the heading comes from the finished walk and the
    // array closes empty.
    if (!headed) out.write("  " + jsonHeading(file, walk));
    out.write(jsonClosing(file, walk));
    return walkIsSound(walk);
}

int runRecords(const std::vector<std::string>& files, bool json, StandardOutput& out) {
    int status = 0;
    if (json) out.write("[\n");
    for (size_t i = 0; i < files.size() && !out.failed(); ++i) {
        // The display name is for messages and output; InputPath below gets the argument itself,
        // since "-" has to reach it unchanged.
        const std::string file = files[i] == "-" ? "standard input" : visiblePath(files[i]);
        try {
            const InputPath input(files[i], file);
            const bool sound =
                json ? listRecordsJson(file, input.path(), out) : listRecordsText(file, input.path(), out);
            if (!sound) status = 1;
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            if (json) out.write("  " + jsonError(file, error.what()));
        }
        // The comma depends on the position, not on success: with three files, entries 0 and 1 end
        // in ",\n" and entry 2 in "\n".
        if (json) out.write(i + 1 < files.size() ? ",\n" : "\n");
    }
    if (json) out.write("]\n");
    return status;
}

}  // namespace

// Each entry is built whole before it is written, so a file that throws midway leaves no partial
// text. A failure sets the status to 1 and the loop goes on; a file that is merely not loadable is
// reported with the status unchanged.
int runInfo(const std::vector<std::string>& files, bool json, bool records, StandardOutput& out) {
    if (records) return runRecords(files, json, out);
    int status = 0;
    if (json) out.write("[\n");
    for (size_t i = 0; i < files.size() && !out.failed(); ++i) {
        const std::string file = files[i] == "-" ? "standard input" : visiblePath(files[i]);
        std::string entry;
        try {
            const InputPath input(files[i], file);
            const WpgFileInfo info = queryWpg(input.path(), file);
            entry = json ? jsonObject(file, info) : textLine(file, info);
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            // In text mode the stderr line is all a failed file gets. JSON still needs an element
            // for it, or the comma after the previous entry would have nothing to follow.
            if (!json) continue;
            entry = jsonError(file, error.what());
        }
        out.write((json ? "  " : "") + entry + (json && i + 1 < files.size() ? ",\n" : "\n"));
    }
    if (json) out.write("]\n");
    return status;
}

}  // namespace wpgtool
