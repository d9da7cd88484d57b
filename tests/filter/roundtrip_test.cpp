// SPDX-License-Identifier: MIT
// Images saved by fltSave and read back by fltInfo and fltLoad: the rows come
// back as they were fetched, with the size, resolutions and colours written.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"
#include "recording_kernel.h"
#include "save_host.h"
#include "test_files.h"

using savehost::SaveHost;
using testfiles::Bytes;
using testfiles::toHex;

namespace {

// Gives the bytes one row occupies, rounded up to a whole byte. A width of 9 takes 2 bytes at
// depth 1, 5 at depth 4 and 9 at depth 8; a width of 0 takes none.
int32_t packed(int32_t depth, int32_t width) {
    return depth == 1 ? (width + 7) / 8 : depth == 4 ? (width + 1) / 2 : width;
}

// A deterministic source of numbers: the engine's raw output, which the
// standard fixes, without the library's distributions, which it does not.
class Dice {
public:
    explicit Dice(uint32_t seed) : engine_(seed) {}
    // The result lies in 0 to n - 1. With n of 0 the engine is not advanced, so such a call does
    // not shift the numbers that follow.
    uint32_t below(uint32_t n) { return n == 0 ? 0 : uint32_t(engine_() % n); }
    uint8_t byte() { return uint8_t(engine_()); }
    bool chance(uint32_t percent) { return below(100) < percent; }

private:
    std::mt19937 engine_;
};

// Repeated fills its rows exactly as Random does; it differs only in randomImage, where it raises
// the share of repeated rows. randomImage casts a number from 0 to 2 to this type, so a new style
// needs that range widened.
enum class Rows { Random, RunHeavy, Repeated };

Bytes randomRow(Dice& dice, int32_t bytes, Rows style) {
    Bytes row(static_cast<size_t>(bytes));
    if (style != Rows::RunHeavy) {
        for (uint8_t& b : row) b = dice.byte();
        return row;
    }
    // Long stretches of 00 and FF, runs of other values, a few single bytes.
    size_t i = 0;
    // Each pass lays down one stretch, and the row's end cuts the last one short. Picks 0 to 2
    // repeat a single value for up to 600 bytes, pick 3 writes one to three fresh bytes, and pick
    // 4 alternates 00 and FF. A row of no bytes skips the loop.
    while (i < row.size()) {
        uint32_t pick = dice.below(5);
        uint8_t value = pick == 0 ? 0x00 : pick == 1 ? 0xFF : pick == 2 ? dice.byte() : 0;
        size_t length = pick == 3 ? 1 + dice.below(3) : 1 + dice.below(600);
        for (size_t k = 0; k < length && i < row.size(); ++k, ++i) {
            row[i] = pick == 3 ? dice.byte() : pick == 4 && k % 2 ? 0xFF : value;
        }
    }
    return row;
}

// Repeat lengths around the places where one repeat code ends and the next begins.
uint32_t repeatLength(Dice& dice) {
    static const uint32_t lengths[] = {1, 1, 2, 3, 254, 255, 256, 257, 510, 511, 512, 600};
    return lengths[dice.below(sizeof lengths / sizeof lengths[0])];
}

struct Image {
    int32_t depth = 8;
    int32_t width = 0;
    int32_t colorCount = 0;
    int32_t rowOrder = RowOrderTopFirst;
    // Passed to the host's setImage along with the rows; the rows held here contain no padding
    // themselves.
    int32_t slotPadding = 0;
    int32_t xResolution = 0;
    int32_t yResolution = 0;
    std::vector<Bytes> rows;
    PaletteBlock palette{};
    uint32_t longestRepeat = 0;  // most consecutive equal rows, in fetch order
};

void setColor(PaletteBlock& p, int i, uint8_t red, uint8_t green, uint8_t blue) {
    p.entries[i][0] = blue;
    p.entries[i][1] = green;
    p.entries[i][2] = red;
    // A filler for the fourth byte, 7 for entry 0 and 38 for entry 1. The palette set on loading
    // is expected to hold 0 there, so a filler that came through would show up.
    p.entries[i][3] = uint8_t(i * 31 + 7);
}

Image randomImage(Dice& dice, uint32_t bigHeightPercent) {
    Image image;
    static const int32_t depths[] = {1, 4, 8};
    image.depth = depths[dice.below(3)];
    // One image in ten gets a width of 0, 1 or 2, so that empty and one-byte rows turn up
    // regularly.
    image.width = dice.chance(10) ? int32_t(dice.below(3)) : int32_t(dice.below(400));
    // Half the images ask for bottom first outright. The others take a value from 0 to 3, and
    // roundTrip expects every value but RowOrderBottomFirst to give the rows from the top.
    image.rowOrder = dice.chance(50) ? RowOrderBottomFirst : int32_t(dice.below(4));
    image.slotPadding = dice.chance(50) ? 0 : int32_t(dice.below(9));
    // The range goes past 65535 on purpose: roundTrip expects only the low 16 bits back, so 69999
    // returns as 4463.
    image.xResolution = int32_t(dice.below(70000));
    image.yResolution = int32_t(dice.below(70000));
    for (int i = 0; i < 256; ++i) setColor(image.palette, i, dice.byte(), dice.byte(), dice.byte());
    if (image.depth == 1) {
        switch (dice.below(4)) {
            case 0:  // black first
                setColor(image.palette, 0, 0, 0, 0);
                setColor(image.palette, 1, 255, 255, 255);
                break;
            case 1:  // white first
                setColor(image.palette, 0, 255, 255, 255);
                setColor(image.palette, 1, 0, 0, 0);
                break;
            case 2:  // red 255 and 0 with any green and blue: complemented too
                image.palette.entries[0][2] = 255;
                image.palette.entries[1][2] = 0;
                break;
            default:
                break;
        }
        // Tested on the finished palette, since the random colours of the default case could match
        // too. Such an image needs both colours, because roundTrip expects entries 0 and 1 to
        // change places. The same condition stands in roundTrip and in the random test, and the
        // three must agree.
        bool complemented = image.palette.entries[0][2] == 255 && image.palette.entries[1][2] == 0;
        image.colorCount = complemented ? 2 : int32_t(dice.below(3));
    } else if (image.depth == 4) {
        image.colorCount = dice.chance(50) ? 16 : int32_t(dice.below(17));
    } else {
        image.colorCount = int32_t(dice.below(300));  // not looked at: 256 are written
    }

    const Rows style = Rows(dice.below(3));
    const bool big = dice.chance(bigHeightPercent);
    const uint32_t height = big ? 600 + dice.below(700) : dice.below(40);
    const int32_t bytes = packed(image.depth, image.width);
    // Tall images are mostly repeats, so that the counts pass 255 and 510
    // without the file growing large.
    const uint32_t repeatPercent = big || style == Rows::Repeated ? 90 : 20;
    // Gives the loop a row to fall back on when its first pass draws no new one.
    Bytes previous = randomRow(dice, bytes, style);
    while (image.rows.size() < height) {
        uint32_t times = dice.chance(repeatPercent) ? repeatLength(dice) : 1;
        // Three times in ten the previous row is used again, so neighbouring groups can join into
        // a run longer than any single repeat length.
        Bytes row = dice.chance(70) ? randomRow(dice, bytes, style) : previous;
        for (uint32_t k = 0; k < times && image.rows.size() < height; ++k) image.rows.push_back(row);
        previous = row;
    }
    // Runs are counted on the finished rows, not taken from the drawn lengths, because groups may
    // join, the height may cut the last one, and separately drawn rows may be equal. With a width
    // of 0 all rows are equal and the run is the full height.
    uint32_t run = 0;
    for (size_t r = 0; r < image.rows.size(); ++r) {
        run = r > 0 && image.rows[r] == image.rows[r - 1] ? run + 1 : 1;
        image.longestRepeat = std::max(image.longestRepeat, run);
    }
    return image;
}

// What one load produced. It also serves as the context of takeRow, which appends to rows and
// reads rowBytes, so rowBytes must be set before fltLoad starts.
struct Loaded {
    int32_t infoResult = 0;
    int32_t result = 0;
    FileInfoRecord info{};
    BitmapDescriptor bitmap{};
    std::vector<Bytes> rows;
    int32_t rowBytes = 0;
};

int32_t takeRow(HostValue context, BitmapDescriptor*, uint8_t* row, int32_t, int32_t, int32_t,
                HostValue) {
    Loaded& loaded = *reinterpret_cast<Loaded*>(context);
    // Copies just the packed bytes of the row, so anything that may follow them in the buffer
    // takes no part in the comparison.
    loaded.rows.emplace_back(row, row + loaded.rowBytes);
    return ResultOk;
}

Loaded load(testkernel::RecordingKernel& kernel, const Image& image, uint32_t readBufferSize) {
    Loaded loaded;
    FilterInfoRequest info{};
    info.file = kernel.hostOpen("image.wpg");
    info.info = &loaded.info;
    loaded.infoResult = fltInfo(&info);
    KernelCloseFile(info.file);

    loaded.rowBytes = packed(image.depth, image.width);
    // The size and depth come from the source image, not from what fltInfo reported, so a wrong
    // answer there does not disturb the load.
    loaded.bitmap.width = image.width;
    loaded.bitmap.height = int32_t(image.rows.size());
    loaded.bitmap.depth = image.depth;
    FilterLoadRequest request{};
    request.path = u"image.wpg";
    request.bitmap = &loaded.bitmap;
    request.rowCallback = &takeRow;
    request.readBufferSize = readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&loaded);
    loaded.result = fltLoad(&request);
    return loaded;
}

