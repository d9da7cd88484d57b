// SPDX-License-Identifier: MIT
// Every kernel call a load, an info and a save make, failed one at a time:
// the n-th open, read (failed and short), write (failed and short), seek and
// allocation, for every n the request reaches, at each depth. Every run must
// end with one of the request's documented results, with nothing allocated
// or open afterwards, no row that differs from the file's, and release called
// exactly once for every prepare.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <set>
#include <vector>

#include "filter_records.h"
#include "recording_kernel.h"
#include "save_host.h"

using savehost::Bytes;
using testkernel::RecordingKernel;

namespace {

// Runs a request once on a clean kernel, whose call counters say at how many places each kind of
// fault can strike, and then again on a fresh kernel for every such place, with the fault armed
// before the request starts. The clean run also supplies the expected file, rows or record for the
// faulty ones. The save test takes the image straight from makeImage, while the load and info test
// first saves it to get a file, so it relies on a working save.
enum class Fault { Open, Read, ShortRead, Write, ShortWrite, Seek, Allocate };

const char* name(Fault fault) {
    switch (fault) {
    case Fault::Open: return "open";
    case Fault::Read: return "read";
    case Fault::ShortRead: return "short read";
    case Fault::Write: return "write";
    case Fault::ShortWrite: return "short write";
    case Fault::Seek: return "seek";
    case Fault::Allocate: return "allocation";
    }
    return "";
}

// The calls of that kind a clean run made.
int reached(const RecordingKernel& k, Fault fault) {
    // A failed and a short call share one counter, since either takes the place of an ordinary
    // call. A kind with a count of 0 gives its loop in the tests no passes.
    switch (fault) {
    case Fault::Open: return k.opens;
    case Fault::Read:
    case Fault::ShortRead: return k.reads;
    case Fault::Write:
    case Fault::ShortWrite: return k.writes;
    case Fault::Seek: return k.seeks;
    case Fault::Allocate: return k.allocations;
    }
    return 0;
}

// n counts from 0, up to one less than what reached gives. It has to be called before the request,
// whose calls are what the settings act on.
void inject(RecordingKernel& k, Fault fault, int n) {
    switch (fault) {
    case Fault::Open: k.failOpenAt = n; break;
    case Fault::Read: k.failReadAt = n; break;
    case Fault::ShortRead: k.shortReadAt = n; break;
    // n is captured by value because the function outlives this call. Writes other than the n-th
    // report their full count.
    case Fault::Write: k.writeResult = [n](int index, uint32_t count) { return index == n ? -1 : int32_t(count); }; break;
    case Fault::ShortWrite:
        // Half is rounded down, so a write of 9 bytes reports 4 and a write of 1 byte reports 0,
        // which is still short.
        k.writeResult = [n](int index, uint32_t count) { return index == n ? int32_t(count / 2) : int32_t(count); };
        break;
    case Fault::Seek: k.failSeekAt = n; break;
    case Fault::Allocate: k.failAllocateAt = n; break;
    }
}

const Fault AllFaults[] = {Fault::Open,       Fault::Read, Fault::ShortRead, Fault::Write,
                           Fault::ShortWrite, Fault::Seek, Fault::Allocate};

// load takes the row length from rows[0], so an image needs at least one row, and all rows have
// the same length.
struct Image {
    int32_t depth;
    int32_t width;
    std::vector<Bytes> rows;   // packed at depth
};

// Rows with runs, repeats and literals, so that every code kind is written.
Image makeImage(int32_t depth, int32_t width, int32_t height, unsigned seed) {
    std::mt19937 random(seed);
    Image image{depth, width, {}};
    // Rounded up to whole bytes: 77 pixels take 10 bytes at depth 1, 39 at depth 4 and 77 at depth
    // 8.
    const size_t rowBytes = (static_cast<size_t>(width) * depth + 7) / 8;
    for (int32_t y = 0; y < height; ++y) {
        Bytes row(rowBytes);
        // Row 0 never comes here, so there is always a row to copy. Of 9 rows, rows 1, 4 and 7
        // repeat the one before.
        if (y % 3 == 1) {
            row = image.rows.back();
        } else {
            // The first half is one long run and the rest is random: a row of 10 bytes starts with
            // five of 0x11.
            for (size_t x = 0; x < rowBytes; ++x) row[x] = x < rowBytes / 2 ? 0x11 : static_cast<uint8_t>(random());
        }
        image.rows.push_back(row);
    }
    return image;
}

int32_t save(RecordingKernel& kernel, const Image& image, savehost::SaveHost& host) {
    host.setImage(image.depth, image.width, image.rows);
    // Fills 2, 16 or 256 colours. At depth 8 the products wrap to a byte, so colour 86 gets 258 -
    // 256 = 2 as its first component.
    for (int i = 0; i < (1 << image.depth); ++i) host.setColor(i, uint8_t(i * 3), uint8_t(i * 5), uint8_t(255 - i));
    // Set before the request allocates anything; expectNothingHeld later checks the count of guard
    // violations.
    kernel.allocationGuardBytes = 8;
    return host.save("image.wpg");
}

// rowBytes must be set before the load, as onRow copies that many bytes from each row and is not
// told the length otherwise.
struct Loaded {
    std::vector<Bytes> rows;
    size_t rowBytes = 0;
    static int32_t onRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t, int32_t rowIndex,
                         int32_t, HostValue) {
        Loaded& loaded = *reinterpret_cast<Loaded*>(context);
        // Only the next row in order is accepted: after three rows the index must be 3. A skipped
        // or repeated row ends in an error, so rows[y] is always the row delivered as y.
        if (rowIndex != static_cast<int32_t>(loaded.rows.size())) return ResultBadFormat;
        loaded.rows.emplace_back(rowData, rowData + loaded.rowBytes);
        return ResultOk;
    }
};

