// SPDX-License-Identifier: MIT
// Inputs that the filter, which opens its files by path and more than once,
// cannot read as they are: standard input, pipes, FIFOs and devices, copied
// to a temporary file first.
#ifndef WPG_TOOL_SPOOLED_INPUT_H
#define WPG_TOOL_SPOOLED_INPUT_H

#include <cstddef>
#include <functional>
#include <string>

#include "output_file.h"

namespace wpgtool {

// True for "-" and for inputs that cannot be opened twice and read again from
// the start (a pipe, a FIFO, a terminal, /dev/stdin on a pipe), which the
// filter, opening its files by path, needs.
bool needsSpooling(const std::string& path);

// Such an input copied to a temporary file.
class SpooledInput {
public:
    // Standard input.
    SpooledInput();
    // A pipe, FIFO or device by its path ("-": standard input). With
    // `checkHead`, its first HeadBytes (fewer at the end) are shown to it
    // before anything is copied; it throws to refuse the input.
    using HeadCheck = std::function<void(const std::string& head)>;
    static constexpr size_t HeadBytes = 16;
    SpooledInput(const std::string& path, const std::string& display, const HeadCheck& checkHead = nullptr);
    const std::string& path() const { return temporary_.path(); }

private:
    TemporaryFile temporary_;
};

}  // namespace wpgtool

#endif
