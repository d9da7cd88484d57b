// SPDX-License-Identifier: MIT
#include "check_command.h"

#include <dirent.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <mutex>
#include <new>
#include <optional>

#include "console.h"
#include "drawing_file.h"
#include "failure.h"
#include "frames.h"
#include "input_kind.h"
#include "json_stream.h"
#include "spooled_input.h"
#include "raster_rows.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_host.h"
#include "worker_threads.h"

namespace wpgtool {
namespace {

// Takes the rows and forgets them: the decoding is the check. An image
// without pixels is refused where a conversion refuses it, as its rows begin,
// so that check says of it what convert says.
class DiscardingSink : public IndexedRowSink {
public:
    // Keeps a reference, so the display name must outlive the sink.
    explicit DiscardingSink(const std::string& display) : display_(display) {}
    void begin(const WpgImage& image) override {
        try {
            checkRasterSize(image.width, image.height, ReadLimits{}, display_);
        } catch (const Failure&) {
            // Noted before the exception goes on, because checkWpgFile receives a Failure for
            // damage as well and tells the two apart by this flag alone.
            refusedSize_ = true;
            throw;
        }
    }
    void packedRow(const uint8_t*, uint32_t) override {}
    void finish() override {}
    bool refusedSize() const { return refusedSize_; }

private:
    const std::string& display_;
    bool refusedSize_ = false;
};

// Maps the reason a walk stopped to a verdict. It is meant for walks that were refused: it has no
// answer that means ok.
CheckStatus refusalStatus(const RecordWalk& walk) {
    switch (walk.stop) {
    case WalkStop::NotWpg:
    case WalkStop::OffsetLimit:
        return CheckStatus::Bad;
    case WalkStop::OtherVersion:
        return CheckStatus::Unsupported;
    case WalkStop::EndRecord:
        // A drawing, or a bitmap of a depth the filter does not read.
        return CheckStatus::Unsupported;
    default: {
        // For the other stops the question is how far the walk came. If it read a bitmap's header,
        // the file holds an image that is not supported; if not, the data ended before there was
        // anything to judge.
        const WpgRecord* bitmap = walk.firstBitmap();
        if (bitmap != nullptr && bitmap->hasBitmapHeader) return CheckStatus::Unsupported;
        return CheckStatus::Truncated;
    }
    }
}

bool hasWpgExtension(const std::string& name) {
    // The last dot counts, so "a.b.WPG" matches and "a.wpg.bak" does not.
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) return false;
    std::string extension = name.substr(dot + 1);
    // The unsigned char parameter is needed: tolower is undefined for negative values, which bytes
    // above 127 can be where char is signed.
    std::transform(extension.begin(), extension.end(), extension.begin(), [](unsigned char c) { return std::tolower(c); });
    return extension == "wpg";
}

bool isDirectory(const std::string& path) {
    struct stat st {};
    // stat follows links, so a link to a directory that the user named is expanded, unlike one met
    // inside the walk.
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

struct CheckInput {
    std::string path;
    bool walked = false;   // found in a directory, not named
    std::string walkFailure;  // why the walk could not look at it, if it could not
};

// Inputs that were not checked, each said on standard error.
struct PassedOver {
    size_t notFiles = 0;       // FIFOs, devices and sockets a walk met
    size_t directories = 0;    // named without -r
};

const char* const DirectoryWithoutWalk = "a directory: not checked (use -r to check the .wpg files in it)";

// The .wpg files under `directory`, in name order; symbolic links to
// directories are not followed, so that a loop cannot trap the walk. What is
// no file (a FIFO, a device) is passed over with a line on standard error,
// unless `quiet`: reading it could wait for ever, and it was not named. A
// directory that cannot be read, and a .wpg file or directory that cannot be
// looked at (a folder that may be listed but not entered), fail as unreadable.
void collectWpgFiles(const std::string& directory, bool quiet, std::vector<CheckInput>& files, PassedOver& passed) {
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) {
        const int error = errno;
        files.push_back({directory, true, "cannot open the directory: " + systemReason(error)});
        return;
    }
    std::vector<std::pair<std::string, bool>> names;  // and whether the listing says a directory
    while (const dirent* entry = ::readdir(dir)) {
        const std::string name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name, entry->d_type == DT_DIR);
    }
    ::closedir(dir);
    std::sort(names.begin(), names.end());
    for (const auto& [name, listedAsDirectory] : names) {
        const std::string path = directory + (directory.back() == '/' ? "" : "/") + name;
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) {
            const int error = errno;
            if (listedAsDirectory || hasWpgExtension(name)) {
                files.push_back({path, true, "cannot open: " + systemReason(error)});
            }
            continue;
        }
        if (S_ISDIR(st.st_mode)) {
            collectWpgFiles(path, quiet, files, passed);
            continue;
        }
        if (!hasWpgExtension(name)) continue;
        const std::string kind = ::stat(path.c_str(), &st) == 0 ? nonFileKind(st.st_mode) : "";
        if (kind.empty()) {
            files.push_back({path, true, ""});
            continue;
        }
        ++passed.notFiles;
        if (!quiet) std::fprintf(stderr, "%s: %s, not a file: skipped\n", visiblePath(path).c_str(), kind.c_str());
    }
}