int32_t load(RecordingKernel& kernel, const Image& image, Loaded& loaded) {
    kernel.allocationGuardBytes = 8;
    // The bitmap is described from the image and not through fltInfo, so the injected fault can
    // only strike calls of the load itself.
    BitmapDescriptor bitmap{};
    bitmap.width = image.width;
    bitmap.height = static_cast<int32_t>(image.rows.size());
    bitmap.depth = image.depth;
    bitmap.rowBytes = static_cast<int32_t>(image.rows[0].size());
    loaded.rowBytes = image.rows[0].size();
    FilterLoadRequest request{};
    request.path = u"image.wpg";
    request.bitmap = &bitmap;
    request.rowCallback = &Loaded::onRow;
    request.callbackContext = reinterpret_cast<HostValue>(&loaded);
    request.readBufferSize = 64;   // several refills even for a small file
    return fltLoad(&request);
}

int32_t info(RecordingKernel& kernel, FileInfoRecord& record) {
    const KernelFile file = kernel.hostOpen("image.wpg");
    FilterInfoRequest request{};
    request.file = file;
    request.info = &record;
    const int32_t result = fltInfo(&request);
    // Dropped whatever the result, so that a file expectNothingHeld still finds open was left by
    // fltInfo.
    kernel.openFiles.erase(file);   // the host's own handle
    return result;
}

void expectNothingHeld(const RecordingKernel& kernel, const std::string& where) {
    EXPECT_TRUE(kernel.liveAllocations.empty()) << where << ": " << kernel.liveAllocations.size() << " blocks live";
    EXPECT_TRUE(kernel.openFiles.empty()) << where << ": " << kernel.openFiles.size() << " files open";
    EXPECT_EQ(kernel.guardViolations, 0) << where;
}

// The parameter is the depth in bits per pixel.
class FaultInjection : public ::testing::TestWithParam<int32_t> {};

TEST_P(FaultInjection, EverySaveFaultEndsInADocumentedResult) {
    const Image image = makeImage(GetParam(), 77, 9, 7);
    RecordingKernel clean;
    savehost::SaveHost cleanHost(clean);
    ASSERT_EQ(save(clean, image, cleanHost), ResultOk);
    const Bytes good = clean.file("image.wpg");
    for (Fault fault : AllFaults) {
        // Runs are alike up to the fault, so every n below the clean count is reached, even if the
        // fault then cuts the run short.
        for (int n = 0; n < reached(clean, fault); ++n) {
            const std::string where = std::string(name(fault)) + " " + std::to_string(n);
            RecordingKernel kernel;
            savehost::SaveHost host(kernel);
            inject(kernel, fault, n);
            const int32_t result = save(kernel, image, host);
            static const std::set<int32_t> documented{ResultOk, ResultWriteFailed, ResultNoMemory,
                                                      ResultCreateFailed};
            EXPECT_EQ(documented.count(result), 1u) << where << ": " << result;
            EXPECT_EQ(host.releases, host.prepares) << where;
            // Together with the equality above this leaves two outcomes: neither called, when the
            // save fails before prepare, or each called once.
            EXPECT_LE(host.releases, 1) << where;
            expectNothingHeld(kernel, where);
            if (fault == Fault::Open) {
                EXPECT_EQ(result, ResultCreateFailed) << where;
            }
            if (fault == Fault::Allocate) {
                EXPECT_EQ(result, ResultNoMemory) << where;
            }
            if (fault == Fault::Write || fault == Fault::ShortWrite || fault == Fault::Seek) {
                EXPECT_EQ(result, ResultWriteFailed) << where;
            }
            // A success is a success only with the whole file written.
            if (result == ResultOk) {
                EXPECT_EQ(kernel.file("image.wpg"), good) << where;
            }
        }
    }
}

