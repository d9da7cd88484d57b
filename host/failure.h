// SPDX-License-Identifier: MIT
// The error of the host library, the image I/O and the tool: a failure of
// one file, already worded for the user.
#ifndef WPG_HOST_FAILURE_H
#define WPG_HOST_FAILURE_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wpgtool {

// The reason given for a directory named where a file is wanted.
constexpr const char* DirectoryRefusal = "a directory, not an image file";

// "FILE: reason".
class Failure : public std::runtime_error {
public:
    // For a failure the tool finds itself, with no filter result behind it.
    static constexpr int32_t NoResult = INT32_MIN;

    Failure(const std::string& file, const std::string& reason, int32_t result = NoResult, int systemError = 0)
        : std::runtime_error(file + ": " + reason), reason_(reason), result_(result), systemError_(systemError) {}
    const std::string& reason() const { return reason_; }
    // The filter's result code that the reason explains, or NoResult.
    int32_t result() const { return result_; }
    // The errno value behind the reason, or 0 when the system gave none.
    int systemError() const { return systemError_; }

private:
    std::string reason_;
    int32_t result_;
    int systemError_;
};

}  // namespace wpgtool

#endif