// A directory named without -r is said to be one, and is no file that fails.
std::vector<CheckInput> expandInputs(const std::vector<std::string>& inputs, bool recursive, bool quiet,
                                     PassedOver& passed) {
    std::vector<CheckInput> files;
    for (const std::string& input : inputs) {
        if (input == "-" || !isDirectory(input)) {
            files.push_back({input, false, ""});
        } else if (recursive) {
            collectWpgFiles(input, quiet, files, passed);
        } else {
            ++passed.directories;
            std::fprintf(stderr, "%s: %s\n", visiblePath(input).c_str(), DirectoryWithoutWalk);
        }
    }
    return files;
}

// The word that a file's line and the summary give its verdict.
const char* verdictWord(CheckStatus status) {
    return status == CheckStatus::Overrun ? "damaged" : checkStatusName(status);
}

std::string textLine(const std::string& display, const CheckResult& result) {
    switch (result.status) {
    case CheckStatus::Ok: {
        const std::string first = withThousands(result.width) + " x " + withThousands(result.height) + " pixels, " +
                                  withThousands(result.depth) + (result.depth == 1 ? " bit" : " bits");
        if (result.bitmaps < 2) return display + ": ok, " + first;
        return display + ": ok, " + withThousands(result.bitmaps) + " bitmaps, the first " + first;
    }
    case CheckStatus::Drawing:
        return display + ": drawing, WPG " + std::to_string(result.drawingVersion) + ", " +
               withThousands(result.drawingRecords) + (result.drawingRecords == 1 ? " record" : " records") +
               " read whole";
    case CheckStatus::Truncated:
    case CheckStatus::Overrun:
        // Damaged rows are told in the words of damageReason, which begin with the verdict.
        if (result.height != 0) return display + ": " + result.reason + salvageHint(result.rowsDecoded);
        return display + ": " + verdictWord(result.status) + ": " + result.reason;
    default:
        return display + ": " + verdictWord(result.status) + ": " + result.reason;
    }
}

Json checkObject(const std::string& path, const CheckResult& result) {
    Json object;
    setFileName(object, path);
    object["status"] = checkStatusName(result.status);
    if (result.height != 0 || result.width != 0) {
        object["width"] = result.width;
        object["height"] = result.height;
        object["depth"] = result.depth;
    }
    if (result.status == CheckStatus::Truncated || result.status == CheckStatus::Overrun) {
        object["rowsDecoded"] = result.rowsDecoded;
    }
    if (result.status == CheckStatus::Drawing) {
        object["version"] = result.drawingVersion;
        object["records"] = result.drawingRecords;
    }
    if (!result.reason.empty()) object["reason"] = result.reason;
    if (result.bitmaps > 1) {
        object["bitmaps"] = result.bitmaps;
        if (result.status != CheckStatus::Ok) object["bitmap"] = result.bitmap;
    }
    return object;
}

