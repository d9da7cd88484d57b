// SPDX-License-Identifier: MIT
// The tool under faults: closed and full outputs, signals, resource limits,
// permissions, long names, pipes as inputs and the syncs it makes. Each case
// checks the exit status, the message, the outputs and what is left behind.
#include <gtest/gtest.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "tool_support.h"

using tooltest::ScratchDir;
using tooltest::ToolRun;
using wpgtool::IndexedImage;

namespace {

// A directory with small.wpg, big.wpg and an empty tmp/ for TMPDIR.
class Workspace : public ScratchDir {
public:
    Workspace() {
        tooltest::saveWpgFile(file("small.wpg"), tooltest::noiseImage(9, 5));
        tooltest::saveWpgFile(file("big.wpg"), tooltest::noiseImage(1200, 1200));
        ::mkdir(file("tmp").c_str(), 0777);
    }
    // Runs a shell script in the directory, with $WPG the tool and TMPDIR
    // tmp/; out and err are what the script itself writes to them.
    ToolRun script(const std::string& text) const { return tooltest::runScriptIn(path(), text); }
    std::vector<std::string> names(const std::string& sub = "") const {
        std::vector<std::string> list;
        const std::string listing = file(".names");
        const std::string command = "ls -A '" + (sub.empty() ? path() : file(sub)) + "' >'" + listing + "'";
        if (std::system(command.c_str()) != 0) return list;
        std::string all = text_of(".names");
        ::unlink(listing.c_str());
        for (size_t start = 0, end; (end = all.find('\n', start)) != std::string::npos; start = end + 1) {
            const std::string name = all.substr(start, end - start);
            if (name != ".names") list.push_back(name);
        }
        std::sort(list.begin(), list.end());
        return list;
    }
    std::vector<std::string> leftInTmp() const { return names("tmp"); }

private:
    std::string text_of(const std::string& name) const {
        const std::vector<uint8_t> bytes = tooltest::exists(file(name)) ? tooltest::readBytes(file(name))
                                                                         : std::vector<uint8_t>();
        return std::string(bytes.begin(), bytes.end());
    }
};

const std::vector<std::string> Inputs{"big.wpg", "small.wpg", "tmp"};

TEST(ToolFaults, AnOutputThatCannotTakeTheBytesFailsTheRunAndLeavesNothing) {
    struct Case {
        const char* script;
        const char* message;
    };
    const Case cases[] = {
        // The tool's status before the pipe's end, which head gives.
        {"{ $WPG convert big.wpg - --to ppm; echo $? >&3; } 3>status | head -c 100 >/dev/null; exit $(cat status)",
         "standard output: cannot write: Broken pipe\n"},
        {"$WPG info small.wpg >&-", "standard output: cannot write: Bad file descriptor\n"},
        {"$WPG convert small.wpg - --to png >&-", "standard output: cannot write: Bad file descriptor\n"},
        {"$WPG convert small.wpg - --to png 1<small.wpg", "standard output: cannot write: Bad file descriptor\n"},
        {"$WPG info small.wpg >/dev/full", "standard output: cannot write: No space left on device\n"},
        {"$WPG info --json small.wpg >/dev/full", "standard output: cannot write: No space left on device\n"},
        {"$WPG --help >/dev/full", "standard output: cannot write: No space left on device\n"},
        {"$WPG --version >/dev/full", "standard output: cannot write: No space left on device\n"},
        // Text past the stream's buffer: the failed write itself keeps the reason.
        {"$WPG info $(yes small.wpg | head -n 300) >/dev/full",
         "standard output: cannot write: No space left on device\n"},
        {"$WPG info --records --json $(yes small.wpg | head -n 300) >/dev/full",
         "standard output: cannot write: No space left on device\n"},
        {"{ $WPG check $(yes small.wpg | head -n 300) 2>&1 >/dev/full; echo $? >&3; } 3>status | "
         "grep -v 'files checked' >&2; exit $(cat status)",
         "standard output: cannot write: No space left on device\n"},
        {"$WPG check -q --json $(yes small.wpg | head -n 300) >/dev/full",
         "standard output: cannot write: No space left on device\n"},
    };
    for (const Case& c : cases) {
        Workspace dir;
        const ToolRun run = dir.script(c.script);
        EXPECT_EQ(run.status, 1) << c.script;
        EXPECT_EQ(run.err, c.message) << c.script;
        EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>()) << c.script;
        std::vector<std::string> names = dir.names();
        names.erase(std::remove(names.begin(), names.end(), "status"), names.end());
        EXPECT_EQ(names, Inputs) << c.script;
    }
}

// Runs the rest of the line with standard output a pipe whose reader has
// already gone, so that the first write fails with EPIPE.
constexpr const char* ClosedPipe = "perl -e 'pipe(R, W); close R; open(STDOUT, \">&W\"); exec @ARGV' ";

