// SPDX-License-Identifier: MIT
// Outputs committed together from many threads: each ends in place with its
// own bytes or with its own failure, and nothing else is left. And the tool's
// outputs where writing them goes wrong: full file systems, size and
// descriptor limits, outputs that are devices or FIFOs, signals at any moment.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "failure.h"
#include "output_file.h"
#include "text.h"
#include "tool_support.h"

namespace {

using tooltest::ScratchDir;
using tooltest::ToolRun;

// What a queue tells of each output, by its ticket.
class RecordingListener : public wpgtool::CommitListener {
public:
    void handed(size_t ticket) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++handedCount[ticket];
    }
    void committed(size_t ticket, const std::string& failure) override {
        std::lock_guard<std::mutex> lock(mutex_);
        EXPECT_EQ(handedCount[ticket], 1) << "committed before it was handed: " << ticket;
        ++committedCount[ticket];
        if (!failure.empty()) failures.push_back(failure);
    }
    std::map<size_t, int> handedCount;
    std::map<size_t, int> committedCount;
    std::vector<std::string> failures;

private:
    std::mutex mutex_;
};

// Twelve threads hand outputs to one queue: every output ends in place with
// its own bytes, or (one that appeared while it was written) is reported once
// with its own failure and leaves nothing behind; the listener hears of each
// output once as it is handed over and once as it is committed. Outputs wait
// under names of their own, or, in a queue whose outputs do not wait, are
// committed on the thread that hands them over.
TEST(CommitQueue, OutputsOfManyThreadsEndInPlaceOrWithTheirOwnFailure) {
    for (bool outputsWait : {true, false}) {
        SCOPED_TRACE(outputsWait);
        tooltest::ScratchDir dir;
        constexpr int Threads = 12;
        constexpr int Rounds = 5;
        RecordingListener listener;
        wpgtool::CommitQueue queue(outputsWait, listener);
        std::vector<std::thread> threads;
        for (int t = 0; t < Threads; ++t) {
            threads.emplace_back([&, t] {
                for (int round = 0; round < Rounds; ++round) {
                    const std::string name = "out" + std::to_string(t) + "-" + std::to_string(round);
                    wpgtool::OutputPolicy policy;
                    policy.queue = &queue;
                    policy.ticket = static_cast<size_t>(t * Rounds + round);
                    auto output = std::make_unique<wpgtool::OutputFile>(dir.file(name), name, policy);
                    std::fprintf(output->stream(), "%s", name.c_str());
                    // An output that appears while this one is written stays.
                    if (round == 2) tooltest::writeBytes(dir.file(name), {'x'});
                    wpgtool::commitOutput(std::move(output));
                }
            });
        }
        for (std::thread& thread : threads) thread.join();
        queue.finish();
        std::vector<std::string> expected;
        std::map<size_t, int> once;
        for (int t = 0; t < Threads; ++t) {
            const std::string late = "out" + std::to_string(t) + "-2";
            expected.push_back(late + ": already exists (use --force to overwrite)");
            for (int round = 0; round < Rounds; ++round) {
                const std::string name = "out" + std::to_string(t) + "-" + std::to_string(round);
                const std::vector<uint8_t> bytes = tooltest::readBytes(dir.file(name));
                EXPECT_EQ(std::string(bytes.begin(), bytes.end()), round == 2 ? "x" : name);
                once[static_cast<size_t>(t * Rounds + round)] = 1;
            }
        }
        std::sort(expected.begin(), expected.end());
        std::sort(listener.failures.begin(), listener.failures.end());
        EXPECT_EQ(listener.failures, expected);
        EXPECT_EQ(listener.handedCount, once);
        EXPECT_EQ(listener.committedCount, once);
        EXPECT_EQ(dir.entries().size(), size_t{Threads * Rounds});
    }
}

