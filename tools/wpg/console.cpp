// SPDX-License-Identifier: MIT
#include "console.h"

#include <cerrno>
#include <cstdio>

#include "failure.h"
#include "text.h"

namespace wpgtool {

// Writes a command's text to standard output and, to standard error, messages around a progress
// bar. Both write and flush clear errno first, so the reason kept in error_ comes from that call,
// or is EIO when it set none; after that nothing more is written. A Console line wipes the bar,
// prints, and draws it again. clearBar and drawBar take no lock: their callers hold mutex_
// throughout.
void StandardOutput::check(bool written) {
    if (error_ == 0 && (!written || std::ferror(stdout))) error_ = errno != 0 ? errno : EIO;
}

void StandardOutput::write(const std::string& text) {
    if (error_ != 0) return;
    errno = 0;
    check(std::fwrite(text.data(), 1, text.size(), stdout) == text.size());
}

void StandardOutput::flush() {
    if (error_ != 0) return;
    errno = 0;
    check(std::fflush(stdout) == 0);
}

bool StandardOutput::finish() {
    flush();
    if (error_ == 0 || error_ == EPIPE) return true;
    std::fprintf(stderr, "%s\n", Failure("standard output", "cannot write: " + systemReason(error_)).what());
    return false;
}

Console::Console(bool showProgress, size_t total) : showProgress_(showProgress), total_(total) {}

void Console::clearBar() {
    if (showProgress_) std::fputs("\r\033[K", stderr);
}

void Console::drawBar() {
    if (!showProgress_) return;
    constexpr size_t Width = 40;
    const bool byRows = rowsTotal_ > 0;
    const size_t done = byRows ? rowsDone_ : finished_;
    const size_t total = byRows ? rowsTotal_ : total_;
    if (total == 0) return;
    // Rounds down, so the bar is full only at the end: 3 of 12 fill 3 * 40 / 12 = 10 places.
    const size_t filled = done * Width / total;
    std::string bar(filled, '#');
    bar.append(Width - filled, '.');
    if (!byRows) {
        std::fprintf(stderr, "\r[%s] %s/%s", bar.c_str(), withThousands(done).c_str(), withThousands(total).c_str());
    } else {
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - started_).count();
        // Supposes the rest goes at the pace so far: 250 of 1,000 rows in 10 s leave 10 * 750 /
        // 250 = 30 s.
        const double left = done == 0 ? 0 : elapsed * static_cast<double>(total - done) / static_cast<double>(done);
        std::fprintf(stderr, "\r[%s] %s/%s rows, %.0f s left", bar.c_str(), withThousands(done).c_str(),
                     withThousands(total).c_str(), left);
    }
    std::fflush(stderr);
}

void Console::setVerbosity(bool quiet, bool verbose) {
    std::lock_guard<std::mutex> lock(mutex_);
    quiet_ = quiet;
    verbose_ = verbose;
}

void Console::note(const std::string& line) {
    if (!quiet_) message(line);
}

void Console::detail(const std::string& line) {
    if (verbose_) message(line);
}

void Console::rows(uint32_t done, uint32_t total) {
    std::lock_guard<std::mutex> lock(mutex_);
    rowsDone_ = done;
    rowsTotal_ = total;
    // A few redraws a second are enough for the eye.
    const auto now = std::chrono::steady_clock::now();
    // Counted from the Console's making, not from the first row.
    if (now - started_ < rowBarDelay_) return;
    // The last row is drawn however soon it comes, or the bar could stop short of full.
    if (done != total && now - drawn_ < std::chrono::milliseconds(100)) return;
    drawn_ = now;
    drawBar();
}

void Console::message(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearBar();
    std::fprintf(stderr, "%s\n", line.c_str());
    drawBar();
}

void Console::output(StandardOutput& out, const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearBar();
    out.write(line + "\n");
    // Flushed before the bar returns; text still in the buffer would land on top of it.
    out.flush();
    drawBar();
}

void Console::step() {
    std::lock_guard<std::mutex> lock(mutex_);
    ++finished_;
    drawBar();
}

void Console::done() {
    std::lock_guard<std::mutex> lock(mutex_);
    clearBar();
    std::fflush(stderr);
}

}  // namespace wpgtool