// A WPG file of `version` with thousands of records, more than a pipe's
// buffer of listing, whose last record is cut short.
std::vector<uint8_t> longListingCutAtTheEnd(uint8_t version) {
    std::vector<uint8_t> file = {0xFF, 'W', 'P', 'C', 16, 0, 0, 0, 1, 0x16, version, 0, 0, 0, 0, 0};
    // Version 1: line attributes; version 2: a class byte, then a pen size.
    const std::vector<uint8_t> record =
        version == 1 ? std::vector<uint8_t>{0x02, 4, 1, 0, 1, 0} : std::vector<uint8_t>{4, 0x2B, 0, 2, 1, 0};
    for (int i = 0; i < 5000; ++i) file.insert(file.end(), record.begin(), record.end());
    file.insert(file.end(), record.begin(), record.end() - 1);
    return file;
}

// A reader that has gone wanted no more of a command's text: the command ends
// with the status it had and says nothing. A conversion that cannot finish
// its output fails.
TEST(ToolFaults, TextCommandsEndQuietlyWhenTheReaderHasGone) {
    struct Case {
        std::string args;
        int status;
        std::string message;
    };
    const Case cases[] = {
        {"--help", 0, ""},
        {"--version", 0, ""},
        {"info $(yes small.wpg | head -n 3000)", 0, ""},
        {"info --records --json small.wpg", 0, ""},
        {"check -j 2 $(yes small.wpg | head -n 300)", 0, ""},
        {"check --json small.wpg", 0, ""},
        {"info cut.wpg small.wpg", 1, "cut.wpg: not a WPG file: 4 bytes, shorter than the 16-byte file header\n"},
        {"check -q cut.wpg small.wpg", 1, ""},
        {"convert small.wpg - --to png", 1, "standard output: cannot write: Broken pipe\n"},
        {"convert small.wpg - --to ppm", 1, "standard output: cannot write: Broken pipe\n"},
        // A listing stops at the first record it cannot write: the cut at the
        // end of these files, which would fail them, is never reached.
        {"info --records long.wpg", 0, ""},
        {"info --records --json long.wpg", 0, ""},
        {"info --records long2.wpg", 0, ""},
        {"info --records --json long2.wpg", 0, ""},
    };
    Workspace dir;
    tooltest::writeBytes(dir.file("cut.wpg"), {0xFF, 'W', 'P', 'C'});
    tooltest::writeBytes(dir.file("long.wpg"), longListingCutAtTheEnd(1));
    tooltest::writeBytes(dir.file("long2.wpg"), longListingCutAtTheEnd(2));
    for (const Case& c : cases) {
        const ToolRun run = dir.script(ClosedPipe + std::string("$WPG ") + c.args);
        EXPECT_EQ(run.status, c.status) << c.args;
        EXPECT_EQ(run.err, c.message) << c.args;
        EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>()) << c.args;
    }
}

// A child converting big.wpg to a pipe that the test reads; returns once the
// first bytes are there, so the conversion is done and its copy blocks.
// Without /proc the tool cannot hand a nameless temporary to the filter by
// path and makes named ones: a private mount namespace without /proc, where
// the machine allows one.
constexpr const char* WithoutProc = "unshare --mount sh -c 'umount -l /proc && exec \"$0\" \"$@\"' ";

bool canRunWithoutProc(const Workspace& dir) {
    return dir.script(std::string(WithoutProc) + "test ! -e /proc/self 2>/dev/null").status == 0 &&
           dir.script(std::string(WithoutProc) + "$WPG --help >/dev/null").status == 0;
}

pid_t startBlockedConversion(const Workspace& dir, int& readEnd, const std::vector<int>& ignored,
                             bool withoutProc = false) {
    int fds[2];
    if (::pipe(fds) != 0) return -1;
    const pid_t child = ::fork();
    if (child == 0) {
        ::dup2(fds[1], STDOUT_FILENO);
        ::close(fds[0]);
        ::close(fds[1]);
        for (int signalNumber : ignored) ::signal(signalNumber, SIG_IGN);
        ::setenv("TMPDIR", dir.file("tmp").c_str(), 1);
        const std::string in = dir.file("big.wpg");
        const std::string tool = tooltest::toolPath();
        if (withoutProc) {
            ::execlp("unshare", "unshare", "--mount", "sh", "-c", "umount -l /proc && exec \"$0\" \"$@\"",
                     tool.c_str(), "convert", in.c_str(), "-", "--to", "ppm", (char*)nullptr);
        } else {
            ::execl(tool.c_str(), "wpg", "convert", in.c_str(), "-", "--to", "ppm", (char*)nullptr);
        }
        ::_exit(127);
    }
    ::close(fds[1]);
    readEnd = fds[0];
    pollfd ready{readEnd, POLLIN, 0};
    if (::poll(&ready, 1, 20000) != 1) ADD_FAILURE() << "the conversion never wrote";
    return child;
}

