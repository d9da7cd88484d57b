// SPDX-License-Identifier: MIT
#include "text.h"

#include <algorithm>
#include <cstring>

#include "kernel_services.h"

namespace wpgtool {

namespace {

// The length of the valid UTF-8 sequence at `i` and its code point; 0 when
// the bytes there are not one (a stray byte, an overlong form, a surrogate).
size_t utf8Sequence(const std::string& text, size_t i, uint32_t& code) {
    const auto lead = static_cast<unsigned char>(text[i]);
    size_t extra = 0;
    if (lead < 0x80) {
        code = lead;
        return 1;
    } else if ((lead & 0xE0) == 0xC0) {
        // The mask keeps only the payload bits of the lead byte: 0xC3 leaves 3, and a following
        // 0xA9 makes the code (3 << 6) | 0x29 = 0xE9.
        code = lead & 0x1F;
        extra = 1;
    } else if ((lead & 0xF0) == 0xE0) {
        code = lead & 0x0F;
        extra = 2;
    } else if ((lead & 0xF8) == 0xF0) {
        code = lead & 0x07;
        extra = 3;
    } else {
        // A continuation byte with no lead before it (0x80 to 0xBF), or a byte from 0xF8 up, which
        // starts no sequence.
        return 0;
    }
    for (size_t k = 1; k <= extra; ++k) {
        // Checked before the byte is read, so a sequence cut off by the end of the text counts as
        // invalid.
        if (i + k >= text.size()) return 0;
        const auto next = static_cast<unsigned char>(text[i + k]);
        if ((next & 0xC0) != 0x80) return 0;
        code = (code << 6) | (next & 0x3F);
    }
    // The smallest code that needs each number of extra bytes. 0xC0 0xAF decodes to 0x2F, below
    // 0x80, and so is refused as overlong. Entry 0 is a placeholder, since a one-byte code has
    // returned already.
    static const uint32_t smallest[] = {0, 0x80, 0x800, 0x10000};
    if (code < smallest[extra] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF)) return 0;
    return extra + 1;
}

}  // namespace

std::u16string pathToUtf16(const std::string& path) {
    std::u16string out;
    size_t i = 0;
    while (i < path.size()) {
        uint32_t code = 0;
        const size_t length = utf8Sequence(path, i, code);
        if (length == 0) {
            // Only this one byte is consumed, so decoding resumes at the next: 0xE9 0x41 gives one
            // escaped unit and then a plain "A".
            out.push_back(static_cast<char16_t>(KernelEscapedByteBase + static_cast<unsigned char>(path[i])));
            ++i;
            continue;
        }
        // Beyond 16 bits a code becomes a surrogate pair: 0x1F600 less 0x10000 is 0xF600, whose
        // upper ten bits give 0xD83D and lower ten 0xDE00.
        if (code >= 0x10000) {
            code -= 0x10000;
            out.push_back(static_cast<char16_t>(0xD800 + (code >> 10)));
            out.push_back(static_cast<char16_t>(0xDC00 + (code & 0x3FF)));
        } else {
            out.push_back(static_cast<char16_t>(code));
        }
        i += length;
    }
    return out;
}

std::string visiblePath(const std::string& path) {
    static const char hex[] = "0123456789ABCDEF";
    std::string out;
    size_t i = 0;
    while (i < path.size()) {
        uint32_t code = 0;
        const size_t length = utf8Sequence(path, i, code);
        // The control characters tested here are one byte long, so escaping a single byte covers
        // them as it does an invalid byte; a newline shows as \x0A.
        if (length == 0 || code < 0x20 || code == 0x7F) {
            const auto byte = static_cast<unsigned char>(path[i]);
            out += "\\x";
            out.push_back(hex[byte >> 4]);
            out.push_back(hex[byte & 15]);
            ++i;
            continue;
        }
        out.append(path, i, length);
        i += length;
    }
    return out;
}

std::string groupedDigits(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    for (size_t i = 0; i < digits.size(); ++i) {
        // A comma goes in where the digits left are a multiple of three: in 48312 at i = 2, with
        // three left. The test of i keeps 312 from starting with one.
        if (i > 0 && (digits.size() - i) % 3 == 0) out.push_back(',');
        out.push_back(digits[i]);
    }
    return out;
}

namespace {

// The GNU strerror_r may return a static string instead of filling the
// buffer; the POSIX one (musl's, as in the WebAssembly build) fills it.
[[maybe_unused]] const char* reasonText(const char* gnuResult, const char*) { return gnuResult; }
[[maybe_unused]] const char* reasonText(int, const char* buffer) { return buffer; }

}  // namespace

std::string systemReason(int error) {
    char buffer[256] = "";
    // The return type of strerror_r selects the reasonText overload at compile time. The text is
    // copied into the returned string before the buffer goes away.
    return reasonText(strerror_r(error, buffer, sizeof buffer), buffer);
}

Failure systemFailure(const std::string& file, const std::string& action, int error, int32_t result) {
    return Failure(file, action + ": " + systemReason(error), result, error);
}

bool isValidUtf8(const std::string& text) {
    uint32_t code = 0;
    for (size_t i = 0, length; i < text.size(); i += length) {
        // Set here before the loop's increment uses it; a length of 0 returns first, so the loop
        // always advances.
        length = utf8Sequence(text, i, code);
        if (length == 0) return false;
    }
    return true;
}

std::string replacingInvalidUtf8(const std::string& text) {
    static const char replacement[] = "\xEF\xBF\xBD";
    std::string out;
    uint32_t code = 0;
    for (size_t i = 0; i < text.size();) {
        const size_t length = utf8Sequence(text, i, code);
        if (length == 0) {
            // One replacement for each bad byte, not for each broken sequence: a text ending in
            // 0xE2 0x82 gets two.
            out += replacement;
            ++i;
            continue;
        }
        out.append(text, i, length);
        i += length;
    }
    return out;
}

std::string base64Of(const std::string& bytes) {
    static const char digits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string out;
    for (size_t i = 0; i < bytes.size(); i += 3) {
        const size_t count = std::min<size_t>(3, bytes.size() - i);
        uint32_t group = 0;
        for (size_t k = 0; k < 3; ++k) {
            // Missing bytes count as zero, so the group is always 24 bits wide and the shifts
            // below hold for a short tail too.
            group = (group << 8) | (k < count ? static_cast<unsigned char>(bytes[i + k]) : 0u);
        }
        // `count` bytes fill count + 1 digits and the rest is padding: the single byte "M" (0x4D)
        // gives the digits 19 and 16, so "TQ==".
        for (size_t k = 0; k < 4; ++k) out.push_back(k <= count ? digits[(group >> (18 - 6 * k)) & 63] : '=');
    }
    return out;
}

}  // namespace wpgtool