// An ext4 file system of 64 MiB on a loop device whose backing file lies on
// a tmpfs of 12 MiB, mounted at `at` while it lives, where the machine lets
// us make one (root, loop devices, mkfs.ext4): the data that do not fit fail
// their write-back, as on a failing or overcommitted disk.
class DiskThatFailsWrites {
public:
    explicit DiskThatFailsWrites(const std::string& at) : at_(at), back_(at + "-back") {
        if (::geteuid() != 0) return;
        ::mkdir(at_.c_str(), 0777);
        ::mkdir(back_.c_str(), 0777);
        if (!shell("mount -t tmpfs -o size=12M tmpfs '" + back_ + "'")) return;
        backed_ = true;
        const std::string found = back_ + "/loop";
        if (!shell("truncate -s 64M '" + back_ + "/disk' && losetup -f --show '" + back_ + "/disk' >'" + found + "'")) return;
        const std::vector<uint8_t> name = tooltest::readBytes(found);
        loop_.assign(name.begin(), name.end());
        while (!loop_.empty() && loop_.back() == '\n') loop_.pop_back();
        mounted_ = !loop_.empty() && shell("mkfs.ext4 -q -F -O ^has_journal -E lazy_itable_init=0 '" + loop_ + "' && mount -o errors=continue '" + loop_ + "' '" + at_ + "'");
    }
    ~DiskThatFailsWrites() {
        if (mounted_) shell("umount '" + at_ + "'");
        if (!loop_.empty()) shell("losetup -d '" + loop_ + "'");
        if (backed_) shell("umount '" + back_ + "'");
    }
    bool mounted() const { return mounted_; }

private:
    static bool shell(const std::string& command) { return std::system((command + " 2>/dev/null").c_str()) == 0; }
    std::string at_;
    std::string back_;
    std::string loop_;
    bool backed_ = false;
    bool mounted_ = false;
};

// A file system's sync reports a failed write-back to the first sync that
// sees it, here another program's, run between the outputs' writes and their
// commit: the group's own syncfs then succeeds, and the output whose data
// did not reach the disk still fails, with nothing left, beside one that is
// in place.
TEST(CommitQueue, AnOutputWhoseWriteBackFailedFailsThoughAnotherSyncSawTheError) {
    tooltest::ScratchDir dir;
    DiskThatFailsWrites disk(dir.file("disk"));
    if (!disk.mounted()) GTEST_SKIP() << "cannot make a loop device file system here (needs root and loop devices)";
    RecordingListener listener;
    wpgtool::CommitQueue queue(true, listener);
    // Another program's syncs: the first writes the small output, which
    // fits; the second the large one, which does not, and sees the error.
    const auto syncOfAnotherProgram = [&] {
        const int folder = ::open(dir.file("disk").c_str(), O_RDONLY | O_DIRECTORY);
        const bool synced = ::syncfs(folder) == 0;
        ::close(folder);
        return synced;
    };
    std::vector<std::unique_ptr<wpgtool::OutputFile>> outputs;
    for (const char* name : {"small", "large"}) {
        wpgtool::OutputPolicy policy;
        policy.queue = &queue;
        policy.ticket = outputs.size();
        outputs.push_back(std::make_unique<wpgtool::OutputFile>(dir.file("disk/") + name, name, policy));
        const std::string bytes(std::string(name) == "large" ? 24u << 20 : 100u, 'x');
        ASSERT_EQ(std::fwrite(bytes.data(), 1, bytes.size(), outputs.back()->stream()), bytes.size());
        ASSERT_EQ(std::fflush(outputs.back()->stream()), 0);
        const bool large = std::string(name) == "large";
        const bool synced = syncOfAnotherProgram();
        if (!large) {
            ASSERT_TRUE(synced);
        } else if (synced) {
            GTEST_SKIP() << "the loop device took every byte here";
        }
    }
    for (auto& output : outputs) wpgtool::commitOutput(std::move(output));
    queue.finish();
    ASSERT_EQ(listener.failures.size(), 1u);
    EXPECT_EQ(listener.failures[0].rfind("large: cannot write: ", 0), 0u) << listener.failures[0];
    EXPECT_EQ(tooltest::readBytes(dir.file("disk/small")), std::vector<uint8_t>(100, 'x'));
    EXPECT_FALSE(tooltest::exists(dir.file("disk/large")));
}

}  // namespace

namespace {

// A file size limit for this process while it lives; SIGXFSZ is ignored
// meanwhile, as the tool ignores it, so that a write past the limit fails.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes) {
        ::getrlimit(RLIMIT_FSIZE, &saved_);
        previous_ = ::signal(SIGXFSZ, SIG_IGN);
        rlimit limit = saved_;
        limit.rlim_cur = bytes;
        ok_ = ::setrlimit(RLIMIT_FSIZE, &limit) == 0;
    }
    ~FileSizeLimit() {
        ::setrlimit(RLIMIT_FSIZE, &saved_);
        ::signal(SIGXFSZ, previous_);
    }
    bool ok() const { return ok_; }

