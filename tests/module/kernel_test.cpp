// SPDX-License-Identifier: MIT
// Our kernel layer on real files: paths, open flags, modes, reads and seeks,
// allocations, palettes, statuses, and loads on several threads at once.
#include <gtest/gtest.h>

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "filter_records.h"
#include "kernel_services.h"
#include "test_files.h"

using testfiles::Bytes;
using testfiles::hex;
using testfiles::WpgBuilder;

namespace {

// A fresh directory per test, removed with what it holds.
class TempDir {
public:
    // An unset and an empty TMPDIR both fall back to /tmp. mkdtemp writes the final name into the
    // buffer, so path_ is taken from there and not from pattern.
    TempDir() {
        const char* base = std::getenv("TMPDIR");
        std::string pattern = std::string(base && *base ? base : "/tmp") + "/wpg_kernel_XXXXXX";
        std::vector<char> buffer(pattern.begin(), pattern.end());
        buffer.push_back('\0');
        if (::mkdtemp(buffer.data()) == nullptr) std::abort();
        path_ = buffer.data();
    }
    // Removes one level only: unlink doesn't take directories, so a test that made a subdirectory
    // would leave it and its parent behind.
    ~TempDir() {
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") ::unlink((path_ + "/" + name).c_str());
            }
            ::closedir(dir);
        }
        ::rmdir(path_.c_str());
    }
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }
    // The path as the kernel takes it; name may hold any UTF-16 units.
    std::u16string file16(const std::u16string& name) const {
        // Widens the directory path byte by byte, which is right for ASCII paths; only name may go
        // beyond that.
        return std::u16string(path_.begin(), path_.end()) + u"/" + name;
    }
    // Lets a test show that a failed open left no file behind. A directory that can't be opened
    // also counts as 0.
    size_t entries() const {
        size_t n = 0;
        if (DIR* dir = ::opendir(path_.c_str())) {
            while (dirent* entry = ::readdir(dir)) {
                std::string name = entry->d_name;
                if (name != "." && name != "..") ++n;
            }
            ::closedir(dir);
        }
        return n;
    }

private:
    std::string path_;
};

// One unit per byte, so the text must be ASCII.
std::u16string ascii16(const std::string& text) { return std::u16string(text.begin(), text.end()); }

int32_t writeText(KernelFile file, const std::string& text) {
    return KernelWriteFile(file, text.data(), uint32_t(text.size()));
}

std::string readAll(const std::string& path) {
    Bytes bytes = testfiles::readFile(path);
    return std::string(bytes.begin(), bytes.end());
}

}  // namespace

