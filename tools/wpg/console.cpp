#include "console.h"

#include <cstdio>

namespace wpgtool {

Console::Console(bool showProgress, size_t total) : showProgress_(showProgress), total_(total) {}

void Console::clearBar() {
    if (showProgress_) std::fputs("\r\033[K", stderr);
}

void Console::drawBar() {
    if (!showProgress_ || total_ == 0) return;
    constexpr size_t Width = 40;
    const size_t filled = finished_ * Width / total_;
    std::string bar(filled, '#');
    bar.append(Width - filled, '.');
    std::fprintf(stderr, "\r[%s] %zu/%zu", bar.c_str(), finished_, total_);
    std::fflush(stderr);
}

void Console::message(const std::string& line) {
    std::lock_guard<std::mutex> lock(mutex_);
    clearBar();
    std::fprintf(stderr, "%s\n", line.c_str());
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
