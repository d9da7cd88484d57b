// SPDX-License-Identifier: MIT
// Saves and loads through the built module and the real kernel library, on
// real files: every depth in both row orders, file names beyond ASCII, files
// that cannot be opened or created, and requests on several threads at once.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <filesystem>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

using Bytes = std::vector<uint8_t>;

int32_t packedRowBytes(int32_t depth, int32_t width) {
    return depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
}

// An image as a host holds it: rows in its bitmap's row order, packed at its
// depth, and a palette of blue, green, red, 0.
struct Image {
    int32_t depth = 8;
    int32_t width = 0;
    int32_t height = 0;
    int32_t rowOrder = RowOrderTopFirst;
    int32_t colorCount = 0;
    int32_t resolution = 300;
    std::vector<Bytes> rows;
    Bytes palette = Bytes(BitmapPaletteEntries * PaletteEntryBytes);

    // The rows as a file stores them, the top row first.
    std::vector<Bytes> topFirst() const {
        return rowOrder == RowOrderBottomFirst ? std::vector<Bytes>(rows.rbegin(), rows.rend()) : rows;
    }
};

// Random pixels with runs among them, so that every row code is used. The
// bytes 0x0A, 0x0D and 0x1A come up in every image of more than a few rows.
Image randomImage(std::mt19937& engine, int32_t depth, int32_t width, int32_t height, int32_t rowOrder) {
    Image image;
    image.depth = depth;
    image.width = width;
    image.height = height;
    image.rowOrder = rowOrder;
    image.colorCount = 1 << depth;
    image.resolution = int32_t(72 + engine() % 600);
    for (int32_t r = 0; r < height; ++r) {
        Bytes row(size_t(packedRowBytes(depth, width)));
        for (size_t i = 0; i < row.size(); ++i) {
            row[i] = (i > 0 && engine() % 3 == 0) ? row[i - 1] : uint8_t(engine());
        }
        if (r > 0 && engine() % 5 == 0) row = image.rows.back();
        image.rows.push_back(row);
    }
    for (size_t i = 0; i < image.palette.size(); ++i) image.palette[i] = i % 4 == 3 ? 0 : uint8_t(engine());
    // A 1-bit image with white first is stored complemented; black first here.
    if (depth == 1) image.palette[2] = 0;
    return image;
}

// One save's host: the source and work bitmaps, the two row slots and the
// palette that prepare hands out, and the rows that fetchRow was asked for.
struct SaveHost {
    const Image* image = nullptr;
    BitmapDescriptor bitmap{};
    PaletteBlock palette{};
    Bytes slots;
    std::vector<int32_t> fetched;
    int prepares = 0;
    int releases = 0;

    static int32_t prepare(BitmapDescriptor* source, BitmapDescriptor** work, int32_t, SaveCookie* cookie,
                           uint8_t** rowBuffer, int32_t rowSlots, HostValue, HostValue, PaletteBlock** palette) {
        SaveHost& host = *reinterpret_cast<SaveHost*>(*cookie);
        ++host.prepares;
        host.slots.assign(size_t(source->rowBytes) * size_t(rowSlots), 0);
        *work = source;
        *rowBuffer = host.slots.data();
        *palette = &host.palette;
        return 1;
    }
    static int32_t fetchRow(BitmapDescriptor*, BitmapDescriptor*, uint8_t* rowData, int32_t rowIndex, int32_t,
                            SaveCookie cookie, HostValue, HostValue, PaletteBlock*) {
        SaveHost& host = *reinterpret_cast<SaveHost*>(cookie);
        host.fetched.push_back(rowIndex);
        const Bytes& row = host.image->rows.at(size_t(rowIndex));
        std::memcpy(rowData, row.data(), row.size());
        return 1;
    }
    static int32_t release(BitmapDescriptor*, BitmapDescriptor**, SaveCookie* cookie, uint8_t**, PaletteBlock**) {
        ++reinterpret_cast<SaveHost*>(*cookie)->releases;
        return 1;
    }

    int32_t save(const Image& source, const std::u16string& path) {
        image = &source;
        bitmap.width = source.width;
        bitmap.height = source.height;
        bitmap.depth = source.depth;
        bitmap.rowBytes = packedRowBytes(source.depth, source.width);
        bitmap.colorCount = source.colorCount;
        bitmap.rowOrder = source.rowOrder;
        bitmap.xResolution = source.resolution;
        bitmap.yResolution = source.resolution + 1;
        std::memcpy(palette.entries, source.palette.data(), source.palette.size());
        FilterSaveRequest request{};
        request.path = path.c_str();
        request.bitmap = &bitmap;
        request.depth = source.depth;
        request.cookie = reinterpret_cast<SaveCookie>(this);
        request.prepare = &prepare;
        request.fetchRow = &fetchRow;
        request.release = &release;
        return fltSave(&request);
    }
};

// What a load delivers: its result, the rows in delivery order and the bitmap
// that the module and the kernel filled in.
struct Loaded {
    int32_t result = 0;
    int32_t rowBytes = 0;
    std::vector<Bytes> rows;
    BitmapDescriptor bitmap{};

    static int32_t onRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t, int32_t, int32_t,
                         HostValue) {
        Loaded& load = *reinterpret_cast<Loaded*>(context);
        load.rows.emplace_back(rowData, rowData + load.rowBytes);
        return 1;
    }
};

