// SPDX-License-Identifier: MIT
// Standard error shared by parallel conversions: whole lines, and a progress
// bar on a terminal that messages do not tear. Standard output for the
// commands' text, every write of it checked.
#ifndef WPG_TOOL_CONSOLE_H
#define WPG_TOOL_CONSOLE_H

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>

namespace wpgtool {

// A command's text on standard output, through the stream's buffer. The
// first write that fails keeps its reason: the stream drops what it could
// not write, and a later flush no longer knows why. One thread at a time.
class StandardOutput {
public:
    // Nothing more is written once a write has failed.
    void write(const std::string& text);
    void flush();
    // A command stops once its text can no longer be written.
    bool failed() const { return error_ != 0; }
    // Flushes; false, after saying why on standard error, when some write
    // failed. A reader that has gone (`wpg info ... | head`) is no failure:
    // it wanted no more, and the command ends quietly with its own status.
    bool finish();

private:
    void check(bool written);

    int error_ = 0;
};

class Console {
public:
    Console(bool showProgress, size_t total);
    // Notes are hidden when quiet, details shown only when verbose; errors
    // (message) always.
    void setVerbosity(bool quiet, bool verbose);
    void message(const std::string& line);
    void note(const std::string& line);
    void detail(const std::string& line);
    // A line of the command's output on standard output, which the bar on
    // the same terminal does not tear.
    void output(StandardOutput& out, const std::string& line);
    void step();   // one more file done
    // Rows of a single file, for a bar with an estimate of the time left.
    void rows(uint32_t done, uint32_t total);
    // The row bar waits this long before it first shows, so that a small
    // file does not flash one.
    void setRowBarDelay(std::chrono::milliseconds delay) { rowBarDelay_ = delay; }
    void done();   // clears the bar

private:
    void drawBar();
    void clearBar();

    std::mutex mutex_;
    bool showProgress_;
    size_t total_;
    size_t finished_ = 0;
    bool quiet_ = false;
    bool verbose_ = false;
    uint32_t rowsDone_ = 0;
    uint32_t rowsTotal_ = 0;
    std::chrono::steady_clock::time_point started_ = std::chrono::steady_clock::now();
    std::chrono::steady_clock::time_point drawn_{};
    std::chrono::milliseconds rowBarDelay_{0};
};

}  // namespace wpgtool

#endif
