// SPDX-License-Identifier: MIT
// Messages, numbers and paths as the tool shows and passes them.
#ifndef WPG_TOOL_TEXT_H
#define WPG_TOOL_TEXT_H

#include <cstdint>
#include <string>
#include <type_traits>

#include "failure.h"

namespace wpgtool {

// A path as the kernel takes it: UTF-16, each byte that is not part of valid
// UTF-8 escaped as the kernel turns it back (KernelEscapedByteBase + byte).
std::u16string pathToUtf16(const std::string& path);

// A path as messages show it: bytes that are not valid UTF-8, and control
// characters, as \xE9.
std::string visiblePath(const std::string& path);

// The digits of `value` in groups of three: 48312 -> "48,312".
std::string groupedDigits(uint64_t value);

// How every message writes a number, whatever its type: 48312 -> "48,312".
template <typename Integer>
std::string withThousands(Integer value) {
    static_assert(std::is_integral_v<Integer>, "a number");
    if constexpr (std::is_signed_v<Integer>) {
        if (value < 0) return "-" + groupedDigits(0 - static_cast<uint64_t>(value));
    }
    return groupedDigits(static_cast<uint64_t>(value));
}

// The system's reason for an errno value (thread-safe).
std::string systemReason(int error);
// "FILE: ACTION: the system's reason for `error`" ("cannot open: No such
// file or directory"), the errno value kept.
Failure systemFailure(const std::string& file, const std::string& action, int error,
                      int32_t result = Failure::NoResult);

// Whether every byte of `text` is part of valid UTF-8.
bool isValidUtf8(const std::string& text);
// `text` with each byte that is not part of valid UTF-8 as U+FFFD: a name
// to show where only UTF-8 can stand, which can no longer name the file.
std::string replacingInvalidUtf8(const std::string& text);
// The bytes in base64 (RFC 4648, with padding).
std::string base64Of(const std::string& bytes);

}  // namespace wpgtool

#endif
