// Messages, numbers and paths as the tool shows and passes them.
#ifndef WPG_TOOL_TEXT_H
#define WPG_TOOL_TEXT_H

#include <cstdint>
#include <stdexcept>
#include <string>

namespace wpgtool {

// A failure of one file, already worded for the user: "FILE: reason".
class Failure : public std::runtime_error {
public:
    Failure(const std::string& file, const std::string& reason)
        : std::runtime_error(file + ": " + reason) {}
};

// The kernel takes UTF-16 paths; false for bytes that are not UTF-8.
bool utf8ToUtf16(const std::string& utf8, std::u16string& out);

// 48312 -> "48,312".
std::string withThousands(uint64_t value);

// The system's reason for an errno value (thread-safe).
std::string systemReason(int error);

std::string jsonQuoted(const std::string& text);

}  // namespace wpgtool

#endif
