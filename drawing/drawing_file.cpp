// SPDX-License-Identifier: MIT
#include "drawing_file.h"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <memory>
#include <vector>

#include "failure.h"
#include "record_walk.h"
#include "text.h"
#include "records.h"
#include "wpg1_drawing.h"
#include "wpg2_drawing.h"
#include "wpg_format.h"

namespace wpgdraw {
namespace {

// Every byte of the file, or a failure of the system's.
std::vector<uint8_t> fileBytes(const std::string& path, const std::string& display) {
    // The pointer owns the open file, so it is closed on each way out, including the throws below.
    std::unique_ptr<std::FILE, int (*)(std::FILE*)> file(std::fopen(path.c_str(), "rbe"), &std::fclose);
    if (!file) throw wpgtool::systemFailure(display, "cannot open", errno);
    struct stat st {};
    std::vector<uint8_t> bytes;
    if (::fstat(::fileno(file.get()), &st) == 0 && S_ISREG(st.st_mode)) {
        // The size only saves reallocations: the loop reads to the end whatever it says, so a
        // pipe, or a file that grows meanwhile, is still taken whole.
        bytes.reserve(static_cast<size_t>(st.st_size));
    }
    uint8_t block[64 * 1024];
    size_t got;
    while ((got = std::fread(block, 1, sizeof block, file.get())) > 0) bytes.insert(bytes.end(), block, block + got);
    // fread gives 0 both at the end and on an error; without this test a failed read would pass
    // for a shorter file.
    if (std::ferror(file.get())) throw wpgtool::systemFailure(display, "cannot read", errno);
    return bytes;
}

}  // namespace

Drawing readDrawing(const uint8_t* data, size_t size, const DrawingLimits& limits) {
    // The size is tested first, so that short data is never searched for an identifier or a
    // version byte.
    if (size >= wpg::FileHeaderSize && wpg::beginsWithFileIdentifier(data, size)) {
        const uint8_t version = data[wpg::MajorVersionOffset];
        if (isWpg2Header(data, size)) return readWpg2Drawing(data, size, limits);
        if (version != wpg::MajorVersion) {
            throw DrawingError("a WPG version " + std::to_string(version) +
                               " file: drawings of versions 1 and 2 are read");
        }
    }
    // Data without the identifier comes here too, as does data shorter than a file header, so the
    // version 1 reader must cope with both.
    return readWpg1Drawing(data, size, limits);
}

Drawing loadDrawing(const std::string& path, const std::string& display, const DrawingLimits& limits) {
    // Read outside the try: a system failure already carries the display name, and only the
    // reader's errors need it added.
    const std::vector<uint8_t> bytes = fileBytes(path, display);
    try {
        return readDrawing(bytes.data(), bytes.size(), limits);
    } catch (const DrawingError& error) {
        throw wpgtool::Failure(display, error.what());
    }
}

std::string leftOutSummary(const Drawing& drawing) {
    std::string summary;
    for (const LeftOut& entry : drawing.leftOut) {
        if (!summary.empty()) summary += ", ";
        summary += wpgtool::withThousands(entry.count) + " " + (entry.count == 1 ? entry.one : entry.many);
    }
    return summary;
}

DrawingSummary summaryOf(const Drawing& drawing) {
    DrawingSummary summary;
    summary.version = drawing.version;
    summary.widthInches = drawing.width / PointsPerInch;
    summary.heightInches = drawing.height / PointsPerInch;
    summary.records = drawing.records;
    std::vector<std::pair<int, uint64_t>> counts;
    for (int type = 0; type < 256; ++type) {
        // Types that never occurred are dropped here, and the rest go in by rising type number.
        if (drawing.recordCounts[type] > 0) counts.emplace_back(type, drawing.recordCounts[type]);
    }
    // Stability keeps that type order among equal counts: types 3, 7 and 9 met 5, 9 and 5 times
    // come out as 7, 3, 9.
    std::stable_sort(counts.begin(), counts.end(), [](const auto& a, const auto& b) { return a.second > b.second; });
    for (const auto& [type, count] : counts) {
        const uint8_t kind = static_cast<uint8_t>(type);
        // A type number is named from its own version's table, so the choice must follow the
        // drawing's version.
        summary.recordsByKind.emplace_back(
            drawing.version == 1 ? wpgtool::recordTypeName(kind) : wpg2::recordTypeName(kind), count);
    }
    for (const TextShape& text : drawing.texts) summary.texts.push_back(text.text);
    for (const LeftOut& entry : drawing.leftOut) summary.notDrawn.emplace_back(entry.many, entry.count);
    return summary;
}

}  // namespace wpgdraw