size_t drain(int fd) {
    std::vector<char> buffer(1 << 16);
    size_t total = 0;
    for (ssize_t n; (n = ::read(fd, buffer.data(), buffer.size())) > 0;) total += static_cast<size_t>(n);
    return total;
}

TEST(ToolFaults, SignalsThatEndTheRunLeaveNoTemporary) {
    for (int signalNumber : {SIGTERM, SIGINT, SIGHUP, SIGUSR1, SIGKILL}) {
        Workspace dir;
        int readEnd = -1;
        const pid_t child = startBlockedConversion(dir, readEnd, {});
        ::kill(child, signalNumber);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(readEnd);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == signalNumber) << signalNumber << ": " << status;
        EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>()) << signalNumber;
    }
}

TEST(ToolFaults, SignalsIgnoredByTheParentStayIgnored) {
    Workspace dir;
    int readEnd = -1;
    const pid_t child = startBlockedConversion(dir, readEnd, {SIGINT, SIGTERM, SIGHUP});
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) ::kill(child, signalNumber);
    const size_t bytes = drain(readEnd);
    ::close(readEnd);
    int status = 0;
    ::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    EXPECT_EQ(bytes, std::string("P6\n1200 1200\n255\n").size() + 1200u * 1200u * 3u);
    EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>());
}

TEST(ToolFaults, NamedTemporariesAreRemovedByTheSignalOrByTheNextRun) {
    Workspace probe;
    if (!canRunWithoutProc(probe)) GTEST_SKIP() << "cannot run the tool without /proc here (no private mount namespace, or a sanitizer)";
    for (int signalNumber : {SIGTERM, SIGKILL}) {
        Workspace dir;
        int readEnd = -1;
        const pid_t child = startBlockedConversion(dir, readEnd, {}, true);
        const std::vector<std::string> held = dir.leftInTmp();
        ::kill(child, signalNumber);
        int status = 0;
        ::waitpid(child, &status, 0);
        ::close(readEnd);
        ASSERT_EQ(held.size(), 1u);
        EXPECT_EQ(held[0].rfind(".wpgtmp-", 0), 0u) << held[0];
        if (signalNumber == SIGKILL) {
            // Nothing could remove it; the next run that makes a temporary
            // in that directory does.
            EXPECT_EQ(dir.leftInTmp(), held);
            const ToolRun next = dir.script(std::string(WithoutProc) + "$WPG convert small.wpg - --to png >/dev/null");
            EXPECT_EQ(next.status, 0) << next.err;
        }
        EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>()) << signalNumber;
    }
    // A named temporary becomes the output with the mode of any output.
    Workspace dir;
    const ToolRun run = dir.script(std::string("umask 027; ") + WithoutProc + "$WPG convert small.wpg out.png");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tooltest::readPngFile(dir.file("out.png")).width, 9u);
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0640u);
    EXPECT_EQ(dir.names(), (std::vector<std::string>{"big.wpg", "out.png", "small.wpg", "tmp"}));
}

// What a run killed while it held a named temporary leaves, and what the
// next run over that directory removes: every regular file of our name and
// owner that no running process holds, whatever its mode (a temporary that
// replaces an output has the output's mode before its rename), and every
// output that waited under the name of such a temporary with a number after
// it, or of one that is gone.
TEST(ToolFaults, TheNextRunRemovesTheLeftoversOfAKilledOne) {
    Workspace dir;
    const auto make = [&](const char* name, mode_t mode) {
        tooltest::writeBytes(dir.file(name), {'x'});
        ::chmod(dir.file(name).c_str(), mode);
    };
    make(".wpgtmp-Killed", S_ISVTX | 0600);
    make(".wpgtmp-Killed-0", 0644);
    make(".wpgtmp-Absent-12", 0644);
    make(".wpgtmp-Output", 0644);
    make(".wpgtmp-InUse1", 0600);
    make(".wpgtmp-InUse1-7", 0644);
    make(".wpgtmp-InUse1-x", 0644);
    make(".wpgtmp-Absent-12345678901", 0644);
    make(".wpgtmp-TooLong", 0600);
    ::mkdir(dir.file(".wpgtmp-Folder").c_str(), 0700);
    std::vector<std::string> kept{".wpgtmp-Absent-12345678901", ".wpgtmp-Folder", ".wpgtmp-InUse1",
                                  ".wpgtmp-InUse1-7", ".wpgtmp-InUse1-x", ".wpgtmp-TooLong"};
    if (::geteuid() == 0) {
        make(".wpgtmp-Others", 0600);
        ASSERT_EQ(::chown(dir.file(".wpgtmp-Others").c_str(), 4321, 4321), 0);
        kept.push_back(".wpgtmp-Others");
    }
    const int held = ::open(dir.file(".wpgtmp-InUse1").c_str(), O_RDONLY);
    ASSERT_EQ(::flock(held, LOCK_EX), 0);

    const ToolRun run = dir.script("$WPG convert small.wpg out.png");
    ::close(held);
    EXPECT_EQ(run.status, 0) << run.err;
    kept.insert(kept.end(), {"big.wpg", "out.png", "small.wpg", "tmp"});
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(dir.names(), kept);
}

