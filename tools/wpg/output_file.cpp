// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <random>
#include <set>
#include <system_error>

#include "temp_registry.h"
#include "text.h"

namespace wpgtool {
namespace {

constexpr const char* TemporaryPrefix = ".wpgtmp-";
constexpr size_t TemporaryRandomChars = 6;
// The mark of a named temporary besides its name: no output has it.
constexpr mode_t TemporaryMode = S_ISVTX | 0600;
// How much of a synced output is written before its write-back is started.
constexpr off_t WriteBackStep = off_t{1} << 20;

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

bool exists(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0;
}

Failure writeFailure(const std::string& display, int error) {
    return Failure(display, "cannot write: " + systemReason(error));
}

// Writes every byte: 0, or the errno of the write that failed (one that takes
// no byte counts as a full device).
int writeFully(int fd, const char* data, size_t count) {
    while (count > 0) {
        const ssize_t n = ::write(fd, data, count);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return n < 0 ? errno : ENOSPC;
        data += n;
        count -= static_cast<size_t>(n);
    }
    return 0;
}

void writeAll(int fd, const char* data, size_t count, const std::string& display) {
    if (const int error = writeFully(fd, data, count)) throw writeFailure(display, error);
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

std::string randomName() {
    static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::string name = TemporaryPrefix;
    for (size_t i = 0; i < TemporaryRandomChars; ++i) name += Alphabet[random() % (sizeof Alphabet - 1)];
    return name;
}

// A leftover of a run that was killed: our name and mark, owned by us, and
// held by no running process.
void removeIfLeftover(int dirFd, const char* name) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || (st.st_mode & 07777) != TemporaryMode || st.st_uid != ::geteuid()) return;
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return;
    struct stat held {};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &held) == 0 && held.st_ino == st.st_ino &&
        held.st_dev == st.st_dev) {
        ::unlinkat(dirFd, name, 0);
    }
    ::close(fd);
}

// Once per directory and process, before its first temporary.
void removeLeftovers(const std::string& directory) {
    static std::mutex mutex;
    static std::set<std::string> swept;
    {
        std::lock_guard<std::mutex> lock(mutex);
        if (!swept.insert(directory).second) return;
    }
    DIR* dir = ::opendir(directory.c_str());
    if (dir == nullptr) return;
    while (const dirent* entry = ::readdir(dir)) {
        if (hasTemporaryName(entry->d_name)) removeIfLeftover(::dirfd(dir), entry->d_name);
    }
    ::closedir(dir);
}

bool syncDescriptor(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

void syncDirectory(const std::string& directory, const std::string& display) {
    const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw writeFailure(display, errno);
    const bool ok = syncDescriptor(fd);
    const int error = errno;
    ::close(fd);
    if (!ok) throw writeFailure(display, error);
}

}  // namespace

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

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

bool hasTemporaryName(const std::string& path) {
    const std::string name = baseName(path);
    const size_t prefix = std::strlen(TemporaryPrefix);
    if (name.size() != prefix + TemporaryRandomChars || name.compare(0, prefix, TemporaryPrefix) != 0) return false;
    for (size_t i = prefix; i < name.size(); ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return false;
    }
    return true;
}

TemporaryFile::TemporaryFile(const std::string& directory, const std::string& display)
    : directory_(directory), display_(display) {
    removeLeftovers(directory);
    fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd_ >= 0) {
        path_ = "/proc/self/fd/" + std::to_string(fd_);
        // Without /proc the filter could not open it; a named file then.
        if (::access(path_.c_str(), W_OK) == 0 && ::flock(fd_, LOCK_EX) == 0) return;
        ::close(fd_);
        fd_ = -1;
    }
    createNamed(directory);
}

