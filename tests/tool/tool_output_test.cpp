// SPDX-License-Identifier: MIT
// Outputs committed together from many threads: each ends in place with its
// own bytes or with its own failure, and nothing else is left.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "output_file.h"
#include "text.h"
#include "tool_support.h"

namespace {

TEST(CommitGroup, OutputsOfManyThreadsEndInPlaceOrWithTheirOwnFailure) {
    tooltest::ScratchDir dir;
    constexpr int Threads = 12;
    constexpr int Rounds = 5;
    wpgtool::CommitGroup group;
    wpgtool::OutputPolicy policy;
    policy.group = &group;
    std::vector<std::vector<std::string>> failures(Threads);
    std::vector<std::thread> threads;
    for (int t = 0; t < Threads; ++t) {
        threads.emplace_back([&, t] {
            for (int round = 0; round < Rounds; ++round) {
                const std::string name = "out" + std::to_string(t) + "-" + std::to_string(round);
                try {
                    wpgtool::OutputFile output(dir.file(name), name, policy);
                    std::fprintf(output.stream(), "%s", name.c_str());
                    // An output that appears while this one is written stays.
                    if (round == 2) tooltest::writeBytes(dir.file(name), {'x'});
                    output.commit();
                } catch (const wpgtool::Failure& failure) {
                    failures[static_cast<size_t>(t)].push_back(failure.what());
                }
            }
        });
    }
    for (std::thread& thread : threads) thread.join();
    for (int t = 0; t < Threads; ++t) {
        const std::string late = "out" + std::to_string(t) + "-2";
        EXPECT_EQ(failures[static_cast<size_t>(t)],
                  std::vector<std::string>{late + ": already exists (use --force to overwrite)"});
        for (int round = 0; round < Rounds; ++round) {
            const std::string name = "out" + std::to_string(t) + "-" + std::to_string(round);
            const std::vector<uint8_t> bytes = tooltest::readBytes(dir.file(name));
            EXPECT_EQ(std::string(bytes.begin(), bytes.end()), round == 2 ? "x" : name);
        }
    }
    EXPECT_EQ(dir.entries().size(), size_t{Threads * Rounds});
}

}  // namespace