TEST(ToolFaults, ResourceLimitsFailTheFileWithTheSystemsReason) {
    Workspace dir;
    const ToolRun big = dir.script("ulimit -f 64; $WPG convert big.wpg out.ppm");
    EXPECT_EQ(big.status, 1);
    EXPECT_EQ(big.err, "out.ppm: cannot write: File too large\n");
    const ToolRun wpg = dir.script("ulimit -f 64; $WPG convert big.wpg out.wpg");
    EXPECT_EQ(wpg.status, 1);
    EXPECT_EQ(wpg.err, "out.wpg: cannot write: File too large\n");
    EXPECT_EQ(dir.names(), Inputs);

    // More jobs than descriptors: the batch runs fewer at a time.
    std::string inputs;
    for (int i = 0; i < 20; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wpg";
        tooltest::saveWpgFile(dir.file(name), tooltest::noiseImage(40 + i, 30));
        inputs += " " + name;
    }
    const ToolRun many = dir.script("ulimit -n 32; $WPG convert -j 64" + inputs + " -o out --to png");
    EXPECT_EQ(many.status, 0) << many.err;
    EXPECT_EQ(many.err, "20 converted\n");
    EXPECT_EQ(dir.names("out").size(), 20u);

    // An address-space limit; a sanitizer's shadow memory does not start under one.
    if (dir.script("ulimit -v 400000; $WPG --help").status != 0) {
        GTEST_SKIP() << "the tool does not start under ulimit -v here";
    }
    // Under any address-space limit a conversion either completes or fails
    // with one message and no output; it never crashes or leaves a part.
    std::vector<uint8_t> pgm;
    const std::string header = "P5 3000 3000 255\n";
    pgm.assign(header.begin(), header.end());
    for (uint32_t i = 0; i < 3000u * 3000u; ++i) pgm.push_back(uint8_t((i * 2654435761u) >> 24));
    tooltest::writeBytes(dir.file("grey.pgm"), pgm);
    for (const char* limit : {"40000", "60000", "100000", "400000"}) {
        const ToolRun run = dir.script(std::string("ulimit -v ") + limit + "; $WPG convert grey.pgm out.wpg");
        if (run.status == 0) {
            EXPECT_EQ(tooltest::loadWpgFile(dir.file("out.wpg")).indices.size(), 3000u * 3000u) << limit;
            ::unlink(dir.file("out.wpg").c_str());
        } else {
            EXPECT_EQ(run.status, 1) << limit;
            EXPECT_EQ(run.err, "grey.pgm: out of memory\n") << limit;
            EXPECT_FALSE(tooltest::exists(dir.file("out.wpg"))) << limit;
        }
    }
    EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>());
}

mode_t modeOf(const std::string& path) {
    struct stat st {};
    return ::lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0;
}

TEST(ToolFaults, NewOutputsTakeTheUmaskAndReplacedOnesKeepTheirMode) {
    struct Case {
        const char* umask;
        mode_t existing;   // 0: no file there
        mode_t expected;
    };
    const Case cases[] = {
        {"022", 0, 0644}, {"077", 0, 0600}, {"002", 0, 0664},
        {"022", 0600, 0600}, {"077", 0751, 0751}, {"000", 0640, 0640},
    };
    for (const Case& c : cases) {
        Workspace dir;
        if (c.existing != 0) {
            tooltest::writeBytes(dir.file("out.png"), {'o'});
            ::chmod(dir.file("out.png").c_str(), c.existing);
        }
        const ToolRun run = dir.script(std::string("umask ") + c.umask + "; $WPG convert --force small.wpg out.png");
        EXPECT_EQ(run.status, 0) << run.err;
        EXPECT_EQ(modeOf(dir.file("out.png")), c.expected) << c.umask << " " << std::oct << c.existing;
        EXPECT_EQ(tooltest::readPngFile(dir.file("out.png")).width, 9u);
    }
}