TEST(Kernel, Utf16PathsAreOpenedAsUtf8) {
    TempDir dir;
    // é (2 bytes), 中 (3 bytes) and U+1F600 as a surrogate pair (4 bytes).
    std::u16string name = u"caf\u00E9_\u4E2D_\U0001F600.bin";
    KernelFile file = KernelOpenFile(dir.file16(name).c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(writeText(file, "abc"), 3);
    EXPECT_EQ(KernelCloseFile(file), 1);
    // The file is looked up by its UTF-8 bytes through the test's own reader, so a wrong
    // conversion in the kernel can't cancel itself out.
    EXPECT_EQ(readAll(dir.file("caf\xC3\xA9_\xE4\xB8\xAD_\xF0\x9F\x98\x80.bin")), "abc");
}

// Units U+DC80 to U+DCFF each stand for one raw byte, the unit less 0xDC00: 0xDCE9 gives E9. The
// ordinary é that follows must still become two bytes, C3 A9, so both kinds can be mixed in one
// name.
TEST(Kernel, EscapedBytesBecomeTheSameBytesAgain) {
    TempDir dir;
    // A Latin-1 name: 0xE9 travels as U+DCE9, 0x80 and 0xFF at the ends of the range.
    const std::u16string name = std::u16string(u"caf") + char16_t(0xDCE9) + char16_t(0xDC80) + char16_t(0xDCFF) +
                                u"\u00E9.bin";
    KernelFile file = KernelOpenFile(dir.file16(name).c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(writeText(file, "abc"), 3);
    EXPECT_EQ(KernelCloseFile(file), 1);
    EXPECT_EQ(readAll(dir.file("caf\xE9\x80\xFF\xC3\xA9.bin")), "abc");
}

TEST(Kernel, AnUnpairedSurrogateFailsTheOpen) {
    TempDir dir;
    // 0xDC7F and 0xDD00 sit just outside the two ends of the escaped-byte range, so they pin its
    // limits.
    const std::u16string names[] = {
        std::u16string(u"a") + char16_t(0xD800) + u"b",   // high, then no low
        std::u16string(u"a") + char16_t(0xDC00) + u"b",   // low alone, no escaped byte
        std::u16string(u"a") + char16_t(0xDC7F) + u"b",   // would be an ASCII byte, never escaped
        std::u16string(u"a") + char16_t(0xDD00) + u"b",
        std::u16string(u"a") + char16_t(0xDBFF),          // high at the end
        std::u16string(u"a") + char16_t(0xDE00) + char16_t(0xD83D),  // reversed pair
    };
    for (const std::u16string& name : names) {
        // 0x102 would create a missing file, so a name that was altered instead of refused would
        // open here and show up in the entry count.
        EXPECT_EQ(KernelOpenFile(dir.file16(name).c_str(), 0x102, 0x80), NoKernelFile);
    }
    EXPECT_EQ(dir.entries(), 0u) << "nothing created";
    EXPECT_EQ(KernelOpenFile(u"", 0x102, 0x80), NoKernelFile);
}

TEST(Kernel, OpenFlagsHaveTheirRunTimeMeaning) {
    TempDir dir;
    // Used twice: the first open must fail and leave nothing behind, so that the last open in this
    // test really has to create the file.
    const std::u16string missing = ascii16(dir.file("missing"));
    EXPECT_EQ(KernelOpenFile(missing.c_str(), 0, 0x100), NoKernelFile) << "0 does not create";

    testfiles::writeFile(dir.file("old"), Bytes{'a', 'b', 'c', 'd', 'e', 'f'});
    const std::u16string old = ascii16(dir.file("old"));
    KernelFile readOnly = KernelOpenFile(old.c_str(), 0, 0x100);
    ASSERT_NE(readOnly, NoKernelFile);
    EXPECT_EQ(writeText(readOnly, "zz"), -1) << "0 is read-only";
    char buffer[8] = {};
    EXPECT_EQ(KernelReadFile(readOnly, buffer, 8), 6);
    KernelCloseFile(readOnly);

    KernelFile readWrite = KernelOpenFile(old.c_str(), 0x102, 0x80);
    ASSERT_NE(readWrite, NoKernelFile);
    EXPECT_EQ(writeText(readWrite, "XY"), 2);
    // Reads and writes share one position. Writing XY at the start leaves it at 2, so the next two
    // bytes are cd.
    EXPECT_EQ(KernelReadFile(readWrite, buffer, 2), 2) << "0x102 opens for reading too";
    EXPECT_EQ(std::string(buffer, 2), "cd");
    KernelCloseFile(readWrite);
    EXPECT_EQ(readAll(dir.file("old")), "XYcdef") << "0x102 does not truncate";

    KernelFile created = KernelOpenFile(missing.c_str(), 0x102, 0x80);
    ASSERT_NE(created, NoKernelFile) << "0x102 creates a missing file";
    KernelCloseFile(created);
    EXPECT_EQ(readAll(dir.file("missing")), "");
}

TEST(Kernel, CreatedFilesGet0666LessTheUmask) {
    TempDir dir;
    // umask can only be read by setting it, so this call fetches the old value for the restore at
    // the end. The mask belongs to the whole process.
    const mode_t saved = ::umask(0);
    for (mode_t mask : {mode_t(0), mode_t(022), mode_t(077), mode_t(0222)}) {
        ::umask(mask);
        // Each mask gets its own file because the mode is applied only when a file is created. The
        // number prints in decimal, so 022 gives mode18.
        std::string name = dir.file("mode" + std::to_string(mask));
        KernelFile file = KernelOpenFile(ascii16(name).c_str(), 0x102, 0x80);
        ASSERT_NE(file, NoKernelFile);
        KernelCloseFile(file);
        struct stat info;
        ASSERT_EQ(::stat(name.c_str(), &info), 0);
        // Mask 022 leaves 0644. Mask 0222 leaves 0444, and the open for writing still succeeds,
        // since the new mode doesn't bind the call that creates the file.
        EXPECT_EQ(info.st_mode & 0777, 0666 & ~mask) << std::oct << mask;
    }
    ::umask(saved);
}

TEST(Kernel, ReadsComeUpShortAtTheEndAndSeeksMayPassIt) {
    TempDir dir;
    testfiles::writeFile(dir.file("ten"), hex("00 01 02 03 04 05 06 07 08 09"));
    KernelFile file = KernelOpenFile(ascii16(dir.file("ten")).c_str(), 0, 0x100);
    ASSERT_NE(file, NoKernelFile);
    uint8_t buffer[16];
    // The offset comes as a low and a high 32-bit word, then the origin: 0 counts from the start,
    // 1 from the current position. A seek of 0 from origin 1 therefore just reports the position.
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 1), 0u);
    EXPECT_EQ(KernelReadFile(file, buffer, 4), 4);
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 1), 4u);
    EXPECT_EQ(KernelReadFile(file, buffer, 16), 6) << "short at the end";
    // The second read starts at position 4, so its sixth byte is the file's last, 09.
    EXPECT_EQ(buffer[5], 9);
    EXPECT_EQ(KernelReadFile(file, buffer, 16), 0);
    EXPECT_EQ(KernelSeekFile(file, 8, 0, 0), 8u);
    // Low word -3 with high word -1 is the 64-bit value -3, and 8 - 3 is 5. Without the high word
    // the offset would be a large positive number.
    EXPECT_EQ(KernelSeekFile(file, -3, -1, 1), 5u) << "origin 1 with a negative offset";
    EXPECT_EQ(KernelSeekFile(file, 100, 0, 0), 100u);
    EXPECT_EQ(KernelReadFile(file, buffer, 1), 0) << "beyond the end";
    // Going past the end and reading nothing there must not spoil the handle: a seek back makes
    // reads work again.
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 0), 0u);
    EXPECT_EQ(KernelReadFile(file, buffer, 2), 2);
    // Positions of 2 GiB and more, in both builds; the file stays 10 bytes.
    EXPECT_EQ(KernelSeekFile(file, int32_t(0xC0000000u), 0, 0), 0xC0000000u);
    // 0xC0000000 is 3 GiB and negative as an int32_t. With a high word of 0 it has to count as
    // unsigned, and asking for the position again shows that it was really stored.
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 1), 0xC0000000u);
    EXPECT_EQ(KernelReadFile(file, buffer, 1), 0);
    EXPECT_EQ(KernelSeekFile(file, 7, 1, 0), 7u) << "the low 32 bits of 2^32 + 7";
    EXPECT_EQ(KernelCloseFile(file), 1);
    EXPECT_EQ(KernelReadFile(file, buffer, 1), -1) << "closed";
}

