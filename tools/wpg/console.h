// Standard error shared by parallel conversions: whole lines, and a progress
// bar on a terminal that messages do not tear.
#ifndef WPG_TOOL_CONSOLE_H
#define WPG_TOOL_CONSOLE_H

#include <cstddef>
#include <mutex>
#include <string>

namespace wpgtool {

class Console {
public:
    Console(bool showProgress, size_t total);
    void message(const std::string& line);
    void step();   // one more file done
    void done();   // clears the bar

private:
    void drawBar();
    void clearBar();

    std::mutex mutex_;
    bool showProgress_;
    size_t total_;
    size_t finished_ = 0;
};

}  // namespace wpgtool

#endif