TEST(ToolFaults, AsRootAReplacedOutputKeepsItsOwnerAndGroup) {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to give a file away";
    Workspace dir;
    tooltest::writeBytes(dir.file("out.png"), {'o'});
    ASSERT_EQ(::chown(dir.file("out.png").c_str(), 4321, 4322), 0);
    const ToolRun run = dir.script("$WPG convert --force small.wpg out.png");
    EXPECT_EQ(run.status, 0) << run.err;
    struct stat st {};
    ASSERT_EQ(::stat(dir.file("out.png").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 4321u);
    EXPECT_EQ(st.st_gid, 4322u);
}

TEST(ToolFaults, ASymbolicLinkAsTheOutputIsReplacedAndItsTargetKept) {
    Workspace dir;
    tooltest::writeBytes(dir.file("target.png"), {'t'});
    ASSERT_EQ(::symlink("target.png", dir.file("link.png").c_str()), 0);
    ASSERT_EQ(::symlink("nowhere.png", dir.file("dangling.png").c_str()), 0);

    const ToolRun refused = dir.script("$WPG convert small.wpg link.png");
    EXPECT_EQ(refused.status, 1);
    EXPECT_EQ(refused.err, "link.png: already exists (use --force to overwrite)\n");
    const ToolRun dangling = dir.script("$WPG convert small.wpg dangling.png");
    EXPECT_EQ(dangling.status, 1);
    EXPECT_FALSE(tooltest::exists(dir.file("nowhere.png")));

    const ToolRun forced = dir.script("$WPG convert --force small.wpg link.png");
    EXPECT_EQ(forced.status, 0) << forced.err;
    struct stat st {};
    ASSERT_EQ(::lstat(dir.file("link.png").c_str(), &st), 0);
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(tooltest::readPngFile(dir.file("link.png")).width, 9u);
    EXPECT_EQ(tooltest::readBytes(dir.file("target.png")), std::vector<uint8_t>{'t'});
}

TEST(ToolFaults, EveryLegalOutputNameWorks) {
    Workspace dir;
    const std::string longest = std::string(251, 'n') + ".png";
    const ToolRun run = dir.script("$WPG convert small.wpg " + longest);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(tooltest::readPngFile(dir.file(longest)).width, 9u);
    const ToolRun batch = dir.script("cp small.wpg " + std::string(251, 'b') + ".wpg && $WPG convert " +
                                     std::string(251, 'b') + ".wpg -o out --to png");
    EXPECT_EQ(batch.status, 0) << batch.err;

    const std::string tooLong = std::string(252, 'n') + ".png";
    const ToolRun refused = dir.script("$WPG convert small.wpg " + tooLong);
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find("File name too long"), std::string::npos) << refused.err;
}

TEST(ToolFaults, APipeOrFifoIsReadAsStandardInputIs) {
    Workspace dir;
    const ToolRun expected = dir.script("$WPG convert small.wpg expected.png && $WPG info small.wpg");
    ASSERT_EQ(expected.status, 0) << expected.err;
    const std::string infoLine = expected.out.substr(expected.out.find(':'));
    const char* const scripts[] = {
        // A reader that opened the FIFO twice would wait for ever: timeout.
        "mkfifo f.wpg && { cat small.wpg >f.wpg & } && timeout 20 $WPG convert f.wpg got.png; s=$?; rm -f f.wpg; exit $s",
        "cat small.wpg | timeout 20 $WPG convert --from wpg /dev/stdin got.png",
        "cat small.wpg | $WPG convert --from wpg - got.png",
    };
    for (const char* script : scripts) {
        ::unlink(dir.file("got.png").c_str());
        const ToolRun run = dir.script(script);
        EXPECT_EQ(run.status, 0) << script << ": " << run.err;
        EXPECT_EQ(tooltest::readBytes(dir.file("got.png")), tooltest::readBytes(dir.file("expected.png"))) << script;
    }
    const ToolRun info = dir.script("cat small.wpg | timeout 20 $WPG info /dev/stdin");
    EXPECT_EQ(info.status, 0) << info.err;
    EXPECT_EQ(info.out, "/dev/stdin" + infoLine);
    EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>());
}