constexpr int StatusCount = static_cast<int>(CheckStatus::Unreadable) + 1;

std::string summary(const std::vector<CheckResult>& results, const PassedOver& passed) {
    size_t counts[StatusCount] = {};
    for (const CheckResult& result : results) ++counts[static_cast<int>(result.status)];
    std::string line = withThousands(results.size()) + (results.size() == 1 ? " file checked" : " files checked");
    const char* separator = ": ";
    for (int i = 0; i < StatusCount; ++i) {
        if (counts[i] == 0) continue;
        line += separator + withThousands(counts[i]) + " " + verdictWord(static_cast<CheckStatus>(i));
        separator = ", ";
    }
    if (passed.notFiles > 0) {
        line += "; " + withThousands(passed.notFiles) +
                (passed.notFiles == 1 ? " skipped (not a file)" : " skipped (not files)");
    }
    if (passed.directories > 0) {
        line += "; " + withThousands(passed.directories) +
                (passed.directories == 1 ? " directory" : " directories") + " not checked (use -r)";
    }
    return line;
}

std::string displayOf(const std::string& path) { return path == "-" ? "standard input" : visiblePath(path); }

CheckResult unreadable(const Failure& failure) {
    CheckResult result;
    result.status = CheckStatus::Unreadable;
    result.reason = failure.reason();
    return result;
}

// A stream is copied first, for the filter opens its files by path; one that
// does not begin as a WPG version 1 file gets the verdict the walk gives for
// its first bytes instead, so that an endless stream is not copied. A file
// found by the walk is read only while it is still a file.
CheckResult checkInput(const CheckInput& input, const std::string& display) {
    if (!input.walkFailure.empty()) return unreadable(Failure(display, input.walkFailure));
    if (input.walked) {
        try {
            const HeldInput held(input.path, display, "not a file");
            return checkWpgFile(held.path(), display);
        } catch (const Failure& failure) {
            return unreadable(failure);
        }
    }
    if (!needsSpooling(input.path)) return checkWpgFile(input.path, display);
    std::optional<RecordWalk> refused;
    try {
        SpooledInput spool(input.path, display, [&](const std::string& head) {
            refused = refusedHead(head);
            if (refused) throw Failure(display, refusalReason(*refused));
        });
        return checkWpgFile(spool.path(), display);
    } catch (const Failure& failure) {
        if (!refused) return unreadable(failure);
        CheckResult result;
        result.status = refusalStatus(*refused);
        result.reason = failure.reason();
        return result;
    }
}

}  // namespace

const char* checkStatusName(CheckStatus status) {
    switch (status) {
    case CheckStatus::Ok: return "ok";
    case CheckStatus::Truncated: return "truncated";
    case CheckStatus::Overrun: return "overrun";
    case CheckStatus::Unsupported: return "unsupported";
    case CheckStatus::Drawing: return "drawing";
    case CheckStatus::Bad: return "bad";
    case CheckStatus::Unreadable: return "unreadable";
    }
    return "";
}

bool isBadStatus(CheckStatus status) {
    return status != CheckStatus::Ok && status != CheckStatus::Unsupported && status != CheckStatus::Drawing;
}

