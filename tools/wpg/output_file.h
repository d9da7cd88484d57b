// SPDX-License-Identifier: MIT
// An output written to a temporary file and put in place only once it is
// complete, so that a failure leaves no partial file and an existing output
// untouched.
//
// A temporary is a nameless file (O_TMPFILE) where the file system allows it,
// which cannot outlive the process, and otherwise a file named
// ".wpgtmp-XXXXXX" that this process holds locked. A nameless temporary that
// replaces an output takes such a name, locked too, between its link and its
// rename. A batch's finished outputs wait for their commit under names of
// the form ".wpgtmp-XXXXXX-N", holding no descriptor: such a name is held by
// the lock on the named temporary ".wpgtmp-XXXXXX" that the batch keeps in
// that folder while it runs. Such a named file of ours that no running
// process holds is a leftover of a killed run, whatever its mode: the first
// temporary made in a directory removes them.
#ifndef WPG_TOOL_OUTPUT_FILE_H
#define WPG_TOOL_OUTPUT_FILE_H

#include <sys/types.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace wpgtool {

class CommitQueue;
class WaitingNames;

struct OutputPolicy {
    bool force = false;               // replace an existing output
    bool sync = true;                 // on disk before the tool says it is done
    mode_t mode = 0644;               // of a new output
    CommitQueue* queue = nullptr;     // a batch's, which commits outputs later; none: at once
    size_t ticket = 0;                // names the output to the queue's listener
    // An existing regular file at the path (not a symbolic link) is written
    // into, keeping its inode, instead of being replaced: a thumbnail service
    // makes the output file itself and reads it back through the descriptor
    // it holds. Needs `force`.
    bool inPlace = false;
};

// Creates `path` and its missing parents, each made durable in its parent
// when `sync`; throws Failure.
void createDirectories(const std::string& path, bool sync);

// True for "-" and an existing device, FIFO or socket: an output there is
// written into as a stream, and its name tells nothing of a format.
bool isStreamOutput(const std::string& path);

// True for names of the form of this tool's named temporaries, and of the
// names under which finished outputs wait.
bool hasTemporaryName(const std::string& path);

// Whether anything, a dangling link too, is at the path of an output other
// than "-": what --skip-existing leaves alone.
bool outputExists(const std::string& path);

// A temporary file of our own, gone when the object goes unless linked.
class TemporaryFile {
public:
    // A temporary in `directory`; a named one, even where a nameless one
    // could be made, when `named`.
    TemporaryFile(const std::string& directory, const std::string& display, bool named = false);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    // A path that opens this file (for the filter, which opens by path).
    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }   // -1 once parked
    // Writes go through this stream; opened on first use.
    std::FILE* stream();
    // Before the stream is opened: its writes start the file's write-back to
    // the disk every megabyte, for a file that will be synced, so that the
    // disk works while the rest is written and the sync has less to wait for.
    void writeBackAsWritten() { writeBack_ = true; }
    // Flushes what was written through the stream.
    void flush();
    // The mode, owner and group the file will have; throws Failure.
    void setAttributes(mode_t mode, uid_t uid, gid_t gid);
    // Gives the finished file the name `name` beside it, under which it
    // waits for placeAt holding no descriptor. False, with nothing changed,
    // when the name exists; throws Failure, with nothing changed.
    bool parkAs(const std::string& name);
    // 0 once the file's data and attributes are on disk, else the errno:
    // through its descriptor, or, once parked, its name.
    int syncData() const;
    // After a sync of its whole file system: 0 when the file's own data
    // reached the disk, else the errno. A file system's sync reports a failed
    // write-back once, to whichever sync sees it first (another program's,
    // or an earlier group's); the file still tells its own.
    int writtenBackError() const;
    // Gives the file the name `target`, replacing what is there only when
    // `replace`; throws Failure. `folder`, when not AT_FDCWD, is the open
    // directory of both the file's name and `target`.
    void placeAt(const std::string& target, bool replace, int folder);

private:
    friend class WaitingNames;
    void createNamed(const std::string& directory);
    static ssize_t writeThrough(void* self, const char* data, size_t size);
    static int closeThrough(void* self);

    std::string directory_;
    std::string display_;
    std::string path_;
    std::string named_;   // the name while one exists and is ours to remove
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;
    bool writeBack_ = false;
    int writeError_ = 0;      // of the stream's first failed write, or of the close when parked
    off_t written_ = 0;
    off_t writtenBack_ = 0;   // write-back started up to here
};