// The sync calls of a batch, seen through strace: the outputs finished
// within a second of the first of a group (here all of them, but for a slow
// machine, where the first sync is stalled for a second so that every other
// output waits for the next group) share one syncfs and one directory sync,
// where an output alone makes two (its data, its directory), and a folder
// that a batch makes one more, of its parent; --no-sync makes
// none, of conversions and thumbnails alike. One conversion at a time shares them too, and so do outputs that are
// more than the open-file limit leaves descriptors for: a waiting output
// holds none. (LeakSanitizer cannot run under ptrace: a sanitized tool runs
// without it.)
TEST(ToolFaults, ABatchSharesItsSyncs) {
    Workspace dir;
    if (dir.script("strace -o /dev/null true").status != 0) GTEST_SKIP() << "no working strace here";
    constexpr size_t Files = 64;
    std::string inputs;
    for (size_t i = 0; i < Files; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wpg";
        tooltest::saveWpgFile(dir.file(name), tooltest::noiseImage(20, 10 + static_cast<uint32_t>(i % 7)));
        inputs += " " + name;
    }
    struct Syncs {
        long all = 0;
        long syncfs = 0;
    };
    const auto syncCalls = [&](const std::string& command, const std::string& limit = "") {
        const std::string trace = dir.file("trace");
        const ToolRun run = dir.script(limit + "rm -rf out && ASAN_OPTIONS=detect_leaks=0 strace -f -qq "
                                       "-e trace=fsync,fdatasync,syncfs,sync "
                                       "-e inject=fsync:delay_enter=1000000:when=1 -o trace " + command);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<uint8_t> bytes = tooltest::readBytes(trace);
        ::unlink(trace.c_str());
        const std::string text(bytes.begin(), bytes.end());
        Syncs syncs;
        syncs.all = std::count(text.begin(), text.end(), '\n');
        for (size_t at = text.find("syncfs("); at != std::string::npos; at = text.find("syncfs(", at + 1)) ++syncs.syncfs;
        return syncs;
    };
    const std::pair<const char*, const char*> batches[] = {
        {"", "-j 8"}, {"", "-j 1"}, {"ulimit -n 40; ", "-j 2"}};
    for (const auto& [limit, jobs] : batches) {
        SCOPED_TRACE(std::string(limit) + jobs);
        const Syncs shared = syncCalls(std::string("$WPG convert ") + jobs + inputs + " -o out --to ppm", limit);
        EXPECT_EQ(dir.names("out").size(), Files);
        EXPECT_GE(shared.syncfs, 1) << "no two outputs shared their syncs";
        EXPECT_LE(shared.all, 5);
    }
    // Each folder made: its name in its parent.
    const std::string trace = dir.file("trace");
    const ToolRun made = dir.script("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -y -e trace=fsync -o trace "
                                    "$WPG convert small.wpg -o made/deeper --to ppm && grep -c '^[0-9]* *fsync(' trace && "
                                    "grep -c 'fsync([0-9]*<" + dir.path() + ">)' trace && grep -c 'fsync([0-9]*<" +
                                    dir.file("made") + ">)' trace");
    ::unlink(trace.c_str());
    EXPECT_EQ(made.status, 0) << made.err;
    EXPECT_EQ(made.out, "4\n1\n1\n");
    for (const char* command : {"$WPG convert -j 8 --no-sync", "$WPG thumbnail -s 4 -j 8 --no-sync"}) {
        EXPECT_EQ(syncCalls(command + inputs + " -o out" + (command[5] == 'c' ? " --to ppm" : "")).all, 0) << command;
        EXPECT_EQ(dir.names("out").size(), Files) << command;
    }
    EXPECT_EQ(syncCalls("$WPG thumbnail -s 4 --no-sync small.wpg thumb.png").all, 0);
    // One file alone: its data, then its directory.
    const Syncs one = syncCalls("$WPG convert small.wpg one.png");
    EXPECT_EQ(one.all, 2);
    EXPECT_EQ(one.syncfs, 0);
}

// The syncs failing (strace makes them fail with EIO): an output whose data
// do not sync fails and is not placed; one whose folder does not sync after
// its rename fails in place; a failed syncfs of a group is not its outputs'
// own, each of which is then synced by itself, and fails only by its own sync.
TEST(ToolFaults, AFailedSyncFailsTheOutputsItConcerns) {
    Workspace dir;
    if (dir.script("strace -o /dev/null true").status != 0) GTEST_SKIP() << "no working strace here";
    struct Case {
        const char* failing;   // system calls, and which of each thread's
        const char* command;
        int status;
        const char* err;
        std::vector<std::string> outputs;
    };
    const char* const batch = "convert -j 2 small.wpg big.wpg -o out --to ppm";
    const Case cases[] = {
        {"fsync:when=1", "convert small.wpg out.png", 1, "out.png: cannot write: Input/output error\n", {}},
        {"fsync:when=2", "convert small.wpg out.png", 1,
         "out.png: in place, but the sync of its folder . failed: Input/output error\n", {"out.png"}},
        {"syncfs", batch, 0, "2 converted\n", {"out/big.ppm", "out/small.ppm"}},
        {"syncfs,fsync", batch, 1,
         "out/small.ppm: cannot write: Input/output error\nout/big.ppm: cannot write: Input/output error\n"
         "0 converted, 2 failed: see above\n",
         {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.failing) + ": " + c.command);
        const std::string failing = c.failing;
        const size_t when = failing.find(":");
        const std::string calls = failing.substr(0, when);
        const std::string inject = calls + ":error=EIO" + (when == std::string::npos ? "" : failing.substr(when));
        const ToolRun run = dir.script("rm -rf out out.png && mkdir out && ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null "
                                       "-e trace=" + calls + " -e inject=" + inject + " $WPG " + c.command);
        EXPECT_EQ(run.status, c.status);
        EXPECT_EQ(run.err, c.err);
        std::vector<std::string> outputs;
        for (const std::string& name : dir.names("out")) outputs.push_back("out/" + name);
        if (tooltest::exists(dir.file("out.png"))) outputs.push_back("out.png");
        std::sort(outputs.begin(), outputs.end());
        EXPECT_EQ(outputs, c.outputs);
        EXPECT_EQ(dir.leftInTmp(), std::vector<std::string>());
    }
}