private:
    rlimit saved_{};
    void (*previous_)(int) = SIG_DFL;
    bool ok_ = false;
};

// The stream of a synced output fails a write that the file cannot take and
// every flush after it, even once the file could take bytes again, and reads
// nothing past the caller's bytes (which end at an unreadable page here).
TEST(OutputStream, AWriteTheFileCannotTakeFailsItAndEveryFlushAfterIt) {
    ScratchDir dir;
    const size_t page = static_cast<size_t>(::sysconf(_SC_PAGESIZE));
    constexpr size_t Bytes = 256 * 1024;
    const size_t mapped = (Bytes + page - 1) / page * page + page;
    void* region = ::mmap(nullptr, mapped, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    ASSERT_NE(region, MAP_FAILED);
    char* guard = static_cast<char*>(region) + mapped - page;
    ASSERT_EQ(::mprotect(guard, page, PROT_NONE), 0);
    char* bytes = guard - Bytes;
    std::memset(bytes, 'x', Bytes);
    {
        wpgtool::TemporaryFile file(dir.path(), "out.ppm");
        file.writeBackAsWritten();
        std::FILE* stream = file.stream();
        {
            FileSizeLimit limit(64 * 1024);
            ASSERT_TRUE(limit.ok());
            errno = 0;
            EXPECT_LT(std::fwrite(bytes, 1, Bytes, stream), Bytes);
            EXPECT_EQ(errno, EFBIG);
        }
        for (int attempt = 0; attempt < 2; ++attempt) {
            try {
                file.flush();
                ADD_FAILURE() << "a flush after a failed write succeeded";
            } catch (const wpgtool::Failure& failure) {
                EXPECT_STREQ(failure.what(), "out.ppm: cannot write: File too large");
            }
        }
    }
    ::munmap(region, mapped);
}

// A scratch directory with small.wpg, an empty tmp/ for TMPDIR, and shell
// scripts run in it with $WPG the tool.
class Outputs : public ScratchDir {
public:
    Outputs() {
        tooltest::saveWpgFile(file("small.wpg"), tooltest::noiseImage(9, 5));
        ::mkdir(file("tmp").c_str(), 0777);
    }
    // Its status, and what it wrote to standard error.
    ToolRun script(const std::string& text) const { return tooltest::runScriptIn(path(), text); }
    std::vector<std::string> names(const std::string& sub) const {
        std::vector<std::string> list;
        if (DIR* d = ::opendir(file(sub).c_str())) {
            while (const dirent* entry = ::readdir(d)) {
                const std::string name = entry->d_name;
                if (name != "." && name != "..") list.push_back(name);
            }
            ::closedir(d);
        }
        std::sort(list.begin(), list.end());
        return list;
    }
    // Names of the form of the tool's temporaries in the directory and tmp/.
    std::vector<std::string> temporaries(const std::string& sub = ".") const {
        std::vector<std::string> found;
        for (const std::string& where : {sub, std::string("tmp")}) {
            for (const std::string& name : names(where)) {
                if (wpgtool::hasTemporaryName(name)) found.push_back(where + "/" + name);
            }
        }
        return found;
    }
};

std::vector<std::string> sortedLines(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    std::sort(lines.begin(), lines.end());
    return lines;
}

// A small tmpfs mounted on a directory while it lives, where the machine lets
// us mount one.
class SmallFileSystem {
public:
    SmallFileSystem(const std::string& at, const char* size) : at_(at) {
        ::mkdir(at.c_str(), 0777);
        mounted_ = ::geteuid() == 0 && ::mount("tmpfs", at.c_str(), "tmpfs", 0, (std::string("size=") + size).c_str()) == 0;
    }
    ~SmallFileSystem() {
        if (mounted_) ::umount2(at_.c_str(), MNT_DETACH);
    }
    bool mounted() const { return mounted_; }

private:
    std::string at_;
    bool mounted_ = false;
};

// Every output format, synced or not, one file and a batch, on a full file
// system and past a file size limit: each output fails with the system's
// reason, a batch counts them and says so, nothing is left, nothing crashes.
TEST(ToolOutputs, AFullFileSystemOrAFileSizeLimitFailsEachOutputWithItsReason) {
    Outputs dir;
    for (const char* name : {"a", "b", "c"}) tooltest::saveWpgFile(dir.file(std::string(name) + ".wpg"), tooltest::noiseImage(800, 800));
    SmallFileSystem full(dir.file("full"), "32k");
    struct Place {
        const char* prefix;   // of the script
        const char* where;    // of the outputs
        const char* reason;
    };
    std::vector<Place> places{{"ulimit -f 64; ", "limited", "File too large"}};
    if (full.mounted()) places.push_back({"", "full", "No space left on device"});
    ::mkdir(dir.file("limited").c_str(), 0777);
    for (const Place& place : places) {
        for (const char* format : {"png", "pnm", "pbm", "pgm", "ppm", "wpg"}) {
            for (const char* sync : {"", "--no-sync "}) {
                const std::string where = place.where;
                const std::string one = where + "/a." + format;
                const std::string what = std::string(place.where) + " " + format + " " + sync;
                const ToolRun single = dir.script(place.prefix + std::string("$WPG convert ") + sync + "a.wpg " + one);
                EXPECT_EQ(single.status, 1) << what;
                EXPECT_EQ(single.err, one + ": cannot write: " + place.reason + "\n") << what;

                const ToolRun batch = dir.script(place.prefix + std::string("$WPG convert -j 3 ") + sync +
                                                 "a.wpg b.wpg c.wpg -o " + where + "/batch --to " + format);
                EXPECT_EQ(batch.status, 1) << what;
                std::vector<std::string> expected{"0 converted, 3 failed: see above"};
                for (const char* name : {"a", "b", "c"}) {
                    expected.push_back(where + "/batch/" + name + "." + format + ": cannot write: " + place.reason);
                }
                std::sort(expected.begin(), expected.end());
                EXPECT_EQ(sortedLines(batch.err), expected) << what;
                EXPECT_EQ(dir.names(where), std::vector<std::string>{"batch"}) << what;
                EXPECT_EQ(dir.names(where + "/batch"), std::vector<std::string>()) << what;
                EXPECT_EQ(dir.temporaries(), std::vector<std::string>()) << what;
            }
        }
    }
    if (!full.mounted()) GTEST_SKIP() << "checked under ulimit -f only: cannot mount a small tmpfs here (needs root)";
}

bool isCharacterDevice(const std::string& path, dev_t device) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISCHR(st.st_mode) && st.st_rdev == device;
}

