// SPDX-License-Identifier: MIT
// The kernel's read window on real files, on POSIX and on Windows: every mix
// of small and large reads, seeks and writes gives the results a plain
// descriptor gives, and the small reads and short seeks of a scan cost no
// system call.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"
#include "scratch_dir.h"
#include "test_files.h"

#if defined(_WIN32)
#include "../win32/run_time_calls.h"
#endif

namespace fs = std::filesystem;

namespace {

// The file system calls this process has made so far, as far as they can be
// counted: on Linux the read system calls of the whole process (seeks are not
// counted there: -1), on Windows the kernel DLL's reads and seeks. False
// where there is no count.
struct SystemCalls {
    long reads = 0;
    long seeks = -1;
};

bool systemCalls(SystemCalls& calls) {
#if defined(_WIN32)
    runtimecalls::Counts counts;
    if (!runtimecalls::count(counts)) return false;
    calls = {counts.reads, counts.seeks};
    return true;
#else
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") {
            calls = {value, -1};
            return true;
        }
    }
    return false;
#endif
}

void writeBytes(const fs::path& path, const std::vector<uint8_t>& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()), static_cast<std::streamsize>(bytes.size()));
}

// The file as a plain descriptor sees it: its bytes and a position.
struct Model {
    std::vector<uint8_t> bytes;
    int64_t position = 0;

    int32_t read(std::vector<uint8_t>& out, uint32_t count) {
        const int64_t available = std::max<int64_t>(0, static_cast<int64_t>(bytes.size()) - position);
        const int64_t n = std::min<int64_t>(available, count);
        out.assign(bytes.begin() + position, bytes.begin() + position + n);
        position += n;
        return static_cast<int32_t>(n);
    }
    uint32_t seek(int64_t offset, int32_t origin) {
        const int64_t base = origin == KernelSeekFromCurrent ? position
                             : origin == KernelSeekFromEnd   ? static_cast<int64_t>(bytes.size())
                                                             : 0;
        if (base + offset < 0) return UINT32_MAX;
        position = base + offset;
        return static_cast<uint32_t>(position);
    }
    void write(const std::vector<uint8_t>& data) {
        if (bytes.size() < position + data.size()) bytes.resize(position + data.size());
        std::copy(data.begin(), data.end(), bytes.begin() + position);
        position += static_cast<int64_t>(data.size());
    }
};

TEST(KernelWindow, AnyMixOfReadsSeeksAndWritesMatchesAPlainDescriptor) {
    ScratchDir dir;
    const std::u16string name = dir.file(u"mix.bin");
    std::mt19937 random(1234);
    for (int round = 0; round < 20; ++round) {
        Model model;
        model.bytes.resize(1 + random() % 100000);
        for (uint8_t& byte : model.bytes) byte = static_cast<uint8_t>(random());
        writeBytes(fs::path(name), model.bytes);
        const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenReadWrite, 0);
        ASSERT_NE(file, NoKernelFile);
        for (int op = 0; op < 3000; ++op) {
            const std::string where = "round " + std::to_string(round) + " op " + std::to_string(op);
            const unsigned kind = random() % 16;
            if (kind < 9) {
                // Mostly the small reads a scan makes, some whole blocks.
                const uint32_t count = kind < 7 ? 1 + random() % 4 : random() % 70000;
                std::vector<uint8_t> got(count), expected;
                const int32_t result = KernelReadFile(file, got.data(), count);
                ASSERT_EQ(result, model.read(expected, count)) << where;
                got.resize(static_cast<size_t>(std::max(result, 0)));
                ASSERT_EQ(got, expected) << where;
            } else if (kind < 14) {
                const int32_t origin = static_cast<int32_t>(random() % 3);
                int64_t offset = static_cast<int64_t>(random() % 200) - 100;
                if (origin == KernelSeekFromStart) offset = static_cast<int64_t>(random() % (model.bytes.size() + 50)) - 10;
                ASSERT_EQ(KernelSeekFile(file, static_cast<int32_t>(offset), offset < 0 ? -1 : 0, origin),
                          model.seek(offset, origin))
                    << where;
            } else {
                std::vector<uint8_t> data(1 + random() % 300);
                for (uint8_t& byte : data) byte = static_cast<uint8_t>(random());
                ASSERT_EQ(KernelWriteFile(file, data.data(), static_cast<uint32_t>(data.size())),
                          static_cast<int32_t>(data.size()))
                    << where;
                model.write(data);
            }
        }
        EXPECT_EQ(KernelCloseFile(file), 1);
        std::ifstream in(fs::path(name), std::ios::binary);
        const std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(onDisk, model.bytes) << "round " << round;
    }
}