// Where the system gives a batch or a check fewer threads than -j asks for
// (a limit on processes, a container's), the threads it gave and the first
// one do every file: strace fails the tool's thread creations from the first
// (none started, the commit queue's included) or from the third (the queue's
// and one more started).
TEST(ToolFaults, FewerThreadsThanAskedForDoEveryFile) {
    Workspace dir;
    if (dir.script("strace -o /dev/null true").status != 0) GTEST_SKIP() << "no working strace here";
    std::string inputs;
    for (int i = 0; i < 6; ++i) {
        const std::string name = "in" + std::to_string(i) + ".wpg";
        tooltest::saveWpgFile(dir.file(name), tooltest::noiseImage(20, 10 + i));
        inputs += " " + name;
    }
    for (const char* from : {"1", "3"}) {
        SCOPED_TRACE(std::string("thread creations failed from the ") + from + "th");
        const std::string strace = std::string("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -o /dev/null -e trace=clone,clone3 "
                                               "-e inject=clone,clone3:error=EAGAIN:when=") + from + "+ $WPG ";
        const ToolRun batch = dir.script("rm -rf out && " + strace + "convert -j 4" + inputs + " -o out --to png");
        EXPECT_EQ(batch.status, 0) << batch.err;
        EXPECT_EQ(batch.err, "6 converted\n");
        EXPECT_EQ(dir.names("out").size(), 6u);
        EXPECT_EQ(tooltest::readPngFile(dir.file("out/in5.png")).height, 15u);
        const ToolRun check = dir.script(strace + "check -j 4 -q" + inputs);
        EXPECT_EQ(check.status, 0) << check.err;
        EXPECT_EQ(check.err, "");
    }
}

// A large output asks for its write-back as it is written, in order and a
// megabyte or more at a time (4.3 MB here), so that its final sync has little left to
// wait for; an output that is not synced (--no-sync, standard output) asks
// for none, and every way gives the same bytes.
TEST(ToolFaults, ALargeOutputStartsItsWriteBackAsItIsWritten) {
    Workspace dir;
    if (dir.script("strace -o /dev/null true").status != 0) GTEST_SKIP() << "no working strace here";
    const auto writeBacks = [&](const std::string& command) {
        const ToolRun run = dir.script("ASAN_OPTIONS=detect_leaks=0 strace -f -qq -e trace=sync_file_range "
                                       "-o trace " + command);
        EXPECT_EQ(run.status, 0) << run.err;
        const std::vector<uint8_t> bytes = tooltest::readBytes(dir.file("trace"));
        ::unlink(dir.file("trace").c_str());
        std::vector<std::pair<long long, long long>> ranges;
        std::istringstream lines(std::string(bytes.begin(), bytes.end()));
        for (std::string line; std::getline(lines, line);) {
            const size_t call = line.find("sync_file_range(");
            long long offset = 0;
            long long length = 0;
            if (call != std::string::npos &&
                std::sscanf(line.c_str() + call, "sync_file_range(%*d, %lld, %lld", &offset, &length) == 2) {
                ranges.emplace_back(offset, length);
            }
        }
        return ranges;
    };
    const auto synced = writeBacks("$WPG convert big.wpg big.ppm");
    const long long size = static_cast<long long>(tooltest::readBytes(dir.file("big.ppm")).size());
    ASSERT_GE(synced.size(), 3u) << "of " << size << " bytes";
    long long next = 0;
    for (const auto& [offset, length] : synced) {
        EXPECT_EQ(offset, next);
        EXPECT_GE(length, 1 << 20);
        next = offset + length;
    }
    // What is left for the sync is less than one more step.
    EXPECT_LE(next, size);
    EXPECT_GT(next, size - (1 << 20));
    EXPECT_TRUE(writeBacks("$WPG convert --no-sync big.wpg plain.ppm").empty());
    EXPECT_TRUE(writeBacks("$WPG convert big.wpg - --to ppm >piped.ppm").empty());
    EXPECT_EQ(tooltest::readBytes(dir.file("plain.ppm")), tooltest::readBytes(dir.file("big.ppm")));
    EXPECT_EQ(tooltest::readBytes(dir.file("piped.ppm")), tooltest::readBytes(dir.file("big.ppm")));
}

// What one run of the tool did with one input file, read off its system
// calls: how often it opened the file and read from it (by its name, or by
// the /proc name of a descriptor that has it open), how many bytes it read
// from it in how many reads, and whether it created any file at all.
struct InputUse {
    int opens = 0;
    uint64_t bytes = 0;
    long reads = 0;
    bool createdFiles = false;
};

