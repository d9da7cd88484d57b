// SPDX-License-Identifier: MIT
// The built module with the real kernel library, on real files.
#include <gtest/gtest.h>

#include <dirent.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"
#include "test_files.h"

// On Win32 a host finds the hook by its decorated export name (tests/win32).
#if !defined(_WIN32)
TEST(Module, LoadHookRegistersAnAddressInTheModule) {
    EXPECT_EQ(VELT_Load(), 1);
    // A local variable lies in no loaded module's image, so this address must be refused, while
    // the load hook above registers one that does.
    int onTheStack = 0;
    EXPECT_EQ(KernelRegisterModule(&onTheStack), 0) << "the kernel takes only an address inside a module";
}
#endif

namespace {

// The build supplies the directory. Both corpus tests skip when it does not exist, so a checkout
// without the corpus still passes.
const std::string CorpusDir = WPG_CORPUS_DIR;

// Widens one char to one UTF-16 unit, with no decoding, so it holds for ASCII paths only: é in
// UTF-8 (C3 A9) would become two wrong units and name another file.
std::u16string ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

// Gives bare names, not paths, and an empty list when the directory cannot be opened; callers add
// CorpusDir themselves.
std::vector<std::string> corpusFiles() {
    std::vector<std::string> names;
    if (DIR* dir = ::opendir(CorpusDir.c_str())) {
        while (dirent* entry = ::readdir(dir)) {
            std::string name = entry->d_name;
            // The length test must come first: for ".." the start position 2 - 4 would wrap around
            // and compare would throw. The match is case-sensitive.
            if (name.size() > 4 && name.compare(name.size() - 4, 4, ".wpg") == 0) names.push_back(name);
        }
        ::closedir(dir);
    }
    // readdir promises no order; sorting makes failures appear in the same order on every run.
    std::sort(names.begin(), names.end());
    return names;
}

struct InfoResult {
    int32_t result;
    FileInfoRecord info;
};

// Plays the host for one fltInfo call: it opens the file, lends the handle and closes it again
// afterwards. The open is checked with EXPECT because gtest's ASSERT macros need a function that
// returns void.
InfoResult infoOf(const std::string& path) {
    InfoResult out{};
    KernelFile file = KernelOpenFile(ascii16(path).c_str(), 0, 0x100);
    EXPECT_NE(file, NoKernelFile) << path;
    FilterInfoRequest request{};
    request.file = file;
    request.info = &out.info;
    out.result = fltInfo(&request);
    KernelCloseFile(file);
    return out;
}

struct LoadResult {
    int32_t result = 0;
    int32_t rows = 0;
    // Starts one below the first row, so that countRow expects index 0 first.
    int32_t lastIndex = -1;
    BitmapDescriptor bitmap{};
};

// Checks that rows arrive from 0 upwards without gap or repeat. The context is the address of
// loadOf's LoadResult, so it is valid only while that call runs.
int32_t countRow(HostValue context, BitmapDescriptor*, uint8_t*, int32_t, int32_t rowIndex, int32_t,
                 HostValue) {
    LoadResult& load = *reinterpret_cast<LoadResult*>(context);
    EXPECT_EQ(rowIndex, load.lastIndex + 1);
    // Follows the index received, not the one expected, so one gap gives one failure: for rows 0,
    // 1, 3, 4 only 3 is reported.
    load.lastIndex = rowIndex;
    ++load.rows;
    return 1;
}

LoadResult loadOf(const std::string& path, uint32_t readBufferSize) {
    LoadResult out;
    out.bitmap.width = 1;
    out.bitmap.height = 1;
    out.bitmap.depth = 32;
    // The request keeps only a pointer to the characters, so the string needs a name to outlive
    // the fltLoad call; a temporary would be gone by then.
    std::u16string path16 = ascii16(path);
    FilterLoadRequest request{};
    request.path = path16.c_str();
    request.bitmap = &out.bitmap;
    request.rowCallback = &countRow;
    request.readBufferSize = readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&out);
    out.result = fltLoad(&request);
    return out;
}

}  // namespace

