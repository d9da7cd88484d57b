#include "output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "temp_registry.h"
#include "text.h"

namespace wpgtool {
namespace {

constexpr const char* TemporaryMark = ".wpgtmp-";

std::string directoryOf(const std::string& path) {
    const size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    if (slash == 0) return "/";
    return path.substr(0, slash);
}

std::string baseName(const std::string& path) {
    const size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

void writeAll(int fd, const char* data, size_t count, const std::string& display) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Failure(display, "cannot write: " + systemReason(n < 0 ? errno : ENOSPC));
        data += n;
        count -= static_cast<size_t>(n);
    }
}

void copyDescriptor(int from, int to, const std::string& fromDisplay, const std::string& toDisplay) {
    std::vector<char> buffer(64 * 1024);
    for (;;) {
        const ssize_t n = ::read(from, buffer.data(), buffer.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw Failure(fromDisplay, "cannot read: " + systemReason(errno));
        if (n == 0) return;
        writeAll(to, buffer.data(), static_cast<size_t>(n), toDisplay);
    }
}

}  // namespace

void createDirectories(const std::string& path) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) != 0 && errno != EEXIST) {
            throw Failure(path, "cannot create the directory: " + systemReason(errno));
        }
        if (end == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Failure(path, "cannot create the directory: " + systemReason(ENOTDIR));
    }
}

bool isOwnTemporary(const std::string& path) {
    const std::string name = baseName(path);
    const size_t mark = name.rfind(TemporaryMark);
    return !name.empty() && name[0] == '.' && mark != std::string::npos &&
           name.size() == mark + std::strlen(TemporaryMark) + 6;
}

TemporaryFile::TemporaryFile(const std::string& besidePath, const std::string& display) : display_(display) {
    const std::string dir = besidePath.empty() ? temporaryDirectory() : directoryOf(besidePath);
    const std::string name = besidePath.empty() ? "wpg" : baseName(besidePath);
    std::string pattern = dir + "/." + name + TemporaryMark + "XXXXXX";
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw Failure(display, "cannot create: " + systemReason(errno));
    path_ = pattern;
    slot_ = rememberTemporary(path_);
}

TemporaryFile::~TemporaryFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!path_.empty()) ::unlink(path_.c_str());
    forgetTemporary(slot_);
}

std::FILE* TemporaryFile::stream() {
    if (stream_ == nullptr) {
        stream_ = ::fdopen(fd_, "w+b");
        if (stream_ == nullptr) throw Failure(display_, "cannot write: " + systemReason(errno));
    }
    return stream_;
}

void TemporaryFile::finishWriting() {
    if (stream_ != nullptr && std::fflush(stream_) != 0) {
        throw Failure(display_, "cannot write: " + systemReason(errno));
    }
    if (::fsync(fd_) != 0 && errno != EINVAL) throw Failure(display_, "cannot write: " + systemReason(errno));
}

void TemporaryFile::release() {
    path_.clear();
    forgetTemporary(slot_);
    slot_ = -1;
}

OutputFile::OutputFile(const std::string& path, const std::string& display, const OutputPolicy& policy)
    : path_(path), display_(display), policy_(policy), toStdout_(path == "-"),
      temporary_(toStdout_ ? std::string() : path, display) {
    if (!toStdout_) refuseExisting();
}

void OutputFile::refuseExisting() const {
    if (!policy_.force && !isOwnTemporary(path_) && exists(path_)) {
        throw Failure(display_, "already exists (use --force to overwrite)");
    }
}

void OutputFile::commit() {
    temporary_.finishWriting();
    if (toStdout_) {
        if (::lseek(temporary_.descriptor(), 0, SEEK_SET) != 0) {
            throw Failure(display_, "cannot write: " + systemReason(errno));
        }
        copyDescriptor(temporary_.descriptor(), STDOUT_FILENO, display_, display_);
        return;
    }
    if (::fchmod(temporary_.descriptor(), policy_.mode) != 0) {
        throw Failure(display_, "cannot write: " + systemReason(errno));
    }
    const bool replace = policy_.force || isOwnTemporary(path_);
    // Without --force the rename itself refuses an output that appeared while
    // this one was being written.
    int status = ::renameat2(AT_FDCWD, temporary_.path().c_str(), AT_FDCWD, path_.c_str(),
                             replace ? 0 : RENAME_NOREPLACE);
    if (status != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        refuseExisting();
        status = ::rename(temporary_.path().c_str(), path_.c_str());
    }
    if (status != 0) {
        if (errno == EEXIST) throw Failure(display_, "already exists (use --force to overwrite)");
        throw Failure(display_, "cannot create: " + systemReason(errno));
    }
    temporary_.release();
}

SpooledInput::SpooledInput() : temporary_(std::string(), "standard input") {
    copyDescriptor(STDIN_FILENO, temporary_.descriptor(), "standard input", "standard input");
}

}  // namespace wpgtool
