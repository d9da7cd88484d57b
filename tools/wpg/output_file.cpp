// SPDX-License-Identifier: MIT
#include "output_file.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <chrono>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <map>
#include <random>
#include <set>
#include <system_error>

#include "failure.h"
#include "file_copy.h"
#include "temp_registry.h"
#include "text.h"

namespace wpgtool {
namespace {

constexpr const char* TemporaryPrefix = ".wpgtmp-";
constexpr size_t TemporaryRandomChars = 6;
// How much of a synced output is written before its write-back is started.
constexpr off_t WriteBackStep = off_t{1} << 20;
// How long the first output of a batch's group waits for others to join it,
// unless the batch ends first. A group costs a sync of its file system and of
// its directories, and its renames hold the directory where the conversions
// still going on name their outputs: fewer, larger groups cost less.
constexpr std::chrono::milliseconds GroupingTime{1000};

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

std::string randomName() {
    static const char Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";
    thread_local std::mt19937 random{std::random_device{}()};
    std::string name = TemporaryPrefix;
    for (size_t i = 0; i < TemporaryRandomChars; ++i) name += Alphabet[random() % (sizeof Alphabet - 1)];
    return name;
}

// The name of the temporary whose lock holds a file of ours named `name`: a
// temporary's own (".wpgtmp-" and six letters or digits), or, for an output
// waiting under that name with a '-' and a number after it, that of the
// temporary that its batch holds in the folder.
std::optional<std::string> lockingName(const std::string& name) {
    const size_t prefix = std::strlen(TemporaryPrefix);
    const size_t own = prefix + TemporaryRandomChars;
    if (name.size() < own || name.compare(0, prefix, TemporaryPrefix) != 0) return std::nullopt;
    for (size_t i = prefix; i < own; ++i) {
        if (!std::isalnum(static_cast<unsigned char>(name[i]))) return std::nullopt;
    }
    if (name.size() == own) return name;
    const size_t digits = name.size() - own - 1;
    if (name[own] != '-' || digits == 0 || digits > 10) return std::nullopt;
    for (size_t i = own + 1; i < name.size(); ++i) {
        if (!std::isdigit(static_cast<unsigned char>(name[i]))) return std::nullopt;
    }
    return name.substr(0, own);
}

// Whether a running process holds the lock on the temporary `name`: a
// temporary is locked from the moment it has a name that the run keeps (see
// TemporaryFile::createNamed), `identity` when it must be that very file. One
// that cannot be opened for another reason than being gone counts as held.
bool heldLocked(int dirFd, const char* name, const struct stat* identity) {
    const int fd = ::openat(dirFd, name, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno != ENOENT;
    struct stat locked {};
    // A link count of 0: another run removed it while this one waited.
    const bool free = ::flock(fd, LOCK_EX | LOCK_NB) == 0 && ::fstat(fd, &locked) == 0 && locked.st_nlink > 0 &&
                      (identity == nullptr || (locked.st_ino == identity->st_ino && locked.st_dev == identity->st_dev));
    ::close(fd);
    return !free;
}

// A leftover of a run that was killed: our name, owned by us, and held by no
// running process, whatever its mode (a temporary has its output's mode from
// before its rename, and so has a waiting output). A waiting output is held
// by the lock of its batch's temporary, which is removed after every output
// waiting under it.
void removeIfLeftover(int dirFd, const char* name, const std::string& locking) {
    struct stat st {};
    if (::fstatat(dirFd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return;
    if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) return;
    const bool own = locking == name;
    if (!heldLocked(dirFd, locking.c_str(), own ? &st : nullptr)) ::unlinkat(dirFd, name, 0);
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
        if (const std::optional<std::string> locking = lockingName(entry->d_name)) {
            removeIfLeftover(::dirfd(dir), entry->d_name, *locking);
        }
    }
    ::closedir(dir);
}

bool syncDescriptor(int fd) { return ::fsync(fd) == 0 || errno == EINVAL; }

// The directories whose renames a group of outputs makes durable, opened
// before the renames: a lack of descriptors then fails outputs that are not
// in place yet, never one that is.
class DirectorySyncs {
public:
    DirectorySyncs() = default;
    DirectorySyncs(const DirectorySyncs&) = delete;
    DirectorySyncs& operator=(const DirectorySyncs&) = delete;
    ~DirectorySyncs() {
        for (const auto& [directory, fd] : opened_) {
            if (fd >= 0) ::close(fd);
        }
    }
    // 0, or the errno of its open (which is not tried again).
    int open(const std::string& directory) {
        auto found = opened_.find(directory);
        if (found == opened_.end()) {
            const int fd = ::open(directory.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            found = opened_.emplace(directory, fd >= 0 ? fd : -errno).first;
        }
        return found->second >= 0 ? 0 : -found->second;
    }
    // The descriptor of an opened directory, else AT_FDCWD.
    int descriptor(const std::string& directory) const {
        const auto found = opened_.find(directory);
        return found != opened_.end() && found->second >= 0 ? found->second : AT_FDCWD;
    }
    // Syncs the file system of an opened directory, once for each file
    // system: true when all its data are on disk.
    bool syncFileSystemOf(const std::string& directory) {
        const auto found = opened_.find(directory);
        struct stat st {};
        if (found == opened_.end() || found->second < 0 || ::fstat(found->second, &st) != 0) return false;
        const auto [synced, first] = fileSystems_.emplace(st.st_dev, false);
        if (first) synced->second = ::syncfs(found->second) == 0;
        return synced->second;
    }
    // Syncs each opened directory; `failed(directory, errno)` for each sync
    // that fails.
    template <typename Report>
    void sync(const Report& failed) const {
        for (const auto& [directory, fd] : opened_) {
            if (fd >= 0 && !syncDescriptor(fd)) failed(directory, errno);
        }
    }

private:
    std::map<std::string, int> opened_;   // a descriptor, or -errno
    std::map<dev_t, bool> fileSystems_;   // synced, and how that went
};

// Standard output and an existing file that is not a regular file or a
// directory (a device, a FIFO, a socket) take the output's bytes as cp would
// write them: nothing is put in their place, and they are never removed.
bool takesTheBytesItself(const struct stat& st) { return !S_ISREG(st.st_mode) && !S_ISDIR(st.st_mode); }

// A file written in place gets these first bytes last: they tell a reader
// what the file is, so that until the rest is written the file begins with
// zeros and is taken for nothing.
constexpr size_t InPlaceHeadBytes = 4096;

// A descriptor closed on every way out of a scope.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    ~Descriptor() {
        if (fd_ >= 0) ::close(fd_);
    }
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    int get() const { return fd_; }
    // Closes it now: 0, or the errno of the close.
    int close() {
        const int fd = fd_;
        fd_ = -1;
        return ::close(fd) == 0 ? 0 : errno;
    }

private:
    int fd_;
};

// Up to `count` bytes from `offset`, fewer only at the end of the file;
// -1 with errno set when a read fails.
ssize_t readAt(int fd, char* data, size_t count, off_t offset) {
    size_t got = 0;
    while (got < count) {
        const ssize_t n = ::pread(fd, data + got, count - got, offset + static_cast<off_t>(got));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return -1;
        if (n == 0) break;
        got += static_cast<size_t>(n);
    }
    return static_cast<ssize_t>(got);
}

// Renames `from` to `to`, both in `folder` (or paths, with AT_FDCWD),
// replacing what is at `to` only when `replace`: 0, or the errno.
int renameWithin(int folder, const char* from, const char* to, bool replace) {
    if (::renameat2(folder, from, folder, to, replace ? 0 : RENAME_NOREPLACE) == 0) return 0;
    if (replace || (errno != EINVAL && errno != ENOSYS)) return errno;
    // No RENAME_NOREPLACE here: a hard link never replaces either.
    if (::linkat(folder, from, folder, to, 0) == 0) {
        ::unlinkat(folder, from, 0);
        return 0;
    }
    struct stat st {};
    if (errno == EEXIST || ::fstatat(folder, to, &st, AT_SYMLINK_NOFOLLOW) == 0) return EEXIST;
    return ::renameat(folder, from, folder, to) == 0 ? 0 : errno;
}

// Any run would take a file of such a name that no run holds for a leftover
// and remove it: no output gets one.
const std::string& outputPath(const std::string& path, const std::string& display) {
    if (hasTemporaryName(path)) {
        throw Failure(display, "is named as the tool's temporary files are (.wpgtmp-XXXXXX): choose another name");
    }
    return path;
}

void syncParentOfCreated(const std::string& directory, const std::string& display) {
    const int fd = ::open(directoryOf(directory).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    const int error = fd < 0 ? errno : syncDescriptor(fd) ? 0 : errno;
    if (fd >= 0) ::close(fd);
    if (error != 0) throw Failure(display, "cannot create the directory: " + systemReason(error));
}

}  // namespace

std::string temporaryDirectory() {
    const char* dir = std::getenv("TMPDIR");
    return (dir != nullptr && *dir != '\0') ? dir : "/tmp";
}

void createDirectories(const std::string& path, bool sync) {
    for (size_t end = path.find('/', 1);; end = path.find('/', end + 1)) {
        const std::string prefix = path.substr(0, end);
        if (::mkdir(prefix.c_str(), 0777) == 0) {
            // Its name is durable once its parent is synced, as an output's
            // is once its folder is.
            if (sync) syncParentOfCreated(prefix, path);
        } else if (errno != EEXIST) {
            throw Failure(path, "cannot create the directory: " + systemReason(errno));
        }
        if (end == std::string::npos) break;
    }
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
        throw Failure(path, "cannot create the directory: " + systemReason(ENOTDIR));
    }
}

bool isStreamOutput(const std::string& path) {
    struct stat st {};
    return path == "-" || (::stat(path.c_str(), &st) == 0 && takesTheBytesItself(st));
}

bool hasTemporaryName(const std::string& path) { return lockingName(baseName(path)).has_value(); }

bool outputExists(const std::string& path) { return path != "-" && exists(path); }

TemporaryFile::TemporaryFile(const std::string& directory, const std::string& display, bool named)
    : directory_(directory), display_(display) {
    removeLeftovers(directory);
    if (!named) fd_ = ::open(directory.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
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
    const std::string pattern = directory + "/" + TemporaryPrefix + std::string(TemporaryRandomChars, 'X');
    for (;;) {
        path_ = pattern;
        {
            TemporaryNaming naming;
            fd_ = ::mkostemp(path_.data(), O_CLOEXEC);
            if (fd_ < 0) throw Failure(display_, "cannot create: " + systemReason(errno));
            named_ = path_;
            slot_ = rememberTemporary(named_);
        }
        if (::flock(fd_, LOCK_EX) != 0) {
            const int error = errno;
            // The destructor does not run for a constructor that throws.
            ::close(fd_);
            ::unlink(named_.c_str());
            forgetTemporary(slot_);
            throw Failure(display_, "cannot create: " + systemReason(error));
        }
        // Another run sweeping the directory can take the file for a leftover
        // in the instant before it is locked; then its name is gone, and
        // another file is made.
        struct stat named {};
        if (::lstat(named_.c_str(), &named) == 0 || errno != ENOENT) return;
        forgetTemporary(slot_);
        ::close(fd_);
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
// whether the data reached the disk. A failed write returns 0 with errno set,
// as the stream's contract asks: it would take -1 for a count and read past
// the caller's bytes.
ssize_t TemporaryFile::writeThrough(void* self, const char* data, size_t size) {
    auto& file = *static_cast<TemporaryFile*>(self);
    if (const int error = writeFully(file.fd_, data, size)) {
        if (file.writeError_ == 0) file.writeError_ = error;
        errno = error;
        return 0;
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
    if (stream_ == nullptr) return;
    const bool flushed = std::fflush(stream_) == 0;
    const int error = errno;
    // Bytes that a write could not take fail the file, even when the writes
    // after it were taken.
    if (writeError_ != 0) throw writeFailure(display_, writeError_);
    if (!flushed) throw writeFailure(display_, error);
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

bool TemporaryFile::parkAs(const std::string& name) {
    {
        TemporaryNaming naming;
        // A named temporary is linked too, not renamed: a link never replaces.
        const std::string& from = named_.empty() ? path_ : named_;
        if (::linkat(AT_FDCWD, from.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) != 0) {
            if (errno == EEXIST) return false;
            throw Failure(display_, "cannot create: " + systemReason(errno));
        }
        if (!named_.empty()) ::unlink(named_.c_str());
        named_ = name;
    }
    forgetTemporary(slot_);
    slot_ = -1;
    path_ = name;
    // The rest of the file starts on its way to the disk, so that the sync
    // of its group has little left to wait for.
    ::sync_file_range(fd_, writtenBack_, 0, SYNC_FILE_RANGE_WRITE);
    // A close can report a failed write (NFS does): it fails the commit.
    const int closed = stream_ != nullptr ? std::fclose(stream_) : ::close(fd_);
    if (closed != 0 && writeError_ == 0) writeError_ = errno;
    stream_ = nullptr;
    fd_ = -1;
    return true;
}

int TemporaryFile::syncData() const {
    if (writeError_ != 0) return writeError_;
    if (fd_ >= 0) return syncDescriptor(fd_) ? 0 : errno;
    const int fd = ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    const int error = syncDescriptor(fd) ? 0 : errno;
    ::close(fd);
    return error;
}

int TemporaryFile::writtenBackError() const {
    if (writeError_ != 0) return writeError_;
    const int fd = fd_ >= 0 ? fd_ : ::open(path_.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) return errno;
    // Nothing is left to write: this waits for nothing and reports what the
    // file's write-back met, without the journal commit of an fsync.
    constexpr unsigned Wait = SYNC_FILE_RANGE_WAIT_BEFORE | SYNC_FILE_RANGE_WRITE | SYNC_FILE_RANGE_WAIT_AFTER;
    int error = ::sync_file_range(fd, 0, 0, Wait) == 0 ? 0 : errno;
    if (error == EINVAL || error == ENOSYS || error == ESPIPE) error = syncDescriptor(fd) ? 0 : errno;
    if (fd != fd_) ::close(fd);
    return error;
}

void TemporaryFile::placeAt(const std::string& target, bool replace, int folder) {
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
        // Replacing takes a name first, which the rename then moves. The file
        // is locked already, so no other run takes the name for a leftover.
        for (;;) {
            const std::string name = directory_ + "/" + randomName();
            TemporaryNaming naming;
            if (::linkat(AT_FDCWD, path_.c_str(), AT_FDCWD, name.c_str(), AT_SYMLINK_FOLLOW) == 0) {
                named_ = name;
                slot_ = rememberTemporary(named_);
                break;
            }
            if (errno != EEXIST) failed(errno);
        }
    }
    const bool within = folder != AT_FDCWD;
    const std::string from = within ? baseName(named_) : named_;
    const std::string to = within ? baseName(target) : target;
    if (const int error = renameWithin(folder, from.c_str(), to.c_str(), replace)) failed(error);
    named_.clear();
    forgetTemporary(slot_);
    slot_ = -1;
}

// A symbolic link is not followed: it is replaced, as without inPlace.
std::optional<OutputFile::FileIdentity> OutputFile::inPlaceTarget(const std::string& path,
                                                                  const OutputPolicy& policy) {
    struct stat st {};
    if (!policy.inPlace || path == "-" || ::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return {};
    return FileIdentity{st.st_dev, st.st_ino};
}

OutputFile::OutputFile(const std::string& path, const std::string& display, const OutputPolicy& policy)
    : path_(outputPath(path, display)), display_(display), policy_(policy),
      inPlace_(inPlaceTarget(path, policy)), copied_(inPlace_ || isStreamOutput(path)),
      temporary_(copied_ ? temporaryDirectory() : directoryOf(path), display) {
    refuseExisting(path_, display_, policy_);
    if (!copied_ && policy_.sync) temporary_.writeBackAsWritten();
}

// A character device, a FIFO or a socket loses nothing by being written
// into, as standard output does not; a block device and a regular file hold
// data.
void OutputFile::refuseExisting(const std::string& path, const std::string& display, const OutputPolicy& policy) {
    if (path == "-") return;
    struct stat st {};
    // --force replaces a file or a link, never a directory.
    if (::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) throw Failure(display, DirectoryRefusal);
    if (policy.force || !exists(path)) return;
    const bool writtenInto = !inPlaceTarget(path, policy) && isStreamOutput(path);
    if (writtenInto && ::stat(path.c_str(), &st) == 0 && !S_ISBLK(st.st_mode)) return;
    throw Failure(display, "already exists (use --force to overwrite)");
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

// The names under which a batch's finished outputs wait in one folder for
// their commit: NAME-0, NAME-1, ... beside the batch's own named temporary
// NAME, whose lock holds them for as long as the batch lasts, and whose slot
// in the temporary registry stands for them, so that a cleanup signal
// removes them too.
class WaitingNames {
public:
    explicit WaitingNames(const std::string& directory) : lock_(directory, directory, true) {}

    // Parks `file` under the next name; throws Failure, with `file` as it was.
    void park(TemporaryFile& file) {
        for (;;) {
            std::string name;
            {
                std::lock_guard<std::mutex> hold(mutex_);
                name = lock_.named_ + "-" + std::to_string(issued_++);
                // Registered before it is made: the cleanup removes the names
                // that exist.
                rememberNumberedNames(lock_.slot_, issued_);
            }
            if (file.parkAs(name)) return;
        }
    }

private:
    TemporaryFile lock_;
    std::mutex mutex_;
    uint32_t issued_ = 0;
};

void OutputFile::park(WaitingNames& names) {
    prepare();
    names.park(temporary_);
    parked_ = true;
}

void OutputFile::place(int folder) {
    temporary_.placeAt(path_, policy_.force, folder);
    placed_ = true;
}

void OutputFile::commit() {
    temporary_.flush();
    if (copied_) {
        copyOut();
        return;
    }
    std::vector<CommitQueue::Entry> alone{{this, {}}};
    CommitQueue::commitTogether(alone, policy_.sync);
    if (!alone[0].error.empty()) throw Failure(display_, alone[0].error);
}

void OutputFile::copyOut() {
    const int from = temporary_.descriptor();
    if (::lseek(from, 0, SEEK_SET) != 0) throw writeFailure(display_, errno);
    if (path_ == "-") {
        copyDescriptor(from, STDOUT_FILENO, display_, display_);
        return;
    }
    if (inPlace_) {
        writeInPlace(from);
        return;
    }
    // Opened without O_CREAT: what is at the path is written into, or nothing.
    Descriptor to(::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (to.get() < 0) throw writeFailure(display_, errno);
    struct stat st {};
    if (::fstat(to.get(), &st) != 0) throw writeFailure(display_, errno);
    if (!takesTheBytesItself(st)) throw Failure(display_, "was replaced while it was written (run again)");
    copyDescriptor(from, to.get(), display_, display_);
    if (policy_.sync && !syncDescriptor(to.get())) throw writeFailure(display_, errno);
    if (const int error = to.close()) throw writeFailure(display_, error);
}

// The rest is synced before the head is written, so that not even a crash
// leaves a head before what follows it.
void OutputFile::writeInPlace(int from) {
    const Failure replaced(display_, "was replaced while it was written (run again)");
    Descriptor to(::open(path_.c_str(), O_WRONLY | O_NOCTTY | O_NOFOLLOW | O_CLOEXEC));
    if (to.get() < 0) throw errno == ELOOP ? replaced : writeFailure(display_, errno);
    struct stat st {};
    if (::fstat(to.get(), &st) != 0) throw writeFailure(display_, errno);
    if (!S_ISREG(st.st_mode) || st.st_dev != inPlace_->device || st.st_ino != inPlace_->inode) throw replaced;
    if (::ftruncate(to.get(), 0) != 0) throw writeFailure(display_, errno);
    try {
        char head[InPlaceHeadBytes];
        const ssize_t headBytes = readAt(from, head, sizeof head, 0);
        if (headBytes < 0) throw writeFailure(display_, errno);
        if (::lseek(from, headBytes, SEEK_SET) < 0 || ::lseek(to.get(), headBytes, SEEK_SET) < 0) {
            throw writeFailure(display_, errno);
        }
        copyDescriptor(from, to.get(), display_, display_);
        if (policy_.sync && !syncDescriptor(to.get())) throw writeFailure(display_, errno);
        if (::lseek(to.get(), 0, SEEK_SET) != 0) throw writeFailure(display_, errno);
        writeAll(to.get(), head, static_cast<size_t>(headBytes), display_);
        if (policy_.sync && !syncDescriptor(to.get())) throw writeFailure(display_, errno);
    } catch (...) {
        if (::ftruncate(to.get(), 0) != 0) {}
        throw;
    }
    if (const int error = to.close()) throw writeFailure(display_, error);
}

void commitOutput(std::unique_ptr<OutputFile> output) {
    CommitQueue* queue = output->policy_.queue;
    if (queue == nullptr || output->copied_) {
        output->commit();
        return;
    }
    output->temporary_.flush();
    queue->hand(std::move(output));
}

CommitQueue::CommitQueue(bool outputsWait, CommitListener& listener) : listener_(listener) {
    if (!outputsWait) return;
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to spare: each output is committed as it is handed over.
    }
}

CommitQueue::~CommitQueue() { finish(); }

WaitingNames* CommitQueue::waitingNamesIn(const std::string& directory) {
    std::lock_guard<std::mutex> lock(namesMutex_);
    std::unique_ptr<WaitingNames>& names = waitingNames_[directory];
    if (names == nullptr) {
        try {
            names = std::make_unique<WaitingNames>(directory);
        } catch (const Failure&) {
            // No descriptor or no room for the lock: tried again next time.
        }
    }
    return names.get();
}

bool CommitQueue::parked(OutputFile& output) {
    if (!thread_.joinable() || !output.policy_.sync) return false;
    WaitingNames* names = waitingNamesIn(directoryOf(output.path_));
    if (names == nullptr) return false;
    try {
        output.park(*names);
        return true;
    } catch (const Failure&) {
        // Committed with its descriptor instead, which tells what fails.
        return false;
    }
}

void CommitQueue::hand(std::unique_ptr<OutputFile> output) {
    listener_.handed(output->policy_.ticket);
    if (!parked(*output)) {
        std::vector<std::unique_ptr<OutputFile>> alone;
        alone.push_back(std::move(output));
        commitGroup(alone);
        return;
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (waiting_.empty()) firstWaiting_ = std::chrono::steady_clock::now();
    waiting_.push_back(std::move(output));
    changed_.notify_all();
}

void CommitQueue::finish() {
    {
        std::lock_guard<std::mutex> lock(mutex_);
        finishing_ = true;
    }
    changed_.notify_all();
    if (thread_.joinable()) thread_.join();
    // Every output that waited is in place or removed.
    std::lock_guard<std::mutex> lock(namesMutex_);
    waitingNames_.clear();
}

void CommitQueue::run() {
    std::unique_lock<std::mutex> lock(mutex_);
    for (;;) {
        changed_.wait(lock, [&] { return !waiting_.empty() || finishing_; });
        if (waiting_.empty()) return;
        changed_.wait_until(lock, firstWaiting_ + GroupingTime, [&] { return finishing_; });
        std::vector<std::unique_ptr<OutputFile>> group;
        group.swap(waiting_);
        lock.unlock();
        try {
            commitGroup(group);
        } catch (...) {
            // Only the listener can throw here, and it has been told.
        }
        group.clear();   // removes what failed, outside the lock
        lock.lock();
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
        listener_.committed(output.policy_.ticket, error.empty() ? error : output.display_ + ": " + error);
    }
}

void CommitQueue::commitTogether(std::vector<Entry>& entries, bool sync) {
    const auto fail = [](Entry& entry, const Failure& failure) {
        const std::string prefix = entry.output->display_ + ": ";
        const std::string text = failure.what();
        entry.error = text.compare(0, prefix.size(), prefix) == 0 ? text.substr(prefix.size()) : text;
    };
    for (Entry& entry : entries) {
        if (entry.output->parked_) continue;   // prepared as it was parked
        try {
            entry.output->prepare();
        } catch (const Failure& failure) {
            fail(entry, failure);
        }
    }
    DirectorySyncs directories;
    for (Entry& entry : entries) {
        if (!entry.error.empty() || !sync) continue;
        const std::string directory = directoryOf(entry.output->path_);
        if (const int error = directories.open(directory)) {
            entry.error = "cannot open its folder " + visiblePath(directory) + ": " + systemReason(error);
        }
    }
    // Data and attributes first: one syncfs covers every file of a file
    // system, and each file then tells whether its own write-back failed. A
    // file alone is synced by itself, and so is a file whose file system's
    // sync fails, so that the failure is its own.
    for (Entry& entry : entries) {
        if (!entry.error.empty() || !sync) continue;
        const TemporaryFile& file = entry.output->temporary_;
        const bool fileSystemSynced = entries.size() > 1 && directories.syncFileSystemOf(directoryOf(entry.output->path_));
        if (const int error = fileSystemSynced ? file.writtenBackError() : file.syncData()) {
            fail(entry, writeFailure(entry.output->display_, error));
        }
    }
    for (Entry& entry : entries) {
        if (!entry.error.empty()) continue;
        try {
            entry.output->place(directories.descriptor(directoryOf(entry.output->path_)));
        } catch (const Failure& failure) {
            fail(entry, failure);
        }
    }
    // Then the names: a directory's sync makes its renames durable. An
    // output whose name may not be durable fails, though it is in place.
    directories.sync([&](const std::string& directory, int error) {
        for (Entry& entry : entries) {
            if (entry.error.empty() && directoryOf(entry.output->path_) == directory) {
                entry.error = "in place, but the sync of its folder " + visiblePath(directory) +
                              " failed: " + systemReason(error);
            }
        }
    });
}

}  // namespace wpgtool