namespace {

struct Expected {
    const char* name;
    // The codes in the table are plain numbers: 1 is ResultOk, -9 ResultBadFormat and 0
    // ResultRowOverrun.
    int32_t info;            // fltInfo's result
    // Compared only where the call that reports them succeeds. A resolution or colorCount of -1 is
    // not checked, while a colorCount of 0 is a real expectation: a bitmap without a map.
    int32_t width, height, depth, resolution, colorCount;  // as fltInfo and fltLoad report them
    int32_t load;            // fltLoad's result, whatever the read buffer's size
    // Counts also for a failed load, since rows before the fault are still delivered: an overrun
    // in row 207, counted from 0, leaves 207 rows.
    int32_t rows;            // rows delivered
    const char* reason;
};

// What each corpus file gives; the same for every read buffer size.
const Expected Corpus[] = {
    {"gm_input1_4.wpg", 1, 31, 32, 4, 75, 16, 1, 32, "odd width, 16-entry map"},
    {"gm_input1_8_1.wpg", 1, 32, 32, 1, 300, 256, 1, 32, "the first bitmap, a type-2 record, after two maps"},
    {"im7w_box_bilevel.wpg", 1, 33, 20, 1, 75, 0, 1, 20, "1-bit, no map"},
    {"im7w_checker.wpg", 1, 64, 48, 1, 75, 0, 1, 48, "1-bit, no map"},
    {"im7w_granite_gray.wpg", 1, 128, 128, 4, 75, 16, 1, 128, "4-bit"},
    {"im7w_hgrad_64.wpg", 1, 300, 40, 8, 75, 256, 1, 40, "8-bit, rows coded in full"},
    {"im7w_logo_16.wpg", 1, 640, 480, 4, 75, 16, 1, 480, "4-bit"},
    {"im7w_logo_mono.wpg", 1, 640, 480, 1, 75, 0, 1, 480, "1-bit, no map"},
    {"im7w_netscape.wpg", 1, 216, 144, 8, 75, 256, 1, 144, "8-bit, runs only"},
    {"im7w_rose69_16.wpg", 1, 69, 45, 4, 75, 16, 1, 45, "4-bit, odd width"},
    {"im7w_rose_16.wpg", 1, 70, 46, 4, 75, 16, 1, 46, "4-bit"},
    {"im7w_rose_256.wpg", 1, 70, 46, 8, 75, 256, 1, 46, "map in the word length form"},
    {"im7w_rose_mono.wpg", 1, 70, 46, 1, 75, 0, 1, 46, "width not a multiple of 8"},
    {"neg_exiftool_WPG_vector.wpg", -9, 0, 0, 0, 0, 0, -9, 0, "vector records only: the end record comes before any bitmap"},
    {"neg_gm_input2_4_wpg2.wpg", -9, 0, 0, 0, 0, 0, -9, 0, "major version 2"},
    {"neg_gm_input2_8_wpg2.wpg", -9, 0, 0, 0, 0, 0, -9, 0, "major version 2"},
    {"neg_imagemagick_PerlMagick_input_wpg2.wpg", -9, 0, 0, 0, 0, 0, -9, 0, "major version 2"},
    {"fuzz_fgm_id_000015.wpg", 1, 3, 2, 1, -1, -1, 0, 0, "a run overruns row 0"},
    {"fuzz_fgm_id_000142.wpg", 1, 1, 65328, 8, -1, -1, 0, 207,
     "rows go on into the junk records after the bitmap until a code overruns row 207"},
    {"fuzz_fgm_id_000169.wpg", 1, 200, 48, 8, -1, -1, 0, 1, "codes run past the end of row 1"},
    {"fuzz_fgm_id_000560.wpg", 1, 200, 144, 8, -1, 256, 1, 144, "junk around the bitmap; all rows decode"},
    {"fuzz_fgm_id_001021.wpg", 1, 127, 12336, 2, -1, -1, -9, 0, "depth 2: fltInfo reports it, fltLoad refuses it"},
    {"fuzz_fgm_id_001479.wpg", 1, 515, 14, 1, -1, -1, 0, 0, "literals run past row 0"},
};

}  // namespace

TEST(Module, CorpusFilesGiveTheirKnownResults) {
    if (!std::filesystem::is_directory(CorpusDir)) GTEST_SKIP() << "no corpus at " << CorpusDir;
    for (const Expected& e : Corpus) {
        const std::string path = CorpusDir + "/" + e.name;
        InfoResult info = infoOf(path);
        EXPECT_EQ(info.result, e.info) << e.name << ": " << e.reason;
        if (e.info == ResultOk) {
            EXPECT_EQ(info.info.width, e.width) << e.name;
            EXPECT_EQ(info.info.height, e.height) << e.name;
            EXPECT_EQ(info.info.depth, e.depth) << e.name;
            if (e.resolution >= 0) {
                EXPECT_EQ(info.info.xResolution, e.resolution) << e.name;
            }
        }
        // From a single byte, through 7, which lines up with no two- or four-byte field, to 64
        // KiB: one expected result for all of them shows that it does not matter where a refill
        // falls.
        for (uint32_t size : {1u, 7u, 4096u, 1u << 16}) {
            LoadResult load = loadOf(path, size);
            EXPECT_EQ(load.result, e.load) << e.name << " buffer " << size << ": " << e.reason;
            EXPECT_EQ(load.rows, e.rows) << e.name << " buffer " << size;
            if (e.colorCount >= 0 && e.load == ResultOk) {
                EXPECT_EQ(load.bitmap.colorCount, e.colorCount) << e.name;
            }
        }
    }
}