namespace {

CheckStatus damageStatus(const RowDamage& damage) {
    switch (damage.kind) {
    case RowDamage::Kind::None: return CheckStatus::Ok;
    case RowDamage::Kind::Truncated: return CheckStatus::Truncated;
    default: return CheckStatus::Overrun;
    }
}

// The first bitmap of a version 1 file, as the module takes it: refused for
// what the record walk finds first.
CheckResult checkFirstVersion1(const WpgBitmaps& file) {
    CheckResult result;
    const RecordWalk& walk = file.examined.records();
    DiscardingSink sink(file.display);
    try {
        if (const WpgRecord* bitmap = walk.firstBitmap(); bitmap != nullptr && bitmap->hasBitmapHeader) {
            result.width = bitmap->width;
            result.height = bitmap->height;
            result.depth = bitmap->depth;
        }
        const std::string refusal = refusalReason(walk);
        if (!refusal.empty()) {
            result.status = refusalStatus(walk);
            result.reason = refusal;
            return result;
        }
        const Frame frame = describeFrame(file, 0);
        RowDamage damage;
        loadFrame(file, frame, sink, &damage);
        result.rowsDecoded = damage.kind == RowDamage::Kind::None ? result.height : damage.rowsDecoded;
        result.status = damageStatus(damage);
        if (damage.kind != RowDamage::Kind::None) result.reason = framePrefix(file, frame) + damageReason(damage);
    } catch (const Failure& failure) {
        // A bitmap without pixels is sound, with nothing to convert: not checked, as a drawing is.
        result.status = sink.refusedSize() ? CheckStatus::Unsupported : CheckStatus::Bad;
        result.reason = failure.reason();
    }
    return result;
}

// A later bitmap, or one of a version 2 file.
CheckResult checkFrame(const WpgBitmaps& file, const FrameInfo& info, const std::function<Frame()>& describe) {
    CheckResult result;
    result.width = info.width;
    result.height = info.height;
    result.depth = static_cast<uint32_t>(info.depth);
    DiscardingSink sink(file.display);
    try {
        const Frame frame = describe();
        RowDamage damage;
        loadFrame(file, frame, sink, &damage);
        result.rowsDecoded = damage.kind == RowDamage::Kind::None ? result.height : damage.rowsDecoded;
        result.status = damageStatus(damage);
        if (damage.kind != RowDamage::Kind::None) result.reason = framePrefix(file, frame) + damageReason(damage);
    } catch (const Failure& failure) {
        const bool unsupported = info.unsupported || sink.refusedSize();
        result.status = unsupported ? CheckStatus::Unsupported : info.loadable ? CheckStatus::Bad : CheckStatus::Truncated;
        result.reason = failure.reason();
    }
    return result;
}

// A version 2 file without a bitmap, or with a header the reader refuses.
CheckResult checkWithoutBitmap(const WpgBitmaps& file) {
    CheckResult result;
    result.reason = noBitmapReason(file);
    switch (file.version2Fault) {
    case NoBitmap::Cut: result.status = CheckStatus::Truncated; break;
    case NoBitmap::BadFraming: result.status = CheckStatus::Bad; break;
    default: result.status = CheckStatus::Unsupported; break;
    }
    return result;
}

// A file the filter refuses for holding no bitmap, which is a drawing: a
// drawing when the drawing reader reads its records whole, as convert draws
// it, also when the file ends between two records without its end record;
// otherwise refused as before, with the reader's reason.
CheckResult checkedDrawing(const WpgBitmaps& file, CheckResult refused) {
    if (!file.drawing) return refused;
    try {
        const wpgdraw::Drawing drawing = wpgdraw::loadDrawing(file.path, file.display);
        CheckResult result;
        result.status = CheckStatus::Drawing;
        result.drawingVersion = drawing.version;
        result.drawingRecords = drawing.records;
        return result;
    } catch (const Failure& failure) {
        refused.reason = failure.reason();
        return refused;
    }
}

// Worse verdicts first: a bad bitmap before an unsupported one before ok.
int severity(CheckStatus status) {
    if (isBadStatus(status)) return 2;
    return status == CheckStatus::Unsupported ? 1 : 0;
}

}  // namespace