TEST_P(FaultInjection, EveryLoadAndInfoFaultEndsInADocumentedResult) {
    const Image image = makeImage(GetParam(), 77, 9, 11);
    Bytes file;
    {
        RecordingKernel kernel;
        savehost::SaveHost host(kernel);
        ASSERT_EQ(save(kernel, image, host), ResultOk);
        file = kernel.file("image.wpg");
    }
    RecordingKernel clean;
    clean.addFile("image.wpg", file);
    Loaded cleanRows;
    ASSERT_EQ(load(clean, image, cleanRows), ResultOk);
    // Stops the test here if the undisturbed round trip already differs, since the faulty loads
    // below are judged against the same rows.
    ASSERT_EQ(cleanRows.rows, image.rows);
    for (Fault fault : AllFaults) {
        for (int n = 0; n < reached(clean, fault); ++n) {
            const std::string where = std::string(name(fault)) + " " + std::to_string(n);
            RecordingKernel kernel;
            kernel.addFile("image.wpg", file);
            inject(kernel, fault, n);
            Loaded loaded;
            const int32_t result = load(kernel, image, loaded);
            static const std::set<int32_t> documented{ResultOk, ResultRowOverrun, ResultNoMemory, ResultBadFormat,
                                                      ResultOpenFailed};
            EXPECT_EQ(documented.count(result), 1u) << where << ": " << result;
            expectNothingHeld(kernel, where);
            if (fault == Fault::Open) {
                EXPECT_EQ(result, ResultOpenFailed) << where;
            }
            if (fault == Fault::Allocate) {
                EXPECT_EQ(result, ResultNoMemory) << where;
            }
            // Rows delivered before the fault are the file's rows.
            ASSERT_LE(loaded.rows.size(), image.rows.size()) << where;
            // After a failed seek the rows are compared only if the load reports ResultOk. For
            // other faults even the rows of a failed load must match; the assertion above keeps y
            // within image.rows.
            if (fault != Fault::Seek) {
                for (size_t y = 0; y < loaded.rows.size(); ++y) EXPECT_EQ(loaded.rows[y], image.rows[y]) << where << " row " << y;
            }
            if (result == ResultOk) {
                EXPECT_EQ(loaded.rows, image.rows) << where;
            }
        }
    }
    // Info needs a clean run of its own, because its calls are counted separately from those of
    // the load.
    RecordingKernel cleanInfo;
    cleanInfo.addFile("image.wpg", file);
    FileInfoRecord expected{};
    ASSERT_EQ(info(cleanInfo, expected), ResultOk);
    for (Fault fault : {Fault::Read, Fault::ShortRead, Fault::Seek}) {
        for (int n = 0; n < reached(cleanInfo, fault); ++n) {
            const std::string where = std::string("info, ") + name(fault) + " " + std::to_string(n);
            RecordingKernel kernel;
            kernel.addFile("image.wpg", file);
            inject(kernel, fault, n);
            FileInfoRecord record{};
            const int32_t result = info(kernel, record);
            EXPECT_TRUE(result == ResultOk || result == ResultBadFormat) << where << ": " << result;
            // A failed or short read must be reported as ResultBadFormat, while a failed seek may
            // also end in ResultOk.
            if (fault != Fault::Seek) {
                EXPECT_EQ(result, ResultBadFormat) << where;
            }
            if (result == ResultOk && fault != Fault::Seek) {
                EXPECT_EQ(std::memcmp(&record, &expected, sizeof record), 0) << where;
            }
            expectNothingHeld(kernel, where);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Depths, FaultInjection, ::testing::Values(1, 4, 8));

}  // namespace
