// An output written beside its final name and renamed into place only once
// it is complete, so that a failure leaves no partial file and an existing
// output untouched.
#ifndef WPG_TOOL_OUTPUT_FILE_H
#define WPG_TOOL_OUTPUT_FILE_H

#include <sys/types.h>

#include <cstdio>
#include <string>

namespace wpgtool {

struct OutputPolicy {
    bool force = false;          // replace an existing output
    mode_t mode = 0644;          // of a finished output
};

// Creates `path` and its missing parents; throws Failure.
void createDirectories(const std::string& path);

// True for names of this tool's temporaries, which need no --force.
bool isOwnTemporary(const std::string& path);

// A temporary file of our own, removed when the object goes unless committed.
class TemporaryFile {
public:
    // A temporary beside `besidePath` (or in the temporary directory when it
    // is empty).
    TemporaryFile(const std::string& besidePath, const std::string& display);
    ~TemporaryFile();
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;

    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }
    // Writes go through this stream; opened on first use.
    std::FILE* stream();
    // Flushes and syncs what was written, through the stream or by path.
    void finishWriting();
    // The file is no longer ours to remove (after a rename).
    void release();

private:
    std::string path_;
    std::string display_;
    int fd_ = -1;
    std::FILE* stream_ = nullptr;
    int slot_ = -1;
};

// The output of one conversion: a path, or "-" for standard output.
class OutputFile {
public:
    OutputFile(const std::string& path, const std::string& display, const OutputPolicy& policy);
    const std::string& writePath() const { return temporary_.path(); }
    std::FILE* stream() { return temporary_.stream(); }
    // Puts the finished file in place (or copies it to standard output).
    void commit();

private:
    void refuseExisting() const;

    std::string path_;
    std::string display_;
    OutputPolicy policy_;
    bool toStdout_;
    TemporaryFile temporary_;
};

// Standard input copied to a temporary file, for readers that need a path.
class SpooledInput {
public:
    SpooledInput();
    const std::string& path() const { return temporary_.path(); }

private:
    TemporaryFile temporary_;
};

}  // namespace wpgtool

#endif