// Saves the image into the kernel's memory and loads it back.
void roundTrip(const Image& image, uint32_t readBufferSize, const std::string& name) {
    testkernel::RecordingKernel kernel;
    kernel.logging = false;
    SaveHost host(kernel);
    host.setImage(image.depth, image.width, image.rows, image.slotPadding);
    host.source.rowOrder = image.rowOrder;
    host.work.colorCount = image.colorCount;
    host.work.xResolution = image.xResolution;
    host.work.yResolution = image.yResolution;
    host.palette = image.palette;
    ASSERT_EQ(host.save(), ResultOk) << name;
    ASSERT_EQ(host.releases, 1) << name;
    ASSERT_EQ(host.argumentFaults, 0) << name;
    ASSERT_TRUE(kernel.liveAllocations.empty()) << name;

    // The bitmap record runs up to the end record, its length in the long form.
    const Bytes& file = kernel.file("image.wpg");
    // Where the bitmap record's length field begins. It moves with the palette: 2 colours put it
    // at 38 and 16 colours at 80. At depth 8 it is fixed, since 256 colours are written whatever
    // colorCount says.
    const size_t lengthAt = image.depth == 8 ? 802 : 32 + 3 * size_t(image.colorCount);
    // Keeps the subtraction below from wrapping and the iterators inside the file.
    ASSERT_GE(file.size(), lengthAt + 16) << name;
    // Leaves out the 4 bytes of the length field and the 2 of the end record. The high word is
    // stored first, with its top bit set, and each word has its low byte first: a length of
    // 0x12345 reads 01 80 45 23.
    const uint32_t length = uint32_t(file.size() - lengthAt - 4 - 2);
    const uint32_t high = (length >> 16) | 0x8000;
    EXPECT_EQ(toHex(Bytes(file.begin() + long(lengthAt), file.begin() + long(lengthAt) + 4)),
              toHex({uint8_t(high), uint8_t(high >> 8), uint8_t(length), uint8_t(length >> 8)}))
        << name;
    EXPECT_EQ(toHex(Bytes(file.end() - 2, file.end())), "10 00") << name;

    Loaded back = load(kernel, image, readBufferSize);
    ASSERT_EQ(back.infoResult, ResultOk) << name;
    ASSERT_EQ(back.result, ResultOk) << name;
    const int32_t height = int32_t(image.rows.size());
    EXPECT_EQ(back.info.width, image.width) << name;
    EXPECT_EQ(back.info.height, height) << name;
    EXPECT_EQ(back.info.depth, image.depth) << name;
    EXPECT_EQ(back.info.xResolution, image.xResolution & 0xFFFF) << name;
    EXPECT_EQ(back.info.yResolution, image.yResolution & 0xFFFF) << name;
    EXPECT_EQ(back.bitmap.xResolution, image.xResolution & 0xFFFF) << name;
    EXPECT_EQ(back.bitmap.yResolution, image.yResolution & 0xFFFF) << name;

    const PaletteBlock& p = image.palette;
    const bool complemented = image.depth == 1 && p.entries[0][2] == 255 && p.entries[1][2] == 0;
    const int32_t colors = image.depth == 8 ? 256 : image.colorCount;
    EXPECT_EQ(back.bitmap.colorCount, colors) << name;
    // With colours the palette must be set exactly once, at 4 bytes an entry; with none it must
    // not be set at all.
    if (colors > 0) {
        ASSERT_EQ(kernel.palettesSet.size(), 1u) << name;
        const Bytes& set = kernel.palettesSet[0];
        ASSERT_EQ(set.size(), size_t(colors) * 4) << name;
        for (int32_t i = 0; i < colors; ++i) {
            // A complemented image comes back with its two colours exchanged and its bits
            // inverted, so each pixel keeps its colour.
            const int32_t from = complemented ? 1 - i : i;
            const uint8_t* e = p.entries[from];
            EXPECT_EQ(toHex(Bytes(set.begin() + 4 * i, set.begin() + 4 * i + 4)),
                      toHex({e[0], e[1], e[2], 0}))
                << name << " colour " << i;
        }
    } else {
        EXPECT_TRUE(kernel.palettesSet.empty()) << name;
    }

    ASSERT_EQ(back.rows.size(), image.rows.size()) << name;
    for (int32_t n = 0; n < height; ++n) {
        // Loaded rows are in file order, which is the fetch order. For a bottom-first image of 40
        // rows, row 0 of the file is row 39 of the image.
        const int32_t index = image.rowOrder == RowOrderBottomFirst ? height - 1 - n : n;
        Bytes expected = image.rows[size_t(index)];
        if (complemented) {
            // Whole bytes are inverted, the unused bits at the end of the row included.
            for (uint8_t& b : expected) b ^= 0xFF;
        }
        ASSERT_EQ(back.rows[size_t(n)], expected) << name << " file row " << n;
    }
}

}  // namespace

