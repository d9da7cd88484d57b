// SPDX-License-Identifier: MIT
// Our kernel layer on Windows: each ordinal is the operation it names, files
// are binary, the run-time's open values keep their meaning, UTF-16 names
// reach the file system unchanged, and seeks pass 4 GiB.
#include <gtest/gtest.h>
#include <windows.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>

#include "filter_records.h"
#include "kernel_services.h"
#include "scratch_dir.h"

namespace fs = std::filesystem;

namespace {

// Reads the file back through the C run-time and not through the kernel, so a test can compare
// what is really on the disk. The "b" keeps line ends and 0x1A bytes as they are. A file that
// cannot be opened gives an empty string, the same as an empty file, so compare against text that
// is not empty.
std::string contents(const fs::path& path) {
    std::string out;
    if (FILE* in = _wfopen(path.c_str(), L"rb")) {
        char buffer[256];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, in)) > 0) out.append(buffer, n);
        std::fclose(in);
    }
    return out;
}

// Returns the kernel's own result, so that a test can tell a byte count from the -1 of a refused
// write. The length comes from size(), so a zero byte in the text does not end it.
int32_t writeText(KernelFile file, const std::string& text) {
    return KernelWriteFile(file, text.data(), uint32_t(text.size()));
}

// The caller supplies the signature and nothing checks it against the export: a wrong parameter
// list here compiles and then fails at the call. An ordinal that the DLL does not export gives
// null, which the caller must test before calling.
template <typename Function>
Function operation(WORD ordinal) {
    // MAKEINTRESOURCEA puts the number where a name pointer is expected, which makes
    // GetProcAddress look up by ordinal. GetModuleHandleW finds the DLL only if it is already
    // loaded; it does not load it.
    FARPROC address = GetProcAddress(GetModuleHandleW(L"Qmkrnu.dll"), MAKEINTRESOURCEA(ordinal));
    // The step through void (*)() keeps GCC from warning about a cast between unlike function
    // types.
    return reinterpret_cast<Function>(reinterpret_cast<void (*)()>(address));
}

}  // namespace