TEST(Kernel, WriteErrorStatusReturnsTheFailureItIsGiven) {
    // One plain number and one named status both come back unchanged, so no failure is mapped to
    // another.
    EXPECT_EQ(KernelWriteErrorStatus(-5), -5);
    EXPECT_EQ(KernelWriteErrorStatus(ResultWriteFailed), ResultWriteFailed);
}

TEST(Kernel, RegisterModuleTakesOnlyAnAddressInsideAModule) {
    // The address of any function inside the module will do; this one is simply at hand.
    EXPECT_EQ(KernelRegisterModule(reinterpret_cast<void*>(&KernelWriteErrorStatus)), 1);
    EXPECT_EQ(KernelRegisterModule(reinterpret_cast<void*>(&ascii16)), 1) << "the test program";
    // A stack variable has a valid address that belongs to no loaded program or library, which
    // sets this case apart from the null pointer.
    int local = 0;
    EXPECT_EQ(KernelRegisterModule(&local), 0) << "the stack";
    EXPECT_EQ(KernelRegisterModule(nullptr), 0);
}

TEST(Kernel, PaletteGoesToTheBitmapsHostOwnedTail) {
    BitmapDescriptor bitmap;
    // A fixed fill makes every byte that the call leaves alone recognizable, both past the new
    // entries and in front of the count.
    std::memset(&bitmap, 0x4D, sizeof bitmap);
    BitmapDescriptor before = bitmap;
    const Bytes entries = hex("30 20 10 00 C3 B2 A1 00 01 02 03 00");
    // The count is in entries of 4 bytes, so 3 entries copy 12 bytes and hostPalette[12] is the
    // first that must keep its fill.
    ASSERT_EQ(KernelSetBitmapPalette(&bitmap, entries.data(), 3), 1);
    EXPECT_EQ(bitmap.hostPaletteCount, 3);
    EXPECT_EQ(testfiles::toHex(Bytes(bitmap.hostPalette, bitmap.hostPalette + 12)), testfiles::toHex(entries));
    EXPECT_EQ(bitmap.hostPalette[12], 0x4D) << "entries beyond the count stay";
    // Compares everything in front of hostPaletteCount, so this check relies on the host's fields
    // coming after the filter's in the struct.
    EXPECT_EQ(std::memcmp(&bitmap, &before, offsetof(BitmapDescriptor, hostPaletteCount)), 0)
        << "the fields the filter uses are not touched";

    Bytes all(256 * 4);
    // The step of 7 gives neighbouring bytes different values, so a shifted or shortened copy of
    // the 1024 bytes would show.
    for (size_t i = 0; i < all.size(); ++i) all[i] = uint8_t(i * 7);
    ASSERT_EQ(KernelSetBitmapPalette(&bitmap, all.data(), 256), 1);
    EXPECT_EQ(bitmap.hostPaletteCount, 256);
    EXPECT_EQ(std::memcmp(bitmap.hostPalette, all.data(), all.size()), 0);
}