Loaded load(const std::u16string& path, int32_t depth, int32_t width, uint32_t readBufferSize = 4096) {
    Loaded out;
    out.rowBytes = packedRowBytes(depth, width);
    out.bitmap.width = width;
    out.bitmap.height = 1;
    out.bitmap.depth = 32;
    FilterLoadRequest request{};
    request.path = path.c_str();
    request.bitmap = &out.bitmap;
    request.rowCallback = &Loaded::onRow;
    request.readBufferSize = readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&out);
    out.result = fltLoad(&request);
    return out;
}

void expectLoadsBack(const Image& image, const std::u16string& path, uint32_t readBufferSize) {
    const Loaded loaded = load(path, image.depth, image.width, readBufferSize);
    ASSERT_EQ(loaded.result, ResultOk);
    EXPECT_TRUE(loaded.rows == image.topFirst()) << "rows differ";
    EXPECT_EQ(loaded.bitmap.xResolution, image.resolution);
    EXPECT_EQ(loaded.bitmap.yResolution, image.resolution + 1);
    EXPECT_EQ(loaded.bitmap.colorCount, image.colorCount);
    ASSERT_EQ(loaded.bitmap.hostPaletteCount, image.colorCount);
    EXPECT_EQ(std::memcmp(loaded.bitmap.hostPalette, image.palette.data(), size_t(image.colorCount) * 4), 0);
}

}  // namespace

TEST(SaveLoad, EveryDepthInBothRowOrdersComesBackAsSaved) {
    ScratchDir dir;
    std::mt19937 engine(7);
    struct Size { int32_t width, height; };
    for (int32_t depth : {1, 4, 8}) {
        for (int32_t rowOrder : {RowOrderTopFirst, RowOrderBottomFirst}) {
            for (Size size : {Size{1, 1}, Size{13, 7}, Size{300, 41}}) {
                SCOPED_TRACE("depth " + std::to_string(depth) + " row order " + std::to_string(rowOrder) + " " +
                             std::to_string(size.width) + "x" + std::to_string(size.height));
                const Image image = randomImage(engine, depth, size.width, size.height, rowOrder);
                const std::u16string path = dir.file(u"image.wpg");
                SaveHost host;
                ASSERT_EQ(host.save(image, path), ResultOk);
                EXPECT_EQ(host.prepares, 1);
                EXPECT_EQ(host.releases, 1);
                std::vector<int32_t> order;
                for (int32_t r = 0; r < size.height; ++r) {
                    order.push_back(rowOrder == RowOrderBottomFirst ? size.height - 1 - r : r);
                }
                EXPECT_EQ(host.fetched, order);
                for (uint32_t readBufferSize : {1u, 4096u}) expectLoadsBack(image, path, readBufferSize);
            }
        }
    }
}

TEST(SaveLoad, FileNamesBeyondAsciiAreSavedAndLoadedUnderTheirName) {
    ScratchDir dir;
    std::mt19937 engine(11);
    const Image image = randomImage(engine, 4, 20, 5, RowOrderTopFirst);
    // é (Latin-1), 中 (beyond Latin-1) and U+1F600 (a surrogate pair).
    const std::u16string name = u"caf\u00E9_\u4E2D_\U0001F600.wpg";
    SaveHost host;
    ASSERT_EQ(host.save(image, dir.file(name)), ResultOk);
    EXPECT_TRUE(fs::is_regular_file(dir.path() / fs::path(name)));
    expectLoadsBack(image, dir.file(name), 4096);
}

TEST(SaveLoad, FilesThatCannotBeOpenedOrCreatedFailWithTheirCodes) {
    ScratchDir dir;
    const Loaded missing = load(dir.file(u"missing.wpg"), 8, 4);
    EXPECT_EQ(missing.result, ResultOpenFailed);
    EXPECT_TRUE(missing.rows.empty());

    std::mt19937 engine(3);
    const Image image = randomImage(engine, 8, 4, 2, RowOrderTopFirst);
    // A missing directory, and a directory where the file would go.
    for (const std::u16string& path : {dir.file(u"no-such-dir/image.wpg"), dir.path().u16string()}) {
        SaveHost host;
        EXPECT_EQ(host.save(image, path), ResultCreateFailed);
        EXPECT_EQ(host.prepares, 1);
        EXPECT_EQ(host.releases, 1);
        EXPECT_TRUE(host.fetched.empty());
    }
    EXPECT_FALSE(fs::exists(dir.path() / "no-such-dir"));
}

TEST(SaveLoad, RequestsOnSeveralThreadsAtOnceKeepToTheirOwnFiles) {
    ScratchDir dir;
    constexpr int Threads = 6;
    constexpr int Rounds = 8;
    std::vector<Image> images;
    std::mt19937 engine(5);
    for (int t = 0; t < Threads; ++t) {
        images.push_back(randomImage(engine, t % 2 ? 8 : 4, 40 + 9 * t, 30 + t,
                                     t % 3 ? RowOrderTopFirst : RowOrderBottomFirst));
    }
    std::vector<int> failures(Threads, 0);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            const Image& image = images[size_t(t)];
            const std::u16string path = dir.file(u"thread" + std::u16string(1, char16_t(u'0' + t)) + u".wpg");
            for (int round = 0; round < Rounds; ++round) {
                SaveHost host;
                const Loaded loaded = host.save(image, path) == ResultOk
                                          ? load(path, image.depth, image.width, uint32_t(1 + 61 * round))
                                          : Loaded{};
                if (loaded.result != ResultOk || loaded.rows != image.topFirst()) ++failures[size_t(t)];
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    EXPECT_EQ(failures, std::vector<int>(Threads, 0));
}
