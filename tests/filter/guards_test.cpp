// SPDX-License-Identifier: MIT
// FileGuard and BufferGuard against the recording kernel.
#include <gtest/gtest.h>

#include "qmclasses_.h"
#include "recording_kernel.h"

// These tests run the two guards against a RecordingKernel and compare its log with the calls
// expected. The kernel is built before the guards, so it outlives them and also logs what their
// destructors do. The log is therefore read only after the guards' block has closed. The alloc and
// free lines are compared as whole strings, including the number and path the guard passes, so a
// change to either shows up here.
TEST(Guards, FileGuardClosesByKind) {
    struct Case { int32_t kind; std::vector<std::string> log; };
    const Case cases[] = {
        {0, {"close 3"}}, {1, {"close 3"}}, {2, {"close 3"}}, {3, {"close3 3 0"}},
        {4, {}}, {-1, {}}, {INT32_MAX, {}},
    };
    for (const Case& c : cases) {
        testkernel::RecordingKernel kernel;
        {
            FileGuard guard(c.kind, 3);
            EXPECT_EQ(guard.file(), 3);
            // The guard gets three chances to release, here, at the second call and in its
            // destructor, and the log may hold at most one entry.
            guard.release();
            EXPECT_EQ(guard.file(), NoKernelFile) << "holds nothing after a release";
            guard.release();
        }
        EXPECT_EQ(kernel.log, c.log) << "kind " << c.kind << ": released once";
    }
}

TEST(Guards, FileGuardOfNoFileClosesNothing) {
    testkernel::RecordingKernel kernel;
    { FileGuard guard(0, NoKernelFile); }
    EXPECT_TRUE(kernel.log.empty());
}

TEST(Guards, BufferGuardAllocatesAndFreesWithTheHeadersLocation) {
    testkernel::RecordingKernel kernel;
    {
        BufferGuard empty(0);
        EXPECT_TRUE(empty.empty());
        BufferGuard guard(24);
        ASSERT_FALSE(guard.empty());
        // liveAllocations maps a pointer to its size, and at() throws if the guard's pointer is
        // not in it.
        EXPECT_EQ(kernel.liveAllocations.at(guard.bytes()), 24u);
        guard.release();
        EXPECT_TRUE(guard.empty());
    }
    std::vector<std::string> expected = {"alloc 24 1 57 api/include/internal/qmclasses_",
                                         "free 24 63 api/include/internal/qmclasses_"};
    EXPECT_EQ(kernel.log, expected) << "size 0 calls nothing; a second release frees nothing";
}

TEST(Guards, BufferGuardKeepsAFailedAllocationEmptyAndFreesNothing) {
    testkernel::RecordingKernel kernel;
    kernel.failAllocateAt = 0;
    { BufferGuard guard(8); EXPECT_TRUE(guard.empty()); }
    EXPECT_EQ(kernel.log, std::vector<std::string>{"alloc 8 1 57 api/include/internal/qmclasses_ -> null"});
}

TEST(Guards, ReleaseInReverseOrderWhenAnExceptionPasses) {
    testkernel::RecordingKernel kernel;
    try {
        FileGuard file(0, 5);
        BufferGuard first(10);
        // Sizes 10 and 20 tell the buffers apart in the log. Unwinding destroys second, first,
        // then file.
        BufferGuard second(20);
        throw 1;
    } catch (int) {
    }
    std::vector<std::string> expected = {"alloc 10 1 57 api/include/internal/qmclasses_",
                                         "alloc 20 1 57 api/include/internal/qmclasses_",
                                         "free 20 63 api/include/internal/qmclasses_",
                                         "free 10 63 api/include/internal/qmclasses_", "close 5"};
    EXPECT_EQ(kernel.log, expected);
}