void TemporaryFile::createNamed(const std::string& directory) {
    std::string pattern = directory + "/" + TemporaryPrefix + std::string(TemporaryRandomChars, 'X');
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw Failure(display_, "cannot create: " + systemReason(errno));
    path_ = named_ = pattern;
    slot_ = rememberTemporary(named_);
    // Locked before it is marked, so that no other run takes it for a leftover.
    if (::flock(fd_, LOCK_EX) != 0 || ::fchmod(fd_, TemporaryMode) != 0) {
        const int error = errno;
        // The destructor does not run for a constructor that throws.
        ::close(fd_);
        ::unlink(named_.c_str());
        forgetTemporary(slot_);
        throw Failure(display_, "cannot create: " + systemReason(error));
    }
}

TemporaryFile::~TemporaryFile() {
    if (stream_ != nullptr) {
        std::fclose(stream_);
    } else if (fd_ >= 0) {
        ::close(fd_);
    }
    if (!named_.empty()) ::unlink(named_.c_str());
    forgetTemporary(slot_);
}

std::FILE* TemporaryFile::stream() {
    if (stream_ == nullptr) {
        if (writeBack_) {
            stream_ = ::fopencookie(this, "wb", cookie_io_functions_t{nullptr, writeThrough, nullptr, closeThrough});
        } else {
            stream_ = ::fdopen(fd_, "w+b");
        }
        if (stream_ == nullptr) throw writeFailure(display_, errno);
    }
    return stream_;
}

// The write-back is asked for, not waited for: the final sync still decides
// whether the data reached the disk.
ssize_t TemporaryFile::writeThrough(void* self, const char* data, size_t size) {
    auto& file = *static_cast<TemporaryFile*>(self);
    if (const int error = writeFully(file.fd_, data, size)) {
        errno = error;
        return -1;
    }
    file.written_ += static_cast<off_t>(size);
    if (file.written_ - file.writtenBack_ >= WriteBackStep) {
        ::sync_file_range(file.fd_, file.writtenBack_, file.written_ - file.writtenBack_, SYNC_FILE_RANGE_WRITE);
        file.writtenBack_ = file.written_;
    }
    return static_cast<ssize_t>(size);
}

int TemporaryFile::closeThrough(void* self) { return ::close(static_cast<TemporaryFile*>(self)->fd_); }

void TemporaryFile::flush() {
    if (stream_ != nullptr && std::fflush(stream_) != 0) throw writeFailure(display_, errno);
}

void TemporaryFile::setAttributes(mode_t mode, uid_t uid, gid_t gid) {
    struct stat st {};
    if (::fstat(fd_, &st) != 0) throw writeFailure(display_, errno);
    // Only root can give a file away; anyone may try a group of their own.
    if ((st.st_uid != uid || st.st_gid != gid) && ::fchown(fd_, uid, gid) != 0 && st.st_gid != gid) {
        if (::fchown(fd_, static_cast<uid_t>(-1), gid) != 0) {}
    }
    if (::fchmod(fd_, mode) != 0) throw writeFailure(display_, errno);
}

void TemporaryFile::placeAt(const std::string& target, bool replace) {
    const auto failed = [&](int error) {
        if (error == EEXIST) throw Failure(display_, "already exists (use --force to overwrite)");
        throw Failure(display_, "cannot create: " + systemReason(error));
    };
    if (named_.empty() && !replace) {
        // linkat never replaces: an output that appeared meanwhile stays.
        if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, target.c_str(), AT_SYMLINK_FOLLOW) != 0) failed(errno);
        return;
    }
    if (named_.empty()) {
        // Replacing takes a name first, which the rename then moves.
        for (;;) {
            const std::string name = directory_ + "/" + randomName();
            if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named_ = name;
                slot_ = rememberTemporary(named_);
                break;
            }
            if (errno != EEXIST) failed(errno);
        }
    }
    int status = ::renameat2(AT_FDCWD, named_.c_str(), AT_FDCWD, target.c_str(), replace ? 0 : RENAME_NOREPLACE);
    if (status != 0 && !replace && (errno == EINVAL || errno == ENOSYS)) {
        // No RENAME_NOREPLACE here: a hard link never replaces either.
        status = ::link(named_.c_str(), target.c_str());
        if (status == 0) {
            ::unlink(named_.c_str());
        } else if (errno != EEXIST) {
            if (exists(target)) failed(EEXIST);
            status = ::rename(named_.c_str(), target.c_str());
        }
    }
    if (status != 0) failed(errno);
    named_.clear();
    forgetTemporary(slot_);
    slot_ = -1;
}