// The module's import library and the kernel's exports come from one .def
// file, so a swap there would go unseen by the module's own tests: here each
// ordinal is called by number and must behave as its operation.
TEST(WindowsKernel, EachOrdinalIsTheOperationItNames) {
    ASSERT_EQ(GetProcAddress(GetModuleHandleW(L"Qmkrnu.dll"), "KernelOpenFile"), nullptr) << "no names";
    ScratchDir dir;
    const std::u16string path = dir.file(u"ordinals.bin");
    const auto open = operation<KernelFile(QM_CDECL*)(const char16_t*, int32_t, int32_t)>(184);
    const auto write = operation<int32_t(QM_CDECL*)(KernelFile, const void*, uint32_t)>(188);
    const auto seek = operation<uint32_t(QM_CDECL*)(KernelFile, int32_t, int32_t, int32_t)>(187);
    const auto read = operation<int32_t(QM_CDECL*)(KernelFile, void*, uint32_t)>(185);
    const auto close = operation<int32_t(QM_CDECL*)(KernelFile)>(183);
    const auto closeKind3 = operation<int32_t(QM_CDECL*)(int32_t, int32_t)>(155);
    const auto allocate = operation<void*(QM_CDECL*)(uint32_t, int32_t, int32_t, const char16_t*)>(135);
    const auto release = operation<int32_t(QM_CDECL*)(void*, int32_t, const char16_t*)>(137);
    const auto setPalette = operation<int32_t(QM_CDECL*)(BitmapDescriptor*, const uint8_t*, int32_t)>(216);
    const auto writeStatus = operation<int32_t(QM_CDECL*)(int32_t)>(348);
    const auto registerModule = operation<int32_t(QM_CDECL*)(void*)>(1402);
    for (const void* op : {(const void*)open, (const void*)write, (const void*)seek, (const void*)read,
                           (const void*)close, (const void*)closeKind3, (const void*)allocate, (const void*)release,
                           (const void*)setPalette, (const void*)writeStatus, (const void*)registerModule}) {
        // An assertion and not an expectation, for the calls below would jump through a null
        // pointer.
        ASSERT_NE(op, nullptr);
    }

    const KernelFile file = open(path.c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(write(file, "wpg", 3), 3);
    // The arguments are the low half of the offset, its high half and the origin, so this goes to
    // byte 1 from the start. Of the three bytes "wpg" two are left, which is why the read below
    // asks for 4 and gets 2.
    EXPECT_EQ(seek(file, 1, 0, 0), 1u);
    // The zeros matter: the read fills two bytes, and the third then ends the string that
    // EXPECT_STREQ compares.
    char buffer[4] = {};
    EXPECT_EQ(read(file, buffer, 4), 2);
    EXPECT_STREQ(buffer, "pg");
    EXPECT_EQ(close(file), 1);
    const KernelFile again = open(path.c_str(), 0, 0x100);
    ASSERT_NE(again, NoKernelFile);
    EXPECT_EQ(closeKind3(again, 0), 1);
    // The 1 returned above would not prove that the handle is gone. A delete that succeeds does,
    // as Windows refuses it while the file is open.
    EXPECT_NE(DeleteFileW(fs::path(path).c_str()), 0) << "closed by kind 3's close";

    auto* block = static_cast<uint8_t*>(allocate(64, 1, 57, u"api/include/internal/qmclasses_"));
    ASSERT_NE(block, nullptr);
    // The OR is zero only if both bytes are, so one line checks that the block is cleared at its
    // first and at its last byte.
    EXPECT_EQ(block[0] | block[63], 0);
    EXPECT_EQ(release(block, 63, u"api/include/internal/qmclasses_"), 1);
    BitmapDescriptor bitmap{};
    const uint8_t entry[4] = {1, 2, 3, 0};
    EXPECT_EQ(setPalette(&bitmap, entry, 1), 1);
    EXPECT_EQ(bitmap.hostPaletteCount, 1);
    EXPECT_EQ(writeStatus(ResultWriteFailed), ResultWriteFailed);
    EXPECT_EQ(registerModule(reinterpret_cast<void*>(&contents)), 1);
}

TEST(WindowsKernel, FilesAreBinary) {
    ScratchDir dir;
    const std::u16string path = dir.file(u"binary.bin");
    // Line ends and the text mode's end-of-file mark, then more data.
    const std::string bytes("\n\x1A\r\nwpg\r\x1A", 9);
    const KernelFile file = KernelOpenFile(path.c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(writeText(file, bytes), 9);
    // Moving by 0 from the current position just reports it. This is the line that would catch
    // text mode: the run-time's write leaves added carriage returns out of its count, but the two
    // \n would each grow by a byte and the position would be 11.
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 1), 9u);
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 0), 0u);
    char buffer[16] = {};
    // In text mode the read would stop at the first 0x1A, the second byte, and never reach the
    // rest.
    EXPECT_EQ(KernelReadFile(file, buffer, 16), 9);
    EXPECT_EQ(std::string(buffer, 9), bytes);
    EXPECT_EQ(KernelCloseFile(file), 1);
    EXPECT_EQ(contents(fs::path(path)), bytes);
}

