// SPDX-License-Identifier: MIT
// The kernel's read window on real files: every mix of small and large reads,
// seeks and writes gives the results a plain descriptor gives, and small
// reads inside the window cost no system call.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <vector>

#include "kernel_services.h"

namespace {

std::string scratchFile(const char* name) {
    const char* base = std::getenv("TMPDIR");
    return std::string(base && *base ? base : "/tmp") + "/" + name + std::to_string(::getpid());
}

std::u16string kernelName(const std::string& path) { return std::u16string(path.begin(), path.end()); }

// Read system calls made by this process so far.
long readCalls() {
    std::ifstream io("/proc/self/io");
    std::string key;
    long value = 0;
    while (io >> key >> value) {
        if (key == "syscr:") return value;
    }
    return -1;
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
    const std::string path = scratchFile("wpg_window_");
    std::mt19937 random(1234);
    for (int round = 0; round < 20; ++round) {
        Model model;
        model.bytes.resize(1 + random() % 100000);
        for (uint8_t& byte : model.bytes) byte = static_cast<uint8_t>(random());
        {
            std::ofstream out(path, std::ios::binary | std::ios::trunc);
            out.write(reinterpret_cast<const char*>(model.bytes.data()), static_cast<std::streamsize>(model.bytes.size()));
        }
        const std::u16string name = kernelName(path);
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
        std::ifstream in(path, std::ios::binary);
        const std::vector<uint8_t> onDisk((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(onDisk, model.bytes) << "round " << round;
    }
    ::unlink(path.c_str());
}

TEST(KernelWindow, SmallReadsAndShortSeeksStayOutOfTheSystem) {
    const std::string path = scratchFile("wpg_window_records_");
    {
        // Two-byte records, as a scan walks them: type, length, seek past.
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        for (int i = 0; i < 200000; ++i) out.put(0x01).put(0x00);
    }
    const std::u16string name = kernelName(path);
    const KernelFile file = KernelOpenFile(name.c_str(), KernelOpenReadOnly, 0);
    ASSERT_NE(file, NoKernelFile);
    const long before = readCalls();
    if (before < 0) GTEST_SKIP() << "no /proc/self/io here";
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
    const long calls = readCalls() - before;
    EXPECT_LT(calls, 200) << "400,000 bytes read a byte at a time took " << calls << " read calls";
    EXPECT_EQ(KernelCloseFile(file), 1);
    ::unlink(path.c_str());
}

}  // namespace