TEST(KernelWindow, SmallReadsAndShortSeeksStayOutOfTheSystem) {
    ScratchDir dir;
    const std::u16string name = dir.file(u"records.bin");
    // Two-byte records, as a scan walks them: type, length, seek past.
    std::vector<uint8_t> records;
    for (int i = 0; i < 200000; ++i) records.insert(records.end(), {0x01, 0x00});
    writeBytes(fs::path(name), records);
    const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenReadOnly, 0);
    ASSERT_NE(file, NoKernelFile);
    SystemCalls before, after;
    if (!systemCalls(before)) {
        KernelCloseFile(file);
        GTEST_SKIP() << "no count of system calls here";
    }
    uint8_t byte = 0;
    for (uint32_t record = 0; record < 200000; ++record) {
        ASSERT_EQ(KernelReadFile(file, &byte, 1), 1);
        ASSERT_EQ(byte, 0x01);
        const uint32_t lengthAt = KernelSeekFile(file, 0, 0, KernelSeekFromCurrent);
        ASSERT_EQ(lengthAt, record * 2 + 1);
        ASSERT_EQ(KernelReadFile(file, &byte, 1), 1);
        ASSERT_EQ(KernelSeekFile(file, static_cast<int32_t>(lengthAt + 1), 0, KernelSeekFromStart), lengthAt + 1);
    }
    EXPECT_EQ(KernelReadFile(file, &byte, 1), 0);
    ASSERT_TRUE(systemCalls(after));
    const long calls = after.reads - before.reads;
    EXPECT_LT(calls, 200) << "400,000 bytes read a byte at a time took " << calls << " read calls";
    if (before.seeks >= 0) {
        EXPECT_LT(after.seeks - before.seeks, 200) << "seeks to the next record";
    }
    EXPECT_EQ(KernelCloseFile(file), 1);
}

// A file of many small records as the module's own scan walks it: a million
// records of no data before the bitmap.
TEST(KernelWindow, AScanOfAMillionEmptyRecordsTakesFewSystemCalls) {
    ScratchDir dir;
    const std::u16string name = dir.file(u"empty-records.wpg");
    testfiles::WpgBuilder builder;
    builder.start(8, 2);
    for (int i = 0; i < 1000000; ++i) builder.raw({0x01, 0x00});
    builder.bitmap(8, 2, 1, testfiles::hex("01 AA 00 01")).end();
    writeBytes(fs::path(name), builder.bytes());
    const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenReadOnly, 0);
    ASSERT_NE(file, NoKernelFile);
    SystemCalls before, after;
    if (!systemCalls(before)) {
        KernelCloseFile(file);
        GTEST_SKIP() << "no count of system calls here";
    }
    FileInfoRecord info{};
    FilterInfoRequest request{};
    request.file = file;
    request.info = &info;
    ASSERT_EQ(fltInfo(&request), ResultOk);
    ASSERT_TRUE(systemCalls(after));
    EXPECT_EQ(info.width, 8);
    EXPECT_EQ(info.height, 2);
    // The scan reads a type and a length and seeks twice per record; 2 MB in
    // 16 KiB refills is 123 reads.
    EXPECT_LT(after.reads - before.reads, 400) << "system reads for the scan's 2,000,000";
    if (before.seeks >= 0) {
        EXPECT_LT(after.seeks - before.seeks, 400) << "system seeks for the scan's 2,000,000";
    }
    EXPECT_EQ(KernelCloseFile(file), 1);
}

// A failed read is reported as a plain descriptor reports it, and moves
// neither the position nor what a write after it does.
TEST(KernelWindow, AFailedReadMovesNothing) {
    ScratchDir dir;
    const std::u16string name = dir.file(u"write-only.bin");
    writeBytes(fs::path(name), {1, 2, 3, 4, 5, 6});
    const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenWriteOnly, 0);
    ASSERT_NE(file, NoKernelFile);
    uint8_t buffer[4];
    EXPECT_EQ(KernelSeekFile(file, 2, 0, KernelSeekFromStart), 2u);
    EXPECT_EQ(KernelReadFile(file, buffer, 1), -1);
    EXPECT_EQ(KernelReadFile(file, buffer, 20000), -1) << "a read past the window's size";
    EXPECT_EQ(KernelSeekFile(file, 0, 0, KernelSeekFromCurrent), 2u);
    EXPECT_EQ(KernelWriteFile(file, "\x09", 1), 1);
    EXPECT_EQ(KernelSeekFile(file, 0, 0, KernelSeekFromCurrent), 3u);
    EXPECT_EQ(KernelCloseFile(file), 1);
    std::ifstream in(fs::path(name), std::ios::binary);
    const std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(onDisk, (std::vector<uint8_t>{1, 2, 9, 4, 5, 6}));
}

#if !defined(_WIN32)
// A seek from within the window by more than an offset can hold fails as
// lseek fails it, and leaves the position where it was.
TEST(KernelWindow, ASeekPastTheLargestOffsetFailsAndMovesNothing) {
    ScratchDir dir;
    const std::u16string name = dir.file(u"small.bin");
    writeBytes(fs::path(name), {1, 2, 3, 4, 5, 6});
    const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenReadOnly, 0);
    ASSERT_NE(file, NoKernelFile);
    uint8_t buffer[2];
    ASSERT_EQ(KernelReadFile(file, buffer, 2), 2);
    EXPECT_EQ(KernelSeekFile(file, -1, INT32_MAX, KernelSeekFromCurrent), UINT32_MAX);
    EXPECT_EQ(KernelReadFile(file, buffer, 1), 1);
    EXPECT_EQ(buffer[0], 3);
    EXPECT_EQ(KernelCloseFile(file), 1);
}
#endif

}  // namespace