TEST(WindowsKernel, OpenValuesHaveTheirRunTimeMeaning) {
    ScratchDir dir;
    const std::u16string missing = dir.file(u"missing");
    EXPECT_EQ(KernelOpenFile(missing.c_str(), 0, 0x100), NoKernelFile) << "0 does not create";
    EXPECT_FALSE(fs::exists(fs::path(missing)));

    const std::u16string old = dir.file(u"old");
    KernelFile file = KernelOpenFile(old.c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile) << "0x102 creates a missing file";
    EXPECT_EQ(writeText(file, "abcdef"), 6);
    KernelCloseFile(file);
    EXPECT_EQ(GetFileAttributesW(fs::path(old).c_str()) & FILE_ATTRIBUTE_READONLY, 0u) << "0x80 lets it be written";

    file = KernelOpenFile(old.c_str(), 0, 0x100);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(writeText(file, "zz"), -1) << "0 is read-only";
    KernelCloseFile(file);

    file = KernelOpenFile(old.c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    // A fresh open starts at byte 0, so XY replaces ab. Reads and writes share one position, so
    // the read below goes on at byte 2 and gets cd.
    EXPECT_EQ(writeText(file, "XY"), 2);
    char buffer[2];
    EXPECT_EQ(KernelReadFile(file, buffer, 2), 2) << "0x102 opens for reading too";
    EXPECT_EQ(std::string(buffer, 2), "cd");
    KernelCloseFile(file);
    EXPECT_EQ(contents(fs::path(old)), "XYcdef") << "0x102 does not truncate";
    EXPECT_EQ(KernelOpenFile(u"", 0x102, 0x80), NoKernelFile);
}

TEST(WindowsKernel, Utf16NamesReachTheFileSystemUnchanged) {
    ScratchDir dir;
    // The name covers three cases: a character beyond ASCII, one beyond the Latin code pages, and
    // one that takes a surrogate pair, two UTF-16 units. A detour through an 8-bit code page would
    // lose at least one of them.
    const std::u16string name = u"caf\u00E9_\u4E2D_\U0001F600.bin";
    const KernelFile file = KernelOpenFile(dir.file(name).c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(writeText(file, "abc"), 3);
    EXPECT_EQ(KernelCloseFile(file), 1);
    WIN32_FIND_DATAW found;
    // The search uses a pattern and not the name, so what comes back is the name as the file
    // system stored it. Opening the same name again would not show a change made alike both times.
    HANDLE search = FindFirstFileW((dir.path() / L"*.bin").c_str(), &found);
    ASSERT_NE(search, INVALID_HANDLE_VALUE);
    EXPECT_TRUE(std::u16string(reinterpret_cast<const char16_t*>(found.cFileName)) == name);
    FindClose(search);
    EXPECT_EQ(contents(dir.path() / fs::path(name)), "abc");
}

TEST(WindowsKernel, ReadsComeUpShortAtTheEndAndSeeksPass4GiB) {
    ScratchDir dir;
    const std::u16string path = dir.file(u"ten");
    KernelFile file = KernelOpenFile(path.c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    ASSERT_EQ(writeText(file, "0123456789"), 10);
    uint8_t buffer[16];
    EXPECT_EQ(KernelSeekFile(file, 4, 0, 0), 4u);
    // From byte 4 of 10 there are 6 left. The next read starts at the end and returns 0, which is
    // not an error.
    EXPECT_EQ(KernelReadFile(file, buffer, 16), 6) << "short at the end";
    EXPECT_EQ(KernelReadFile(file, buffer, 16), 0);
    // The halves -3 and -1 join to the 64-bit value -3, and 10 - 3 is 7. A high half of 0 would
    // instead mean a move forward by nearly 4 GiB.
    EXPECT_EQ(KernelSeekFile(file, -3, -1, 1), 7u) << "origin 1 with a negative offset";
    // The low half is negative as an int32_t but must count as plain bits: with a high half of 0
    // the offset is 3 GiB. Sign extension would make it a negative position.
    EXPECT_EQ(KernelSeekFile(file, int32_t(0xC0000000u), 0, 0), 0xC0000000u);
    EXPECT_EQ(KernelReadFile(file, buffer, 1), 0) << "beyond the end";
    EXPECT_EQ(KernelSeekFile(file, 7, 1, 0), 7u) << "the low 32 bits of 2^32 + 7";
    EXPECT_EQ(KernelSeekFile(file, 0, 0, 1), 7u);
    EXPECT_EQ(KernelCloseFile(file), 1);
    EXPECT_EQ(fs::file_size(fs::path(path)), 10u) << "seeks alone do not grow the file";
}

// The premise of the module's tests that a stopped request leaves no file
// open: Windows refuses to delete an open file.
TEST(WindowsKernel, AFileCannotBeDeletedWhileTheKernelHasItOpen) {
    ScratchDir dir;
    const std::u16string path = dir.file(u"open.bin");
    const KernelFile file = KernelOpenFile(path.c_str(), 0x102, 0x80);
    ASSERT_NE(file, NoKernelFile);
    EXPECT_EQ(DeleteFileW(fs::path(path).c_str()), 0);
    EXPECT_EQ(KernelCloseFile(file), 1);
    // The same delete now succeeds, which shows that the open handle was what stopped the first
    // one.
    EXPECT_NE(DeleteFileW(fs::path(path).c_str()), 0);
}
