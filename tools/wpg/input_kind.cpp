// SPDX-License-Identifier: MIT
#include "input_kind.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include "failure.h"
#include "file_signatures.h"
#include "record_walk.h"
#include "spooled_input.h"
#include "text.h"
#include "wpg2_format.h"

namespace wpgtool {
namespace {

constexpr size_t SniffBytes = 16;

std::string unreadableKind(const uint8_t* bytes, size_t count) {
    const ContentKind kind = contentKindOf(bytes, count);
    if (kind == ContentKind::Empty) return "an empty file, not an image";
    if (kind != ContentKind::Unknown) return contentName(kind) + ": wpg reads WPG, PNG and PNM images";
    return "not a WPG, PNG or PNM image (--from names its format)";
}

Format formatOrRefusal(const std::string& display, const uint8_t* bytes, size_t count) {
    const std::optional<Format> format = formatOfContent(bytes, count);
    if (!format) throw Failure(display, unreadableKind(bytes, count));
    return *format;
}

// Standard input copied to a file that replaces descriptor 0, rewound, so
// that its first bytes can be read twice. What is no image the tool reads is
// refused from those bytes, before the rest is copied.
Format sniffStandardInput() {
    const std::string display = "standard input";
    SpooledInput spool("-", display, [&](const std::string& head) {
        formatOrRefusal(display, reinterpret_cast<const uint8_t*>(head.data()), head.size());
    });
    const int fd = ::open(spool.path().c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::dup2(fd, STDIN_FILENO) < 0) throw Failure(display, "cannot read: " + systemReason(errno));
    ::close(fd);
    uint8_t bytes[SniffBytes];
    const ssize_t count = ::pread(STDIN_FILENO, bytes, sizeof bytes, 0);
    std::rewind(stdin);
    return formatOrRefusal(display, bytes, count > 0 ? static_cast<size_t>(count) : 0);
}

void refuseNonFile(mode_t mode, const std::string& display, const std::string& refusal) {
    if (S_ISDIR(mode)) throw Failure(display, DirectoryRefusal);
    const std::string kind = nonFileKind(mode);
    if (!kind.empty()) throw Failure(display, kind + ", " + refusal);
}

// A descriptor of `path` when it is a file. It is looked at before it is
// opened, so that no device is opened at all, and again once opened without
// waiting, so that a FIFO put in its place meanwhile is not waited for either.
int openFile(const std::string& path, const std::string& display, const std::string& refusal) {
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) refuseNonFile(st.st_mode, display, refusal);
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
    if (fd < 0) throw Failure(display, "cannot open: " + systemReason(errno));
    const int error = ::fstat(fd, &st) == 0 ? 0 : errno;
    try {
        if (error != 0) throw Failure(display, "cannot read: " + systemReason(error));
        refuseNonFile(st.st_mode, display, refusal);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

// The first bytes of a file, as many as it has of `count`.
size_t readHead(int fd, uint8_t* bytes, size_t count, const std::string& display) {
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, bytes + got, count - got, static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(display, "cannot read: " + systemReason(errno));
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return got;
}

}  // namespace

std::optional<Format> formatOfContent(const uint8_t* bytes, size_t count) {
    switch (contentKindOf(bytes, count)) {
    case ContentKind::Wpg: return Format::Wpg;
    case ContentKind::Png: return Format::Png;
    case ContentKind::Pnm: return Format::Pnm;
    default: return std::nullopt;
    }
}

void refuseDirectory(const std::string& path, const std::string& display) {
    struct stat st {};
    if (path != "-" && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw Failure(display, DirectoryRefusal);
}

Format inputFormat(const std::string& path, const std::optional<Format>& given) {
    const std::string display = visiblePath(path);
    refuseDirectory(path, display);
    if (given) return *given;
    if (path == "-") return sniffStandardInput();
    if (const std::optional<Format> byName = formatOfPath(path)) return *byName;
    const HeldInput input(path, display, "whose name does not tell its format (--from names it)");
    uint8_t bytes[SniffBytes];
    return formatOrRefusal(display, bytes, readHead(input.descriptor(), bytes, sizeof bytes, display));
}

std::optional<RecordWalk> refusedHead(const std::string& head) {
    uint8_t bytes[SpooledInput::HeadBytes];
    const size_t count = std::min(head.size(), SpooledInput::HeadBytes);
    std::memcpy(bytes, head.data(), count);
    // The walk itself judges the bytes, so that a stream is refused for
    // exactly what refuses a file.
    std::FILE* file = ::fmemopen(bytes, count, "r");
    if (file == nullptr) return std::nullopt;
    const RecordWalk walk = walkRecords(file);
    std::fclose(file);
    // Version 2 files are read too, by the host's own reader.
    const bool version2 = walk.stop == WalkStop::OtherVersion && walk.majorVersion == wpg2::MajorVersion;
    if (version2 || (walk.stop != WalkStop::NotWpg && walk.stop != WalkStop::OtherVersion)) return std::nullopt;
    return walk;
}

void checkWpgHead(const std::string& head, const std::string& display) {
    if (const std::optional<RecordWalk> walk = refusedHead(head)) throw Failure(display, refusalReason(*walk));
}

WpgInput::WpgInput(const std::string& path, const std::string& display) : path_(path) {
    refuseDirectory(path, display);
    if (!needsSpooling(path)) return;
    spool_ = std::make_unique<SpooledInput>(path, display,
                                            [&](const std::string& head) { checkWpgHead(head, display); });
}

WpgInput::~WpgInput() = default;

const std::string& WpgInput::path() const { return spool_ ? spool_->path() : path_; }

std::string nonFileKind(mode_t mode) {
    if (S_ISREG(mode) || S_ISBLK(mode)) return "";
    if (S_ISFIFO(mode)) return "a FIFO";
    if (S_ISCHR(mode)) return "a character device";
    if (S_ISSOCK(mode)) return "a socket";
    if (S_ISDIR(mode)) return "a directory";
    return "not a file";
}

HeldInput::HeldInput(const std::string& path, const std::string& display, const std::string& refusal)
    : fd_(openFile(path, display, refusal)), path_("/proc/self/fd/" + std::to_string(fd_)) {
    // Without /proc the name it has is all there is.
    if (::access(path_.c_str(), R_OK) != 0) path_ = path;
}

HeldInput::~HeldInput() { ::close(fd_); }

}  // namespace wpgtool