CheckResult checkWpgFile(const std::string& path, const std::string& display) {
    WpgBitmaps file;
    try {
        if (isDirectory(path)) throw Failure(display, DirectoryWithoutWalk);
        file = examineBitmaps(path, display);
    } catch (const Failure& failure) {
        return unreadable(failure);
    }
    try {
        if (file.version != 2) {
            CheckResult first = checkFirstVersion1(file);
            if (file.version != 1 || file.count() < 2) return checkedDrawing(file, first);
            first.bitmaps = file.count();
            if (first.status != CheckStatus::Ok) return first;
        } else if (file.count() == 0) {
            return checkedDrawing(file, checkWithoutBitmap(file));
        }
        // Every bitmap, the verdict the worst of them, the first at fault named.
        CheckResult verdict;
        verdict.bitmaps = file.count();
        forEachFrame(file, [&](const FrameInfo& info, const std::function<Frame()>& describe) {
            if (info.index == 0) {
                verdict.width = info.width;
                verdict.height = info.height;
                verdict.depth = static_cast<uint32_t>(info.depth);
            }
            // The first bitmap of a version 1 file is checked already.
            if (file.version == 1 && info.index == 0) return;
            if (severity(verdict.status) == 2) return;
            const CheckResult found = checkFrame(file, info, describe);
            if (severity(found.status) <= severity(verdict.status)) return;
            verdict.status = found.status;
            verdict.reason = found.reason;
            verdict.rowsDecoded = found.rowsDecoded;
            verdict.bitmap = info.index;
        });
        return verdict;
    } catch (const std::bad_alloc&) {
        CheckResult result;
        result.status = CheckStatus::Unreadable;
        result.reason = "out of memory";
        return result;
    }
}

int runCheck(const std::vector<std::string>& inputs, const CheckOptions& options, StandardOutput& out) {
    PassedOver passed;
    const std::vector<CheckInput> files = expandInputs(inputs, options.recursive, options.quiet, passed);
    std::vector<CheckResult> results(files.size());
    std::vector<bool> finished(files.size(), false);
    Console console(options.progress && files.size() > 1, files.size());
    std::mutex order;
    size_t nextToPrint = 0;
    // Set once the lines can no longer be written: the files not yet begun are left.
    std::atomic<bool> cut{false};
    // Lines come out in the order of the inputs, each as soon as those before it are done.
    auto printReady = [&] {
        while (nextToPrint < files.size() && finished[nextToPrint]) {
            const std::string display = displayOf(files[nextToPrint].path);
            const CheckResult& result = results[nextToPrint];
            if (!options.json && !(options.quiet && !isBadStatus(result.status))) {
                console.output(out, textLine(display, result));
            }
            ++nextToPrint;
        }
        if (out.failed()) cut = true;
    };
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < files.size() && !cut; i = next++) {
            const std::string display = displayOf(files[i].path);
            CheckResult result = checkInput(files[i], display);
            std::lock_guard<std::mutex> lock(order);
            results[i] = std::move(result);
            finished[i] = true;
            printReady();
            console.step();
        }
    };
    const unsigned count = std::max(1u, std::min<unsigned>(options.threads, static_cast<unsigned>(files.size())));
    runOnThreads(count, work);
    console.done();

    // A directory named without -r was not checked as asked.
    bool anyBad = passed.directories > 0;
    for (const CheckResult& result : results) anyBad = anyBad || isBadStatus(result.status);
    if (options.json) {
        JsonStream document(out);
        document.openArray();
        for (size_t i = 0; i < files.size(); ++i) document.element(checkObject(files[i].path, results[i]));
        document.close();
        out.flush();
    }
    // A summary of the files checked before the output failed would count too few.
    if (!out.failed() && (!options.quiet || anyBad)) std::fprintf(stderr, "%s\n", summary(results, passed).c_str());
    return anyBad ? 1 : 0;
}

}  // namespace wpgtool