TEST(RoundTrip, RandomImagesLoadBackAsFetched) {
    Dice dice(20240611);
    // The sizes 1, 3 and 7 make codes and record fields straddle the end of the read buffer. The
    // draw below uses a bound of 5, which must match the number of entries.
    static const uint32_t bufferSizes[] = {1, 3, 7, 4096, 65536};
    int complementedImages = 0, pastOneCode = 0, pastTwoCodes = 0, tall = 0;
    int depths[9] = {};
    for (int i = 0; i < 1200; ++i) {
        Image image = randomImage(dice, 8);
        uint32_t size = bufferSizes[dice.below(5)];
        // Byte-sized reads cost a kernel call for every byte: keep them to small files.
        if (size < 8 && size_t(packed(image.depth, image.width)) * image.rows.size() > 20000) {
            size = 4096;
        }
        std::string name = "image " + std::to_string(i) + ": depth " + std::to_string(image.depth) +
                           ", " + std::to_string(image.width) + " x " +
                           std::to_string(image.rows.size()) + ", buffer " + std::to_string(size);
        roundTrip(image, size, name);
        // A fatal failure ends only roundTrip, so without this the remaining images would still
        // run.
        if (::testing::Test::HasFatalFailure()) return;
        ++depths[image.depth];
        complementedImages += image.depth == 1 && image.palette.entries[0][2] == 255 &&
                              image.palette.entries[1][2] == 0;
        // The limits are 1 + 255 and 1 + 2 * 255: one row followed by one or two full repeat
        // counts.
        pastOneCode += image.longestRepeat > 256;
        pastTwoCodes += image.longestRepeat > 511;
        tall += image.rows.size() > 600;
    }
    // The seed covers what the test is for.
    EXPECT_GT(depths[1], 200);
    // These minimums guard the generator: a change to the seed, or to the order or number of
    // draws, may leave a case too rare and fails here instead of quietly testing less.
    EXPECT_GT(depths[4], 200);
    EXPECT_GT(depths[8], 200);
    EXPECT_GT(complementedImages, 60);
    EXPECT_GT(pastOneCode, 20);
    EXPECT_GT(pastTwoCodes, 10);
    EXPECT_GT(tall, 40);
}