// Goes by the directory where the test above goes by the table, so together they catch a listed
// file that is gone and a present file that is not listed.
TEST(Module, EveryCorpusFileGivesAResultCode) {
    if (!std::filesystem::is_directory(CorpusDir)) GTEST_SKIP() << "no corpus at " << CorpusDir;
    const std::vector<std::string> names = corpusFiles();
    // Keeps an unreadable or nearly empty directory from passing with nothing checked; the table
    // itself has 23 entries.
    ASSERT_GE(names.size(), 20u) << CorpusDir;
    for (const std::string& name : names) {
        const std::string path = CorpusDir + "/" + name;
        InfoResult info = infoOf(path);
        EXPECT_TRUE(info.result == ResultOk || info.result == ResultBadFormat) << name;
        LoadResult load = loadOf(path, 512);
        EXPECT_TRUE(load.result == ResultOk || load.result == ResultBadFormat ||
                    load.result == ResultRowOverrun) << name;
        // Checks the two entry points against each other without the table. Both must succeed: a
        // file can pass fltInfo and still be refused by fltLoad, as the depth 2 one is.
        if (info.result == ResultOk && load.result == ResultOk) {
            EXPECT_EQ(load.rows, info.info.height) << name;
        }
        bool known = std::any_of(std::begin(Corpus), std::end(Corpus),
                                 [&](const Expected& e) { return name == e.name; });
        EXPECT_TRUE(known) << name << " is new: add it to the table with its reason";
    }
}

namespace {

// Writes bytes to a fresh file in the build's temporary directory.
std::string scratchFile(const std::string& name, const testfiles::Bytes& bytes) {
    // The path depends on the name alone, so each test needs a name of its own, and removes the
    // file itself.
    std::string path = std::string(::testing::TempDir()) + "wpg_module_" + name;
    testfiles::writeFile(path, bytes);
    return path;
}

}  // namespace

TEST(Module, InfoLeavesTheHostsFileOpenWhereverTheScanLeftIt) {
    using testfiles::hex;
    testfiles::Bytes bytes = testfiles::WpgBuilder().start(4, 3).bitmap(4, 3, 8, hex("84 01 84 02 84 03"))
                                 .end().bytes();
    const std::string path = scratchFile("info.wpg", bytes);
    // Opened here and not through infoOf, which closes the handle before the position could be
    // looked at.
    KernelFile file = KernelOpenFile(ascii16(path).c_str(), 0, 0x100);
    ASSERT_NE(file, NoKernelFile);
    // Leaves the position away from the start, so fltInfo succeeds only if it finds the start of
    // the file by itself.
    KernelSeekFile(file, 9, 0, 0);
    FileInfoRecord info{};
    FilterInfoRequest request{};
    request.file = file;
    request.info = &info;
    ASSERT_EQ(fltInfo(&request), ResultOk);
    EXPECT_EQ(info.width, 4);
    // A seek by 0 from the current position moves nothing and returns where the scan stopped.
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 1), 40u) << "on the first code";
    EXPECT_EQ(KernelCloseFile(file), 1) << "still open";
    std::remove(path.c_str());
}

TEST(Module, TruncatedFilesDeliverTheRowsTheyHoldThenBadFormat) {
    using testfiles::hex;
    // Three rows are declared but the codes hold two: 84 01 is a run of four pixels of value 1 and
    // fills row 0, 84 02 fills row 1, and the file ends where row 2 should begin.
    testfiles::Bytes bytes = testfiles::WpgBuilder().bitmap(4, 3, 8, hex("84 01 84 02")).bytes();
    const std::string path = scratchFile("cut.wpg", bytes);
    for (uint32_t size : {1u, 2u, 3u, 4096u}) {
        LoadResult load = loadOf(path, size);
        EXPECT_EQ(load.result, ResultBadFormat) << size;
        EXPECT_EQ(load.rows, 2) << size;
    }
    std::remove(path.c_str());
}