TEST(Kernel, AllocationsAreZeroFilled) {
    // From a single byte to 1 MiB, to reach small and large blocks of the allocator alike.
    for (uint32_t size : {1u, 16u, 4096u, 1u << 20}) {
        for (int round = 0; round < 3; ++round) {
            auto* block = static_cast<uint8_t*>(KernelAllocate(size, 1, 57, u"api/include/internal/qmclasses_"));
            ASSERT_NE(block, nullptr);
            // The whole block is checked before the fill below; a stale 0xCD from an earlier round
            // would fail here.
            for (uint32_t i = 0; i < size; ++i) ASSERT_EQ(block[i], 0) << size << " at " << i;
            std::memset(block, 0xCD, size);  // the next round may get the same memory
            EXPECT_EQ(KernelFree(block, 63, u"api/include/internal/qmclasses_"), 1);
        }
    }
}

namespace {

// What one load produced, small enough to keep for many loads: its status, the number of rows
// delivered and a hash over them. Digests are compared only with each other, so the hash needs the
// same start value in each, not a particular one.
struct Digest {
    int32_t result = 0;
    int32_t rows = 0;
    uint64_t hash = 1469598103934665603ull;
    bool operator==(const Digest& other) const {
        return result == other.result && rows == other.rows && hash == other.hash;
    }
};

// Receives the rows of one load. The callback is a plain function pointer, so onRow is static and
// finds its object through the context value. rowBytes must be set before the load and must not
// exceed the bytes in a row.
struct LoadHost {
    Digest digest;
    size_t rowBytes = 0;

    static int32_t onRow(HostValue context, BitmapDescriptor*, uint8_t* rowData, int32_t flags,
                         int32_t rowIndex, int32_t, HostValue) {
        LoadHost& host = *reinterpret_cast<LoadHost*>(context);
        for (size_t i = 0; i < host.rowBytes; ++i) {
            // Multiplying after each xor makes the result depend on the order of the bytes, not
            // just on which ones occur.
            host.digest.hash = (host.digest.hash ^ rowData[i]) * 1099511628211ull;
        }
        // Mixes in the row's index and flags, so correct pixels reported under a wrong row number
        // still change the digest.
        host.digest.hash = (host.digest.hash ^ uint32_t(flags ^ (rowIndex << 4))) * 1099511628211ull;
        ++host.digest.rows;
        return 1;
    }
};

// Host, bitmap and request are all locals of this call, so simultaneous calls share no test state
// beyond the path they read. They outlive the load because fltLoad gets their addresses and the
// digest is read after it returns.
Digest loadFile(const std::u16string& path, size_t rowBytes, uint32_t readBufferSize) {
    LoadHost host;
    host.rowBytes = rowBytes;
    BitmapDescriptor bitmap{};
    bitmap.width = 1;
    bitmap.height = 1;
    bitmap.depth = 8;
    FilterLoadRequest request{};
    request.path = path.c_str();
    request.bitmap = &bitmap;
    request.rowCallback = &LoadHost::onRow;
    request.readBufferSize = readBufferSize;
    request.callbackContext = reinterpret_cast<HostValue>(&host);
    host.digest.result = fltLoad(&request);
    return host.digest;
}

}  // namespace

