// SPDX-License-Identifier: MIT
// A fresh directory for one test, named after it, removed with what it holds.
#ifndef WPG_TEST_SCRATCH_DIR_H
#define WPG_TEST_SCRATCH_DIR_H

#include <gtest/gtest.h>

#include <filesystem>
#include <random>
#include <string>

class ScratchDir {
public:
    ScratchDir() {
        const std::string name = ::testing::UnitTest::GetInstance()->current_test_info()->name();
        path_ = std::filesystem::temp_directory_path() /
                ("wpg_" + name + "_" + std::to_string(std::random_device{}()));
        std::filesystem::create_directories(path_);
    }
    ~ScratchDir() {
        std::error_code ignored;
        std::filesystem::remove_all(path_, ignored);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;

    const std::filesystem::path& path() const { return path_; }
    // A path inside, as the module and the kernel take it: UTF-16, whatever
    // the platform's own form.
    std::u16string file(const std::u16string& name) const {
        return (path_ / std::filesystem::path(name)).u16string();
    }

private:
    std::filesystem::path path_;
};

#endif