OutputFile::OutputFile(const std::string& path, const std::string& display, const OutputPolicy& policy)
    : path_(path), display_(display), policy_(policy), toStdout_(path == "-"),
      temporary_(toStdout_ ? temporaryDirectory() : directoryOf(path), display) {
    if (!toStdout_) refuseExisting();
    if (!toStdout_ && policy_.sync) temporary_.writeBackAsWritten();
}

void OutputFile::refuseExisting() const {
    if (!policy_.force && exists(path_)) throw Failure(display_, "already exists (use --force to overwrite)");
}

// A replaced file keeps its mode, owner and group; a symbolic link is itself
// replaced, and what it pointed to stays as it was.
void OutputFile::prepare() {
    struct stat st {};
    const bool replacing = policy_.force && ::lstat(path_.c_str(), &st) == 0 && S_ISREG(st.st_mode);
    const mode_t mode = replacing ? (st.st_mode & 07777) : policy_.mode;
    const uid_t uid = replacing ? st.st_uid : ::geteuid();
    const gid_t gid = replacing ? st.st_gid : ::getegid();
    temporary_.setAttributes(mode, uid, gid);
}

void OutputFile::place() {
    temporary_.placeAt(path_, policy_.force);
    placed_ = true;
}

void OutputFile::commit() {
    temporary_.flush();
    if (toStdout_) {
        if (::lseek(temporary_.descriptor(), 0, SEEK_SET) != 0) throw writeFailure(display_, errno);
        copyDescriptor(temporary_.descriptor(), STDOUT_FILENO, display_, display_);
        return;
    }
    std::vector<CommitQueue::Entry> alone{{this, {}}};
    CommitQueue::commitTogether(alone, policy_.sync);
    if (!alone[0].error.empty()) throw Failure(display_, alone[0].error);
}

void commitOutput(std::unique_ptr<OutputFile> output) {
    CommitQueue* queue = output->policy_.queue;
    if (queue == nullptr || output->toStdout_) {
        output->commit();
        return;
    }
    output->temporary_.flush();
    queue->hand(std::move(output));
}

CommitQueue::CommitQueue(size_t capacity, FailureReport failed)
    : capacity_(capacity == 0 ? 1 : capacity), failed_(std::move(failed)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: each output is committed as it is handed over.
    }
}

CommitQueue::~CommitQueue() { finish(); }

void CommitQueue::hand(std::unique_ptr<OutputFile> output) {
    if (!thread_.joinable()) {
        std::vector<std::unique_ptr<OutputFile>> alone;
        alone.push_back(std::move(output));
        commitGroup(alone);
        return;
    }
    std::unique_lock<std::mutex> lock(mutex_);
    changed_.wait(lock, [&] { return held_ < capacity_; });
    waiting_.push_back(std::move(output));
    ++held_;
    changed_.notify_all();
}

void CommitQueue::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
}

void CommitQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !waiting_.empty() || finishing_; });
        if (waiting_.empty()) return;
        std::vector<std::unique_ptr<OutputFile>> group;
        group.swap(waiting_);
        lock.unlock();
        try {
            commitGroup(group);
        } catch (...) {
            // Only the report of a failure can throw here, and it has been counted.
        }
        const size_t count = group.size();
        group.clear();   // closes the temporaries, outside the lock
        lock.lock();
        held_ -= count;
        changed_.notify_all();
    }
}