TEST(Kernel, LoadsOnSeveralThreadsAtOnceGiveTheSameResults) {
    TempDir dir;
    struct Image { std::u16string path; size_t rowBytes; uint32_t bufferSize; };
    std::vector<Image> images;
    for (int i = 0; i < 8; ++i) {
        // Sizes differ per image, from 40 by 30 to 159 by 37, so rows or state mixed up between
        // threads can't pass unnoticed.
        const uint16_t width = uint16_t(40 + 17 * i), height = uint16_t(30 + i);
        Bytes codes;
        for (int r = 0; r < height; ++r) {
            // Every fifth row is the two-byte code for repeating the row above once. The first
            // such row is 4, so there is a row to repeat.
            if (r % 5 == 4) { codes.insert(codes.end(), {0x00, 0x01}); continue; }
            for (int x = 0; x < width;) {
                // n is between 1 and 60 and never more than what is left of the row. So x always
                // advances, no code crosses a row end, and a literal count is never 0, which would
                // read as the repeat-row code.
                int n = std::min(width - x, 1 + (r * 7 + x + i) % 60);
                // Mixes the two kinds of code. In image 0, row 0 starts with 81 00, one pixel as a
                // run, then 02 01 02, two literal pixels, then 84 00, a run of four.
                if ((x + r) % 3) {
                    codes.push_back(uint8_t(n));
                    for (int k = 0; k < n; ++k) codes.push_back(uint8_t(r * 31 + x + k + i));
                } else {
                    // The top bit marks a run, which leaves seven bits for its length.
                    n = std::min(n, 127);
                    codes.insert(codes.end(), {uint8_t(0x80 | n), uint8_t(r + i)});
                }
                x += n;
            }
        }
        Bytes file = WpgBuilder().start(width, height).colorMap(0, {{1, 2, 3}})
                         .bitmap(width, height, 8, codes).end().bytes();
        if (i == 7) file.resize(file.size() - 40);  // cut: rows, then -9
        std::string name = "image" + std::to_string(i) + ".wpg";
        testfiles::writeFile(dir.file(name), file);
        // Read buffers go from 1 byte to 680 bytes, so codes are split across refills in different
        // places. At 8 bits per pixel a row has as many bytes as the image has pixels across.
        images.push_back({ascii16(dir.file(name)), width, uint32_t(1 + 97 * i)});
    }
    // Loads on a single thread give the reference digests. They are checked before any thread
    // starts, because leaving the test by a failed ASSERT with threads still joinable would end
    // the program.
    std::vector<Digest> alone;
    for (const Image& image : images) alone.push_back(loadFile(image.path, image.rowBytes, image.bufferSize));
    for (size_t i = 0; i + 1 < images.size(); ++i) ASSERT_EQ(alone[i].result, ResultOk) << i;
    // The cut file belongs in the set so that a failing load also runs beside good ones; its
    // digest covers the rows delivered before the failure.
    ASSERT_EQ(alone.back().result, ResultBadFormat);

    // Sized before the threads start: each thread appends only to its own inner vector and the
    // outer one never moves, so no lock is needed.
    std::vector<std::vector<Digest>> seen(images.size());
    std::vector<std::thread> threads;
    for (size_t t = 0; t < images.size(); ++t) {
        // t is captured by value because the loop changes it while threads run. The rest is
        // captured by reference and stays alive until the joins.
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                // Thread t begins with image t and moves on by one each round, so the threads tend
                // to load different files at the same time. Twenty rounds over 8 images reach each
                // at least twice per thread.
                const Image& image = images[(t + size_t(round)) % images.size()];
                seen[t].push_back(loadFile(image.path, image.rowBytes, image.bufferSize));
            }
        });
    }
    // All results are compared after the joins, when no thread is still writing to seen.
    for (std::thread& thread : threads) thread.join();
    for (size_t t = 0; t < images.size(); ++t) {
        for (int round = 0; round < 20; ++round) {
            // Uses the same index as the loading loop: round 6 of thread 3 loaded image 9 % 8,
            // which is 1.
            EXPECT_TRUE(seen[t][size_t(round)] == alone[(t + size_t(round)) % images.size()])
                << "thread " << t << " round " << round;
        }
    }
}