// The output of one conversion: a path, or "-" for standard output. An
// existing device, FIFO or socket at the path is written into, as standard
// output is; a character device, a FIFO or a socket needs no --force for it.
// So is an existing regular file under OutputPolicy::inPlace, once the whole
// output is made: it is emptied, its head written last, and left empty when
// the write fails, so that it never holds part of an output.
class OutputFile {
public:
    OutputFile(const std::string& path, const std::string& display, const OutputPolicy& policy);
    const std::string& writePath() const { return temporary_.path(); }
    std::FILE* stream() { return temporary_.stream(); }
    // Puts the finished file in place (or copies it into standard output, a
    // device, a FIFO) now;
    // throws Failure.
    void commit();
    // Throws the Failure that an output at `path` would meet at once for what
    // is there (a directory; an existing file without `force`), before any
    // output is made: for outputs made one after another that must all be
    // made or none.
    static void refuseExisting(const std::string& path, const std::string& display, const OutputPolicy& policy);

private:
    friend class CommitQueue;
    friend void commitOutput(std::unique_ptr<OutputFile> output);
    void prepare();   // throws Failure
    void park(WaitingNames& names);   // throws Failure, with the output as it was
    void place(int folder);   // throws Failure; `folder` as TemporaryFile::placeAt's
    void copyOut();   // throws Failure
    void writeInPlace(int from);   // throws Failure

    struct FileIdentity {
        dev_t device;
        ino_t inode;
    };
    static std::optional<FileIdentity> inPlaceTarget(const std::string& path, const OutputPolicy& policy);

    std::string path_;
    std::string display_;
    OutputPolicy policy_;
    // The regular file written into in place, which must still be the file
    // at the path when it is written.
    std::optional<FileIdentity> inPlace_;
    // Standard output, an existing device, FIFO or socket, or a file written
    // in place: the finished temporary is copied into it, and nothing is
    // placed.
    bool copied_;
    bool parked_ = false;   // waits under a name, prepared, without a descriptor
    bool placed_ = false;
    TemporaryFile temporary_;
};

// Commits a finished output now, or hands it to its policy's queue. What
// was written is flushed first, so that a failed write is the caller's
// Failure either way.
void commitOutput(std::unique_ptr<OutputFile> output);

// A batch's outputs, committed on a thread of their own so that conversions
// go on while earlier outputs are synced. A synced output handed over waits,
// under a name and holding no descriptor, so that any number may wait; the
// outputs handed over within a second of the first of a group (or until the
// batch finishes) form that group, which shares one sync of their data
// (syncfs of each file system), their renames, and one sync of each directory
// that makes the renames durable. An output that is not synced, one that
// cannot wait (no name could be made for it), and every output of a queue
// made without `outputsWait` or without a thread to spare, is committed by the
// thread that hands it over. An output that fails to commit is removed, but
// for one whose folder fails its sync after the rename: that one fails in
// place.
//
// The listener is told of each output by its policy's ticket: as it is
// handed over, on the thread that hands it, and once it is committed, on the
// thread that committed it, with the failure's message ("name: reason") or
// nothing when the output is in place.
class CommitListener {
public:
    virtual ~CommitListener() = default;
    virtual void handed(size_t ticket) = 0;
    virtual void committed(size_t ticket, const std::string& failure) = 0;
};

class CommitQueue {
public:
    CommitQueue(bool outputsWait, CommitListener& listener);
    ~CommitQueue();
    CommitQueue(const CommitQueue&) = delete;
    CommitQueue& operator=(const CommitQueue&) = delete;

    void hand(std::unique_ptr<OutputFile> output);
    // Commits what is still held and returns when every output is committed
    // and the names they waited under are gone; no output is handed after.
    void finish();

private:
    struct Entry {
        OutputFile* output;
        std::string error;
    };
    friend class OutputFile;
    static void commitTogether(std::vector<Entry>& entries, bool sync);
    void commitGroup(std::vector<std::unique_ptr<OutputFile>>& group);
    // The waiting names of `directory`; nullptr when none can be made there.
    WaitingNames* waitingNamesIn(const std::string& directory);
    bool parked(OutputFile& output);
    void run();

    CommitListener& listener_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::vector<std::unique_ptr<OutputFile>> waiting_;
    bool finishing_ = false;
    std::chrono::steady_clock::time_point firstWaiting_;   // of those waiting
    std::mutex namesMutex_;
    std::map<std::string, std::unique_ptr<WaitingNames>> waitingNames_;   // by directory
    std::thread thread_;
};

std::string temporaryDirectory();

}  // namespace wpgtool

#endif