InputUse traceInput(const Workspace& dir, const std::string& args, const std::string& input, ToolRun& run) {
    run = dir.script("ASAN_OPTIONS=detect_leaks=0 strace -qq -s 0 -e trace=openat,read,close -o trace $WPG " + args);
    const std::vector<uint8_t> bytes = tooltest::readBytes(dir.file("trace"));
    ::unlink(dir.file("trace").c_str());
    std::istringstream lines(std::string(bytes.begin(), bytes.end()));
    InputUse use;
    std::set<long> descriptors;
    std::set<long> unread;
    auto opensInput = [&](const std::string& line) {
        if (line.find("\"" + input + "\"") != std::string::npos) return true;
        for (long fd : descriptors) {
            if (line.find("\"/proc/self/fd/" + std::to_string(fd) + "\"") != std::string::npos) return true;
        }
        return false;
    };
    for (std::string line; std::getline(lines, line);) {
        const size_t equals = line.rfind("= ");
        if (equals == std::string::npos) continue;
        const long result = std::strtol(line.c_str() + equals + 2, nullptr, 10);
        const long fd = std::strtol(line.c_str() + line.find('(') + 1, nullptr, 10);
        if (line.rfind("openat(", 0) == 0) {
            if (line.find("O_CREAT") != std::string::npos || line.find("O_TMPFILE") != std::string::npos) {
                use.createdFiles = true;
            }
            if (result >= 0 && opensInput(line)) {
                descriptors.insert(result);
                unread.insert(result);
            }
        } else if (line.rfind("read(", 0) == 0 && descriptors.count(fd) != 0 && result > 0) {
            use.opens += static_cast<int>(unread.erase(fd));
            use.bytes += static_cast<uint64_t>(result);
            ++use.reads;
        } else if (line.rfind("close(", 0) == 0) {
            descriptors.erase(fd);
            unread.erase(fd);
        }
    }
    return use;
}

// small.wpg with a million empty records after its start record, before the
// bitmap: 2 MB of framing around 45 pixels.
std::string writeManyEmptyRecords(const Workspace& dir) {
    std::vector<uint8_t> small = tooltest::readBytes(dir.file("small.wpg"));
    const size_t afterStart = 16 + 2 + small[17];
    std::vector<uint8_t> bytes(small.begin(), small.begin() + afterStart);
    for (int i = 0; i < 1000000; ++i) bytes.insert(bytes.end(), {0x01, 0x00});
    bytes.insert(bytes.end(), small.begin() + afterStart, small.end());
    tooltest::writeBytes(dir.file("records.wpg"), bytes);
    return "records.wpg";
}

// Millions of tiny records are framing that every pass reads whole: a
// conversion describes the file, loads it, and counts its bitmaps (three
// passes), `info` describes it and reads its colour map (two), and each pass
// reads in blocks, not a record or a stream buffer at a time.
TEST(ToolFaults, AFileOfManyEmptyRecordsIsReadInFewPassesOfLargeBlocks) {
    Workspace dir;
    if (dir.script("strace -o /dev/null true").status != 0) GTEST_SKIP() << "no working strace here";
    const std::string name = writeManyEmptyRecords(dir);
    const uint64_t size = tooltest::readBytes(dir.file(name)).size();
    struct Case {
        std::string args;
        int passes;
    };
    const Case cases[] = {
        {"convert " + name + " out.png", 3},
        {"convert " + name + " out.wpg", 3},
        {"info " + name, 2},
        {"check " + name, 3},
    };
    for (const Case& c : cases) {
        ToolRun run;
        const InputUse use = traceInput(dir, c.args, name, run);
        EXPECT_EQ(run.status, 0) << c.args << ": " << run.err;
        EXPECT_EQ(use.opens, c.passes) << c.args;
        EXPECT_LE(use.bytes, c.passes * size + 256 * 1024) << c.args;
        ASSERT_GT(use.reads, 0) << c.args;
        EXPECT_GE(use.bytes / use.reads, 12 * 1024u) << c.args << ": " << use.reads << " reads";
    }
}

// The limit comes from the file's description: no colour map, row or
// output is read or made for an image that is refused.
TEST(ToolFaults, AWpgImageOverThePixelLimitIsRefusedBeforeItIsLoaded) {
    Workspace dir;
    for (const char* to : {"out.png", "out.wpg", "- --to ppm"}) {
        const ToolRun run = dir.script(std::string("$WPG convert --max-pixels 44 small.wpg ") + to);
        EXPECT_EQ(run.status, 1) << to;
        EXPECT_EQ(run.err, "small.wpg: 9 x 5 pixels is over the limit of 44 pixels (--max-pixels)\n") << to;
        EXPECT_EQ(run.out, "") << to;
        EXPECT_EQ(dir.names(), Inputs) << to;
    }
    EXPECT_EQ(dir.script("$WPG convert --max-pixels 45 small.wpg out.png").status, 0);

    if (dir.script("strace -o /dev/null true").status != 0) GTEST_SKIP() << "no working strace here";
    const std::string name = writeManyEmptyRecords(dir);
    ToolRun run;
    const InputUse use = traceInput(dir, "convert --max-pixels 44 " + name + " out.png", name, run);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(use.opens, 1);
    EXPECT_FALSE(use.createdFiles);
}

}  // namespace
