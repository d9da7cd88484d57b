// The loader through the recording kernel: rows, flags, palette, call sequences.
#include <gtest/gtest.h>

#include "filter_records.h"
#include "recording_kernel.h"
#include "test_files.h"

using testfiles::Bytes;
using testfiles::hex;
using testfiles::toHex;
using testfiles::WpgBuilder;

namespace {

struct Row {
    std::string bytes;
    int32_t flags;
    int32_t rowIndex;
};

struct LoadRun {
    testkernel::RecordingKernel kernel;
    BitmapDescriptor bitmap{};
    std::vector<Row> rows;
    size_t keepBytes = 4;
    int32_t stopAtRow = -1;  // the callback returns stopValue for this row
    int32_t stopValue = 0;

    static int32_t onRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t flags,
                         int32_t rowIndex, int32_t rowCount, HostValue userValue) {
        LoadRun& run = *reinterpret_cast<LoadRun*>(context);
        EXPECT_EQ(rowCount, 1);
        EXPECT_EQ(userValue, HostValue{0xBEEF});
        run.rows.push_back({toHex(Bytes(rowData, rowData + run.keepBytes)), flags, rowIndex});
        return rowIndex == run.stopAtRow ? run.stopValue : 1;
    }

    int32_t load(const Bytes& file, uint32_t readBufferSize = 4096) {
        kernel.addFile("image.wpg", file);
        FilterLoadRequest request{};
        request.path = u"image.wpg";
        request.bitmap = &bitmap;
        request.rowCallback = &LoadRun::onRow;
        request.userValue = 0xBEEF;
        request.readBufferSize = readBufferSize;
        request.callbackContext = reinterpret_cast<HostValue>(this);
        return fltLoad(&request);
    }
};

Bytes depth8File(const std::string& codes, uint16_t width = 4, uint16_t height = 3) {
    return WpgBuilder().start(width, height).bitmap(width, height, 8, hex(codes)).end().bytes();
}

}  // namespace

TEST(Load, DecodesLiteralRunAndRepeat) {
    LoadRun run;
    run.bitmap.width = 4;
    run.bitmap.height = 3;
    run.bitmap.depth = 8;
    EXPECT_EQ(run.load(depth8File("04 01 02 03 04 84 09 00 01")), ResultOk);
    ASSERT_EQ(run.rows.size(), 3u);
    EXPECT_EQ(run.rows[0].bytes, "01 02 03 04");
    EXPECT_EQ(run.rows[1].bytes, "09 09 09 09");
    EXPECT_EQ(run.rows[2].bytes, "09 09 09 09");
    EXPECT_EQ(run.rows[0].flags, 7);
    EXPECT_EQ(run.rows[1].flags, 3);
    EXPECT_EQ(run.rows[2].flags, 11);
    EXPECT_TRUE(run.kernel.liveAllocations.empty());
    EXPECT_TRUE(run.kernel.openFiles.empty());
}
