// SPDX-License-Identifier: MIT
// Described files and open failures on POSIX: the system's own files.
#include "described_file.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <mutex>

#include "filter_records.h"
#include "text.h"

namespace wpgtool {
namespace {

// The bytes of an open descriptor, read by position: no offset is shared,
// so that readers on several threads do not meet.
class DescriptorBytes : public wpg2::ByteSource {
public:
    DescriptorBytes(int fd, uint64_t size) : fd_(fd), size_(size) {}
    uint64_t size() const override { return size_; }
    size_t readAt(uint64_t offset, uint8_t* out, size_t count) override {
        size_t done = 0;
        while (done < count && offset + done < size_) {
            const ssize_t n = ::pread(fd_, out + done, count - done, static_cast<off_t>(offset + done));
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) break;
            done += static_cast<size_t>(n);
        }
        return done;
    }

private:
    int fd_;
    uint64_t size_;
};

// The module opens files by name. A host that hands it the name of its own
// open descriptor (/proc/self/fd/N) has every open of the module read the
// file the host opened, even after the name in the folder has been given to
// another file (a replace by rename, as editors and copies do). Where /proc
// cannot name the descriptor the module opens the path itself, and changed()
// also asks whether the path still names the file opened.
class SystemFile : public DescribedFile {
public:
    SystemFile(const std::string& path, const std::string& display) : path_(path) {
        do {
            fd_ = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        } while (fd_ < 0 && errno == EINTR);
        if (fd_ < 0) throw systemFailure(display, "cannot open", errno, ResultOpenFailed);
        const int error = ::fstat(fd_, &opened_) != 0 ? errno : S_ISDIR(opened_.st_mode) ? EISDIR : 0;
        stream_ = error == 0 ? ::fdopen(fd_, "rb") : nullptr;
        if (stream_ == nullptr) {
            const int reason = error != 0 ? error : errno;
            ::close(fd_);
            if (reason == EISDIR) throw Failure(display, DirectoryRefusal, ResultOpenFailed, EISDIR);
            throw systemFailure(display, "cannot read", reason, ResultOpenFailed);
        }
        const std::string own = "/proc/self/fd/" + std::to_string(fd_);
        struct stat named {};
        name_ = ::stat(own.c_str(), &named) == 0 && sameFile(named, opened_) ? own : path;
    }
    ~SystemFile() override { std::fclose(stream_); }
    SystemFile(const SystemFile&) = delete;
    SystemFile& operator=(const SystemFile&) = delete;

    const std::string& name() const override { return name_; }

    std::unique_ptr<wpg2::ByteSource> bytes() const override {
        return std::make_unique<DescriptorBytes>(fd_, static_cast<uint64_t>(opened_.st_size));
    }

    const RecordWalk& records() const override {
        std::call_once(walked_, [this] { records_ = walkRecords(stream_); });
        return records_;
    }

    // Written since it was opened (its size or modification time), or, where
    // the module opens the path, replaced by another.
    bool changed() const override {
        struct stat now {};
        if (::fstat(fd_, &now) != 0 || now.st_size != opened_.st_size ||
            now.st_mtim.tv_sec != opened_.st_mtim.tv_sec || now.st_mtim.tv_nsec != opened_.st_mtim.tv_nsec) {
            return true;
        }
        if (name_ != path_) return false;
        struct stat named {};
        return ::stat(path_.c_str(), &named) != 0 || !sameFile(named, opened_);
    }

private:
    static bool sameFile(const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
    }

    std::string path_;
    std::string name_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;  // over fd_, for the walk
    mutable std::once_flag walked_;
    mutable RecordWalk records_;
    struct stat opened_ {};
};

// A file in memory (memfd), or an unnamed temporary where there is none,
// named by its descriptor.
class SystemMadeFile : public MadeFile {
public:
    explicit SystemMadeFile(const std::string& display) {
        fd_ = ::memfd_create("wpg-bitmap", MFD_CLOEXEC);
        if (fd_ < 0) {
            std::FILE* temporary = std::tmpfile();
            fd_ = temporary == nullptr ? -1 : ::dup(::fileno(temporary));
            if (temporary != nullptr) std::fclose(temporary);
        }
        if (fd_ < 0) throw systemFailure(display, "cannot make a file for the bitmap", errno);
        name_ = "/proc/self/fd/" + std::to_string(fd_);
    }
    ~SystemMadeFile() override { ::close(fd_); }
    SystemMadeFile(const SystemMadeFile&) = delete;
    SystemMadeFile& operator=(const SystemMadeFile&) = delete;

    const std::string& name() const override { return name_; }

    void append(const uint8_t* bytes, size_t count, const std::string& display) {
        while (count > 0) {
            const ssize_t n = ::write(fd_, bytes, count);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) throw systemFailure(display, "cannot make a file for the bitmap", n < 0 ? errno : ENOSPC);
            bytes += n;
            count -= static_cast<size_t>(n);
        }
    }

private:
    int fd_ = -1;
    std::string name_;
};

}  // namespace

std::unique_ptr<MadeFile> makeFile(const std::vector<uint8_t>& head, wpg2::ByteSource& source, uint64_t offset,
                                   uint64_t length, const std::vector<uint8_t>& tail, const std::string& display) {
    auto made = std::make_unique<SystemMadeFile>(display);
    made->append(head.data(), head.size(), display);
    std::vector<uint8_t> block(64 * 1024);
    for (uint64_t done = 0; done < length;) {
        const size_t want = static_cast<size_t>(std::min<uint64_t>(block.size(), length - done));
        const size_t got = source.readAt(offset + done, block.data(), want);
        made->append(block.data(), got, display);
        if (got < want) break;
        done += got;
    }
    made->append(tail.data(), tail.size(), display);
    return made;
}

std::shared_ptr<const DescribedFile> openDescribedFile(const std::string& path, const std::string& display) {
    return std::make_shared<const SystemFile>(path, display);
}

// The kernel gives no reason for a failed open; the system does, unless the
// file opens for it.
Failure openFailure(const std::string& path, const std::string& display, OpenPurpose purpose, int32_t result) {
    const bool create = purpose == OpenPurpose::Create;
    const std::string action = create ? "cannot create" : "cannot open";
    const int fd = ::open(path.c_str(), (create ? O_WRONLY | O_CREAT : O_RDONLY) | O_CLOEXEC, 0666);
    if (fd < 0) return systemFailure(display, action, errno, result);
    ::close(fd);
    return Failure(display, action + ": the kernel could not open it", result);
}

void emptyForSave(const std::string& path) {
    struct stat file {};
    if (::stat(path.c_str(), &file) == 0 && S_ISREG(file.st_mode) && file.st_size > 0) {
        static_cast<void>(::truncate(path.c_str(), 0));
    }
}

int writeError(const std::string& path, int savedErrno) {
    if (savedErrno != 0) return savedErrno;
    struct statvfs fs {};
    const std::string dir = path.find('/') == std::string::npos ? "." : path.substr(0, path.rfind('/') + 1);
    // The file itself first: a nameless temporary's path is under /proc.
    if ((::statvfs(path.c_str(), &fs) == 0 || ::statvfs(dir.c_str(), &fs) == 0) && fs.f_bavail == 0) return ENOSPC;
    return 0;
}

}  // namespace wpgtool