TEST(RoundTrip, ImagesWhoseCodesCrossTheBufferSeveralTimes) {
    Dice dice(77);
    for (int i = 0; i < 6; ++i) {
        Image image;
        image.depth = i % 2 ? 8 : 1;
        // A width of 2401 gives 301 bytes with a single pixel in the last one. Either depth makes
        // at least 120000 bytes of unpacked rows, against buffers of 65536 and 4096.
        image.width = image.depth == 8 ? 300 + int32_t(dice.below(60)) : 2401;
        image.colorCount = 2;
        image.rowOrder = i % 3 == 0 ? RowOrderBottomFirst : RowOrderTopFirst;
        // The one complemented image here; the other palettes stay zero, so their first red is not
        // 255.
        if (i == 2) {
            setColor(image.palette, 0, 255, 255, 255);
            setColor(image.palette, 1, 0, 0, 0);
        }
        const Rows style = i < 2 ? Rows::Random : Rows::RunHeavy;
        for (int r = 0; r < 400; ++r) {
            image.rows.push_back(randomRow(dice, packed(image.depth, image.width), style));
        }
        roundTrip(image, i % 2 ? 4096 : 65536, "big image " + std::to_string(i));
    }
}

TEST(RoundTrip, OneRowRepeatedPastSeveralCounts) {
    // The heights lie at the edges of the counts: 256, 511, 766 and 1021 are one row plus one,
    // two, three and four times 255.
    for (uint32_t height : {255u, 256u, 510u, 511u, 512u, 766u, 1021u}) {
        Image image;
        image.depth = 1;
        image.width = 9;
        image.colorCount = 2;
        setColor(image.palette, 0, 255, 255, 255);
        setColor(image.palette, 1, 0, 0, 0);
        // Nine pixels fill two bytes. White comes first in the palette, so the row is expected
        // back inverted, as C3 7F.
        image.rows.assign(height, Bytes{0x3C, 0x80});
        roundTrip(image, 7, "height " + std::to_string(height));
    }
}