void CommitQueue::commitGroup(std::vector<std::unique_ptr<OutputFile>>& group) {
    std::vector<Entry> entries;
    std::string unfinished;
    try {
        entries.reserve(group.size());
        for (const auto& output : group) entries.push_back(Entry{output.get(), {}});
        commitTogether(entries, group.front()->policy_.sync);
    } catch (const std::exception& error) {
        // Out of memory in the bookkeeping: the outputs not yet placed fail.
        unfinished = error.what();
    }
    for (size_t i = 0; i < group.size(); ++i) {
        const OutputFile& output = *group[i];
        std::string error = i < entries.size() ? entries[i].error : std::string();
        if (error.empty() && !output.placed_) error = unfinished;
        if (!error.empty()) failed_(output.display_ + ": " + error);
    }
}

void CommitQueue::commitTogether(std::vector<Entry>& entries, bool sync) {
    const auto fail = [](Entry& entry, const Failure& failure) {
        const std::string prefix = entry.output->display_ + ": ";
        const std::string text = failure.what();
        entry.error = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
    };
    for (Entry& entry : entries) {
        try {
            entry.output->prepare();
        } catch (const Failure& failure) {
            fail(entry, failure);
        }
    }
    // Data and attributes first: one syncfs covers every file of a file system.
    if (sync) {
        std::set<dev_t> synced;
        for (Entry& entry : entries) {
            if (!entry.error.empty()) continue;
            const int fd = entry.output->temporary_.descriptor();
            struct stat st {};
            const bool shared = entries.size() > 1 && ::fstat(fd, &st) == 0;
            if (shared && synced.count(st.st_dev) != 0) continue;
            if (shared && ::syncfs(fd) == 0) {
                synced.insert(st.st_dev);
                continue;
            }
            if (!syncDescriptor(fd)) fail(entry, writeFailure(entry.output->display_, errno));
        }
    }
    std::set<std::string> directories;
    for (Entry& entry : entries) {
        if (!entry.error.empty()) continue;
        try {
            entry.output->place();
            directories.insert(directoryOf(entry.output->path_));
        } catch (const Failure& failure) {
            fail(entry, failure);
        }
    }
    if (!sync) return;
    // Then the names: a directory's sync makes its renames durable.
    for (const std::string& directory : directories) {
        try {
            syncDirectory(directory, directory);
        } catch (const Failure& failure) {
            for (Entry& entry : entries) {
                if (entry.error.empty() && directoryOf(entry.output->path_) == directory) fail(entry, failure);
            }
        }
    }
}

bool needsSpooling(const std::string& path) {
    struct stat st {};
    return path == "-" || (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode) && !S_ISBLK(st.st_mode) &&
                           !S_ISDIR(st.st_mode));
}

SpooledInput::SpooledInput() : SpooledInput("-", "standard input") {}

namespace {

// Copies `from` to `to`, its first bytes shown to `checkHead` before any is
// written. A failed write names the copy, so that a full temporary directory
// is not taken for a fault of the input.
void spool(int from, int to, const std::string& display, const SpooledInput::HeadCheck& checkHead) {
    const std::string copy = display + " (its copy in " + visiblePath(temporaryDirectory()) + ")";
    if (checkHead) {
        std::string head(SpooledInput::HeadBytes, '\0');
        size_t got = 0;
        while (got < head.size()) {
            const ssize_t n = ::read(from, &head[got], head.size() - got);
            if (n < 0 && errno == EINTR) continue;
            if (n < 0) throw Failure(display, "cannot read: " + systemReason(errno));
            if (n == 0) break;
            got += static_cast<size_t>(n);
        }
        head.resize(got);
        checkHead(head);
        writeAll(to, head.data(), head.size(), copy);
    }
    copyDescriptor(from, to, display, copy);
}

}  // namespace

SpooledInput::SpooledInput(const std::string& path, const std::string& display, const HeadCheck& checkHead)
    : temporary_(temporaryDirectory(), display) {
    if (path == "-") {
        spool(STDIN_FILENO, temporary_.descriptor(), display, checkHead);
        return;
    }
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw Failure(display, "cannot open: " + systemReason(errno));
    try {
        spool(fd, temporary_.descriptor(), display, checkHead);
    } catch (...) {
        ::close(fd);
        throw;
    }
    ::close(fd);
}

}  // namespace wpgtool
