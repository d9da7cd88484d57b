// SPDX-License-Identifier: MIT
#include "input_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include "output_file.h"
#include "record_walk.h"
#include "text.h"
#include "wpg_format.h"

namespace wpgtool {
namespace {

constexpr size_t SniffBytes = 16;

std::string unreadableKind(const uint8_t* bytes, size_t count) {
    const std::string what = describeContent(bytes, count);
    if (what == "an empty file") return "an empty file, not an image";
    if (!what.empty()) return what + ": wpg reads WPG, PNG and PNM images";
    return "not a WPG, PNG or PNM image (--from names its format)";
}

Format formatOrRefusal(const std::string& display, const uint8_t* bytes, size_t count) {
    const std::optional<Format> format = formatOfContent(bytes, count);
    if (!format) throw Failure(display, unreadableKind(bytes, count));
    return *format;
}

// Standard input copied to a file that replaces descriptor 0, rewound, so
// that its first bytes can be read twice.
Format sniffStandardInput() {
    const std::string display = "standard input";
    SpooledInput spool;
    const int fd = ::open(spool.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) throw Failure(display, "cannot read: " + systemReason(errno));
    ::close(fd);
    uint8_t bytes[SniffBytes];
    const ssize_t count = ::pread(STDIN_FILENO, bytes, sizeof bytes, 0);
    std::rewind(stdin);
    return formatOrRefusal(display, bytes, count > 0 ? static_cast<size_t>(count) : 0);
}

}  // namespace

std::optional<Format> formatOfContent(const uint8_t* bytes, size_t count) {
    if (count >= 4 && std::memcmp(bytes, wpg::FileIdentifier, 4) == 0) return Format::Wpg;
    if (count >= 8 && std::memcmp(bytes, "\x89PNG\r\n\x1a\n", 8) == 0) return Format::Png;
    if (count >= 2 && bytes[0] == 'P' && bytes[1] >= '1' && bytes[1] <= '6') return Format::Pnm;
    return std::nullopt;
}

Format inputFormat(const std::string& path, const std::optional<Format>& given) {
    if (given) return *given;
    if (path == "-") return sniffStandardInput();
    const std::string display = visiblePath(path);
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw Failure(display, "a directory, not an image file");
    if (const std::optional<Format> byName = formatOfPath(path)) return *byName;
    std::FILE* file = std::fopen(path.c_str(), "rbe");
    if (file == nullptr) throw Failure(display, "cannot open: " + systemReason(errno));
    uint8_t bytes[SniffBytes];
    const size_t count = std::fread(bytes, 1, sizeof bytes, file);
    std::fclose(file);
    return formatOrRefusal(display, bytes, count);
}

}  // namespace wpgtool
