// SPDX-License-Identifier: MIT
// Saves, infos and loads of different files on many threads at once through
// the module and the real kernel give what one at a time gives. Built with
// ThreadSanitizer, this is also the check that the requests share nothing.
#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"
#include "scratch_dir.h"
#include "test_files.h"

namespace {

using Bytes = std::vector<uint8_t>;

// Sends eight made-up images through fltSave, fltInfo and fltLoad one at a time, then repeats
// those round trips on eight threads at once and compares the outcomes. An Image feeds a SaveHost,
// whose callbacks serve its rows to the save, and Rows collects what the load delivers. Each
// roundTrip builds its own host, requests and file, so the threads share just the images, which
// they read, the directory's path, and an outer vector in which each has its own element.
struct Image {
    int32_t depth;
    int32_t width;
    std::vector<Bytes> rows;
};

// Depths go 1, 4, 8 in turn while width and height grow with index, so no two images are alike:
// index 0 is 50 pixels by 20 rows at 1 bit, index 1 is 63 by 21 at 4 bits.
Image makeImage(int index) {
    Image image{index % 3 == 0 ? 1 : index % 3 == 1 ? 4 : 8, 50 + 13 * index, {}};
    // Rounds up to whole bytes: 50 pixels at 1 bit take (50 + 7) / 8 = 7. The spare bits of the
    // last byte are filled too, and must survive the round trip.
    const size_t rowBytes = (static_cast<size_t>(image.width) * image.depth + 7) / 8;
    for (int y = 0; y < 20 + index; ++y) {
        Bytes row(rowBytes);
        // Rows 3, 7, 11 and so on are one long run of 0x55; the others vary from byte to byte, so
        // both runs and literals get coded.
        for (size_t x = 0; x < rowBytes; ++x) row[x] = static_cast<uint8_t>(y % 4 == 3 ? 0x55 : (x * 7 + y * 3 + index) / (1 + x % 5));
        image.rows.push_back(row);
    }
    return image;
}

// The save's host: rows served from an Image.
struct SaveHost {
    const Image* image = nullptr;
    BitmapDescriptor source{};
    BitmapDescriptor work{};
    PaletteBlock palette{};
    std::vector<uint8_t> slots;
    int releases = 0;

    static int32_t QM_CDECL prepare(BitmapDescriptor*, BitmapDescriptor** workBitmap, int32_t, SaveCookie* cookie,
                                       uint8_t** rowBuffer, int32_t rowSlots, HostValue, HostValue,
                                       PaletteBlock** palette) {
        // The cookie is the host's address, set by roundTrip. Here and in release it arrives by
        // pointer, in fetch by value.
        SaveHost& host = *reinterpret_cast<SaveHost*>(*cookie);
        // The host owns the row buffer, so the pointer handed out holds until the next assign or
        // the host's end.
        host.slots.assign(static_cast<size_t>(rowSlots) * static_cast<size_t>(host.work.rowBytes), 0);
        *workBitmap = &host.work;
        *rowBuffer = host.slots.data();
        *palette = &host.palette;
        return ResultOk;
    }
    static int32_t QM_CDECL fetch(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowData, int32_t rowIndex, int32_t,
                                     SaveCookie cookie, HostValue, HostValue, PaletteBlock*) {
        const SaveHost& host = *reinterpret_cast<SaveHost*>(cookie);
        const Bytes& row = host.image->rows[static_cast<size_t>(rowIndex)];
        // Fits one slot because roundTrip takes work.rowBytes from row 0 and makeImage gives an
        // image's rows one length.
        std::memcpy(rowData, row.data(), row.size());
        return ResultOk;
    }
    static int32_t QM_CDECL release(BitmapDescriptor*, BitmapDescriptor**, SaveCookie* cookie, uint8_t**,
                                       PaletteBlock**) {
        ++reinterpret_cast<SaveHost*>(*cookie)->releases;
        return ResultOk;
    }
};

// Holds no path or handle, so outcomes of one image saved under different names can be equal.
struct Outcome {
    int32_t saved = 0;
    int32_t described = 0;
    int32_t loaded = 0;
    int releases = 0;
    int32_t width = 0;
    Bytes file;
    std::vector<Bytes> rows;
    // A field added to Outcome must be compared here too, or a difference in it goes unnoticed.
    bool operator==(const Outcome& o) const {
        return saved == o.saved && described == o.described && loaded == o.loaded && releases == o.releases &&
               width == o.width && file == o.file && rows == o.rows;
    }
};

struct Rows {
    size_t rowBytes = 0;
    std::vector<Bytes> rows;
    static int32_t QM_CDECL onRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t, int32_t,
                                     int32_t, HostValue) {
        Rows& rows = *reinterpret_cast<Rows*>(context);
        // The length comes from rowBytes, which must be set before the load; left at 0, it would
        // store empty rows.
        rows.rows.emplace_back(rowData, rowData + rows.rowBytes);
        return ResultOk;
    }
};