mode_t typeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? (st.st_mode & S_IFMT) : 0;
}

// An existing output that is not a regular file is written into as cp writes
// into it, and stays what it was: a character device or a FIFO takes the
// bytes (with --force or without: writing into it loses nothing), a socket
// cannot be opened and fails the output, and a directory is refused as one.
// The machine's own /dev/null is only written without --force; the forced
// writes go to a copy of it made in the scratch directory.
TEST(ToolOutputs, AnExistingDeviceFifoOrSocketIsWrittenIntoAndKept) {
    Outputs dir;
    ASSERT_EQ(dir.script("$WPG convert small.wpg expected.png").status, 0);
    const std::vector<uint8_t> expected = tooltest::readBytes(dir.file("expected.png"));
    const dev_t null = makedev(1, 3);

    const ToolRun devNull = dir.script("$WPG convert small.wpg /dev/null --to png");
    EXPECT_EQ(devNull.status, 0) << devNull.err;
    EXPECT_TRUE(isCharacterDevice("/dev/null", null));

    // A FIFO, read by cat meanwhile; timeout ends a writer or a reader whose
    // other end never opens it.
    for (const char* force : {"", "--force "}) {
        const ToolRun fifo = dir.script(std::string("rm -f got f.png && mkfifo f.png && { timeout 10 cat f.png >got & } && "
                                                    "timeout 10 $WPG convert ") + force + "small.wpg f.png; s=$?; wait; exit $s");
        EXPECT_EQ(fifo.status, 0) << force << fifo.err;
        EXPECT_EQ(typeOf(dir.file("f.png")), mode_t{S_IFIFO}) << force;
        EXPECT_EQ(tooltest::readBytes(dir.file("got")), expected) << force;
    }

    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const std::string socketPath = dir.file("s.png");
    ASSERT_LT(socketPath.size(), sizeof address.sun_path);
    std::memcpy(address.sun_path, socketPath.c_str(), socketPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0) << std::strerror(errno);
    for (const char* force : {"", "--force "}) {
        const ToolRun run = dir.script(std::string("$WPG convert ") + force + "small.wpg s.png");
        EXPECT_EQ(run.status, 1) << force;
        EXPECT_EQ(run.err, "s.png: cannot write: No such device or address\n") << force;
        EXPECT_EQ(typeOf(socketPath), mode_t{S_IFSOCK}) << force;
    }
    ::close(sock);

    // A directory is said to be one, whatever its name, --to or --force.
    ::mkdir(dir.file("d.png").c_str(), 0777);
    ::mkdir(dir.file("d").c_str(), 0777);
    const char* directoryCommands[][2] = {
        {"convert small.wpg d.png", "d.png"}, {"convert --force small.wpg d.png", "d.png"},
        {"convert small.wpg d", "d"}, {"convert --to png small.wpg d", "d"}, {"convert --force --to png small.wpg d/", "d/"},
        {"thumbnail -s 4 small.wpg d.png", "d.png"},
    };
    for (const auto& [command, shown] : directoryCommands) {
        const ToolRun directory = dir.script(std::string("$WPG ") + command);
        EXPECT_EQ(directory.status, 1) << command;
        EXPECT_EQ(directory.err, std::string(shown) + ": a directory, not an image file\n") << command;
    }
    EXPECT_EQ(typeOf(dir.file("d.png")), mode_t{S_IFDIR});
    EXPECT_EQ(dir.names("d.png"), std::vector<std::string>());
    EXPECT_EQ(dir.names("d"), std::vector<std::string>());
    EXPECT_EQ(dir.temporaries(), std::vector<std::string>());

    // A character device of our own: a copy of /dev/null, where we may make one.
    const std::string copy = dir.file("null");
    if (::mknod(copy.c_str(), S_IFCHR | 0666, null) != 0) GTEST_SKIP() << "cannot make a device node here (needs root)";
    const int probe = ::open(copy.c_str(), O_WRONLY);
    if (probe < 0) GTEST_SKIP() << "device nodes do not open here (a nodev mount)";
    ::close(probe);
    for (const char* command : {"convert small.wpg null --to png", "convert --force small.wpg null --to ppm",
                                "convert --force --no-sync small.wpg null --to wpg", "thumbnail -s 4 small.wpg null"}) {
        const ToolRun run = dir.script(std::string("$WPG ") + command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        EXPECT_TRUE(isCharacterDevice(copy, null)) << command;
    }
    EXPECT_EQ(dir.temporaries(), std::vector<std::string>());
}

// The stem of the first path of a message ("out/a.png: ..." or "in/a.wpg:
// ..."), which is the stem of the input and of its output alike.
std::string stemOfMessage(const std::string& line) {
    std::string path = line.substr(0, line.find(':'));
    path = path.substr(path.rfind('/') + 1);
    return path.substr(0, path.rfind('.'));
}

// Under a tight open-file limit conversions may fail for want of
// descriptors, but never an output that is complete and in place: each
// output is either in place and counted converted, or absent and reported.
TEST(ToolOutputs, UnderATightOpenFileLimitNoOutputInPlaceIsReportedFailed) {
    Outputs dir;
    constexpr int Files = 40;
    ::mkdir(dir.file("in").c_str(), 0777);
    std::set<std::string> all;
    for (int i = 0; i < Files; ++i) {
        const std::string stem = "m" + std::to_string(i);
        tooltest::saveWpgFile(dir.file("in/" + stem + ".wpg"), tooltest::noiseImage(30, 20));
        all.insert(stem);
    }
    // A sanitizer's run-time checks take descriptors of their own (a pipe to
    // probe memory) and report a fault when there are none.
    const ToolRun probe = dir.script("ulimit -n 6; $WPG convert in/m0.wpg probe.png");
    if (probe.err.find("Sanitizer") != std::string::npos) {
        GTEST_SKIP() << "a sanitized tool does not run under a tight open-file limit";
    }
    for (int limit : {6, 7, 8, 9, 10}) {
        for (const char* format : {"png", "ppm", "wpg"}) {
            for (int round = 0; round < 2; ++round) {
                const std::string what = std::to_string(limit) + " " + format;
                const ToolRun run = dir.script("rm -rf out; ulimit -n " + std::to_string(limit) +
                                               "; $WPG convert in/*.wpg -o out --to " + format);
                std::vector<std::string> lines = sortedLines(run.err);
                ASSERT_FALSE(lines.empty()) << what;
                const std::string summary = run.err.substr(run.err.rfind('\n', run.err.size() - 2) + 1);
                std::set<std::string> reported;
                for (const std::string& line : lines) {
                    if (line + "\n" != summary) reported.insert(stemOfMessage(line));
                }
                std::set<std::string> placed;
                for (const std::string& name : dir.names("out")) {
                    EXPECT_FALSE(wpgtool::hasTemporaryName(name)) << what;
                    placed.insert(name.substr(0, name.rfind('.')));
                }
                for (const std::string& stem : placed) EXPECT_EQ(reported.count(stem), 0u) << what << ": " << stem;
                EXPECT_EQ(reported.size() + placed.size(), all.size()) << what << "\n" << run.err;
                const std::string converted = wpgtool::withThousands(placed.size()) + " converted";
                EXPECT_EQ(summary.compare(0, converted.size(), converted), 0) << what << ": " << summary;
                EXPECT_EQ(run.status, placed.size() == all.size() ? 0 : 1) << what;
            }
        }
    }
}

bool straceWorks(const Outputs& dir) { return dir.script("strace -o /dev/null true").status == 0; }

// Starts `wpg ARGS` in the directory as a child (with TMPDIR its tmp/), under
// `strace` with `tracing` (system calls to stall) when it is not empty.
// Returns the child and, through `tool`, the process of the tool itself.
pid_t startTool(const Outputs& dir, const std::vector<std::string>& args, const std::vector<std::string>& tracing,
                pid_t& tool) {
    const std::string pidFile = dir.file(".tool-pid");
    ::unlink(pidFile.c_str());
    std::vector<std::string> argv;
    if (!tracing.empty()) {
        argv = {"strace", "-f", "-qq", "-o", "/dev/null"};
        argv.insert(argv.end(), tracing.begin(), tracing.end());
        argv.insert(argv.end(), {"sh", "-c", "echo $$ >.tool-pid && exec \"$0\" \"$@\""});
    }
    argv.push_back(tooltest::toolPath());
    argv.insert(argv.end(), args.begin(), args.end());
    const pid_t child = ::fork();
    if (child == 0) {
        std::vector<char*> raw;
        for (std::string& arg : argv) raw.push_back(arg.data());
        raw.push_back(nullptr);
        if (::chdir(dir.path().c_str()) != 0) ::_exit(126);
        ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
        ::setenv("ASAN_OPTIONS", "detect_leaks=0", 1);
        const int quiet = ::open("/dev/null", O_WRONLY);
        ::dup2(quiet, STDOUT_FILENO);
        ::dup2(quiet, STDERR_FILENO);
        ::execvp(raw[0], raw.data());
        ::_exit(127);
    }
    tool = child;
    if (tracing.empty()) return child;
    for (int wait = 0; wait < 2000 && tool == child; ++wait) {
        const std::vector<uint8_t> text = tooltest::exists(pidFile) ? tooltest::readBytes(pidFile) : std::vector<uint8_t>();
        if (!text.empty() && text.back() == '\n') tool = static_cast<pid_t>(std::atoi(std::string(text.begin(), text.end()).c_str()));
        if (tool == child) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return child;
}

// The instants when a temporary has a name that only the run can remove:
// strace stalls the tool there while it is sent a signal. A cleanup signal
// that comes just after a nameless temporary was linked under its name
// (before the tool could note the name) still removes it; SIGKILL in the
// stall before its rename leaves it with the output's mode, and the next run
// in that directory removes it. So for a batch's output, which waits under a
// name beside the lock its batch holds. The output it would have replaced
// stays.
TEST(ToolOutputs, ASignalAtTheInstantATemporaryIsNamedLeavesNothing) {
    Outputs probe;
    if (!straceWorks(probe)) GTEST_SKIP() << "no working strace here";
    struct Case {
        int signalNumber;
        const char* stall;
        bool batch;
        size_t names;   // at the stall
    };
    // A rename that replaces is renameat to glibc, one that does not renameat2.
    const Case cases[] = {
        {SIGTERM, "linkat:delay_exit=1000000", false, 1},
        {SIGINT, "linkat:delay_exit=1000000", false, 1},
        {SIGHUP, "linkat:delay_exit=1000000", false, 1},
        {SIGKILL, "renameat,renameat2:delay_enter=1000000", false, 1},
        {SIGTERM, "linkat:delay_exit=1000000", true, 2},
        {SIGKILL, "renameat,renameat2:delay_enter=1000000", true, 2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.batch ? "batch, " : "") + "signal " + std::to_string(c.signalNumber));
        Outputs dir;
        tooltest::writeBytes(dir.file("out.png"), {'o'});
        ASSERT_EQ(::link(dir.file("small.wpg").c_str(), dir.file("out.wpg").c_str()), 0);
        const std::vector<std::string> args = c.batch ? std::vector<std::string>{"convert", "--force", "out.wpg", "-o", ".", "--to", "png"}
                                                      : std::vector<std::string>{"convert", "--force", "small.wpg", "out.png"};
        const std::string stall = c.stall;
        pid_t tool = -1;
        const pid_t child = startTool(dir, args, {"-e", "trace=" + stall.substr(0, stall.find(':')), "-e", "inject=" + stall}, tool);
        std::vector<std::string> named;
        for (int wait = 0; wait < 2000 && named.size() < c.names; ++wait) {
            named = dir.temporaries();
            if (named.size() < c.names) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        ASSERT_NE(tool, child) << "the tool did not start";
        EXPECT_EQ(named.size(), c.names);
        ::kill(tool, c.signalNumber);
        int status = 0;
        ::waitpid(child, &status, 0);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == c.signalNumber) << status;
        if (c.signalNumber == SIGKILL) {
            EXPECT_EQ(dir.temporaries(), named);
            const ToolRun next = dir.script("$WPG convert --no-sync small.wpg other.png");
            EXPECT_EQ(next.status, 0) << next.err;
        }
        EXPECT_EQ(dir.temporaries(), std::vector<std::string>());
        EXPECT_EQ(tooltest::readBytes(dir.file("out.png")), std::vector<uint8_t>{'o'});
    }
}

// --force batches ended at random moments by TERM, INT, HUP and KILL: after
// each cleanup signal no temporary is left; after SIGKILL the next complete
// run removes what it left. Every output there is a whole file throughout.
TEST(ToolOutputs, ForcedBatchesKilledAtAnyMomentLeaveNoTemporary) {
    Outputs dir;
    constexpr int Files = 16;
    std::vector<std::string> args{"convert", "--force", "-j", "4"};
    for (int i = 0; i < Files; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wpg";
        tooltest::saveWpgFile(dir.file(name), tooltest::noiseImage(200, 100));
        args.push_back(name);
    }
    args.insert(args.end(), {"-o", "out", "--to", "png"});
    std::string all;
    for (const std::string& arg : args) all += " " + arg;
    const auto complete = [&](const std::string& options) {
        const ToolRun run = dir.script("$WPG" + all + options);
        EXPECT_EQ(run.status, 0) << run.err;
    };
    const auto timed = std::chrono::steady_clock::now();
    complete("");
    const auto runTime = std::chrono::steady_clock::now() - timed;
    std::mt19937 random(20240611);
    const int signals[] = {SIGTERM, SIGINT, SIGHUP, SIGKILL};
    for (int round = 0; round < 48; ++round) {
        const int signalNumber = signals[round % 4];
        pid_t tool = -1;
        const pid_t child = startTool(dir, args, {}, tool);
        std::this_thread::sleep_for(std::chrono::microseconds(random() % std::max<long long>(
            1, std::chrono::duration_cast<std::chrono::microseconds>(runTime).count())));
        ::kill(child, signalNumber);
        int status = 0;
        ::waitpid(child, &status, 0);
        if (signalNumber == SIGKILL) complete(round % 8 == 3 ? " --no-sync" : "");
        EXPECT_EQ(dir.temporaries("out"), std::vector<std::string>()) << "round " << round << ", signal " << signalNumber;
        for (const std::string& name : dir.names("out")) {
            EXPECT_EQ(tooltest::readPngFile(dir.file("out/" + name)).width, 200u) << name;
        }
    }
}

}  // namespace
