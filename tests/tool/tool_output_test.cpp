// SPDX-License-Identifier: MIT
// Outputs committed together from many threads: each ends in place with its
// own bytes or with its own failure, and nothing else is left.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"
#include "text.h"
#include "tool_support.h"

namespace {

// Twelve threads hand outputs to one queue that may hold only a few: every
// output ends in place with its own bytes, or (one that appeared while it was
// written) is reported once with its own failure and leaves nothing behind.
TEST(CommitQueue, OutputsOfManyThreadsEndInPlaceOrWithTheirOwnFailure) {
    tooltest::ScratchDir dir;
    constexpr int Threads = 12;
    constexpr int Rounds = 5;
    std::mutex mutex;
    std::vector<std::string> failures;
    wpgtool::CommitQueue queue(3, [&](const std::string& message) {
        std::lock_guard<std::mutex> lock(mutex);
        failures.push_back(message);
    });
    wpgtool::OutputPolicy policy;
    policy.queue = &queue;
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                const std::string name = "out" + std::to_string(t) + "-" + std::to_string(round);
                auto output = std::make_unique<wpgtool::OutputFile>(dir.file(name), name, policy);
                std::fprintf(output->stream(), "%s", name.c_str());
                // An output that appears while this one is written stays.
                if (round == 2) tooltest::writeBytes(dir.file(name), {'x'});
                wpgtool::commitOutput(std::move(output));
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    queue.finish();
    std::vector<std::string> expected;
    for (int t = 0; t < Threads; ++t) {
        const std::string late = "out" + std::to_string(t) + "-2";
        expected.push_back(late + ": already exists (use --force to overwrite)");
        for (int round = 0; round < Rounds; ++round) {
            const std::string name = "out" + std::to_string(t) + "-" + std::to_string(round);
            const std::vector<uint8_t> bytes = tooltest::readBytes(dir.file(name));
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), round == 2 ? "x" : name);
        }
    }
    std::sort(expected.begin(), expected.end());
    std::sort(failures.begin(), failures.end());
    EXPECT_EQ(failures, expected);
    EXPECT_EQ(dir.entries().size(), size_t{Threads * Rounds});
}

}  // namespace