// The order matters: info and load read the file that the save wrote. Results are returned, not
// asserted, so worker threads can run this and leave the judging to the test body.
Outcome roundTrip(const Image& image, const std::filesystem::path& path) {
    Outcome outcome;
    const std::u16string name = path.u16string();
    SaveHost host;
    host.image = &image;
    host.source.width = host.work.width = image.width;
    host.source.height = host.work.height = static_cast<int32_t>(image.rows.size());
    host.source.depth = host.work.depth = image.depth;
    host.source.rowBytes = host.work.rowBytes = static_cast<int32_t>(image.rows[0].size());
    host.source.colorCount = host.work.colorCount = 1 << image.depth;
    for (int i = 0; i < (1 << image.depth); ++i) host.palette.entries[i][0] = static_cast<uint8_t>(i);
    FilterSaveRequest save{};
    save.path = name.c_str();
    save.bitmap = &host.source;
    save.depth = image.depth;
    save.cookie = reinterpret_cast<HostValue>(&host);
    save.prepare = &SaveHost::prepare;
    save.fetchRow = &SaveHost::fetch;
    save.release = &SaveHost::release;
    outcome.saved = fltSave(&save);
    outcome.releases = host.releases;
    outcome.file = testfiles::readFile(path.string());

    const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenReadOnly, 0);
    FileInfoRecord record{};
    FilterInfoRequest info{};
    info.file = file;
    info.info = &record;
    outcome.described = fltInfo(&info);
    outcome.width = record.width;
    KernelCloseFile(file);

    // The load gets its own copy of the descriptor, so nothing it changes there reaches the host.
    BitmapDescriptor bitmap = host.source;
    Rows rows;
    rows.rowBytes = image.rows[0].size();
    FilterLoadRequest load{};
    load.path = name.c_str();
    load.bitmap = &bitmap;
    load.rowCallback = &Rows::onRow;
    load.callbackContext = reinterpret_cast<HostValue>(&rows);
    // Small on purpose: a file longer than 100 bytes can't fit in the buffer at once.
    load.readBufferSize = 100;
    outcome.loaded = fltLoad(&load);
    outcome.rows = rows.rows;
    return outcome;
}

TEST(Threads, SavesInfosAndLoadsOfDifferentFilesAtOnceGiveTheSameResults) {
    const ScratchDir dir;
    constexpr int Threads = 8;
    constexpr int Rounds = 6;
    std::vector<Image> images;
    std::vector<Outcome> alone;
    for (int i = 0; i < Threads; ++i) {
        images.push_back(makeImage(i));
        alone.push_back(roundTrip(images.back(), dir.path() / ("alone" + std::to_string(i) + ".wpg")));
        // Asserted before a thread exists: returning from the test with unjoined threads would end
        // the process.
        ASSERT_EQ(alone.back().saved, ResultOk) << i;
        // Shows that the baseline itself is right, not merely repeatable.
        ASSERT_EQ(alone.back().rows, images.back().rows) << i;
    }
    // Sized before the threads start, so the outer vector never moves while each thread appends to
    // its own element.
    std::vector<std::vector<Outcome>> seen(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        // t is copied because the loop goes on changing it; the rest is captured by reference and
        // outlives the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                // Thread 7 in round 2 takes image (7 + 2) % 8 = 1. Threads may read one image
                // together, but the path holds t and round, so they never share a file.
                const int which = (t + round) % Threads;
                const std::filesystem::path path =
                    dir.path() / ("t" + std::to_string(t) + "r" + std::to_string(round) + ".wpg");
                seen[static_cast<size_t>(t)].push_back(roundTrip(images[static_cast<size_t>(which)], path));
                std::filesystem::remove(path);
            }
        });
    }
    // Joining makes the threads' writes to seen visible here, so it must come before the
    // comparison.
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < Threads; ++t) {
        for (int round = 0; round < Rounds; ++round) {
            EXPECT_TRUE(seen[static_cast<size_t>(t)][static_cast<size_t>(round)] ==
                        alone[static_cast<size_t>((t + round) % Threads)])
                << "thread " << t << " round " << round;
        }
    }
}

}  // namespace
