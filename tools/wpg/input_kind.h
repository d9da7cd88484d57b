// SPDX-License-Identifier: MIT
// What an input is when its name does not say: told from its first bytes.
#ifndef WPG_TOOL_INPUT_KIND_H
#define WPG_TOOL_INPUT_KIND_H

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "convert.h"
#include "record_walk.h"

namespace wpgtool {

class SpooledInput;

// WPG, PNG or PNM from their magic bytes; nothing for anything else.
std::optional<Format> formatOfContent(const uint8_t* bytes, size_t count);

// Throws Failure ("a directory, not an image file") when `path` names a
// directory: what every command says of one given where a file is wanted.
void refuseDirectory(const std::string& path, const std::string& display);

// The format to read `path` as: `given`, else its extension, else its first
// bytes. For "-" the bytes of standard input, which stays readable from its
// start. Throws Failure saying what the input is when the tool cannot read it
// (a directory, a JPEG image, ...). A pipe, FIFO or device is not looked
// into: its first bytes, once read, would be lost to the conversion.
Format inputFormat(const std::string& path, const std::optional<Format>& given);

// What the first bytes of a stream (SpooledInput::HeadBytes of them, fewer
// when it ends sooner) already show: the walk of a file that begins with them
// when it stops before any record, the stream being no WPG file or another
// version; nothing when they may begin a WPG version 1 file. The rest of such
// a stream need not be copied to say what it is.
std::optional<RecordWalk> refusedHead(const std::string& head);

// A SpooledInput head check for WPG input: refuses a stream of which
// refusedHead tells, with the reason the record walk gives for such a file.
// Throws Failure.
void checkWpgHead(const std::string& head, const std::string& display);

// A WPG input by a path that the filter can open, and open again: the file
// itself, or standard input ("-"), a pipe or a FIFO kept in a temporary. A
// stream that does not begin as a WPG version 1 file is refused from its
// first bytes, not copied to the end first: it may have none. Throws Failure.
class WpgInput {
public:
    WpgInput(const std::string& path, const std::string& display);
    ~WpgInput();
    WpgInput(const WpgInput&) = delete;
    WpgInput& operator=(const WpgInput&) = delete;
    const std::string& path() const;

private:
    std::string path_;
    std::unique_ptr<SpooledInput> spool_;
};

// "a FIFO", "a character device", ... for what is no file to read (neither a
// regular file nor a block device); empty for a file.
std::string nonFileKind(mode_t mode);

// An input that must be a file (regular, or a block device): one found by a
// directory walk or named in a batch, where a FIFO without a writer would
// hold up every input after it, or one whose first bytes tell its format.
// It is held open from a first look that waits for nothing, and path() opens
// that same file however its name changes meanwhile. Throws Failure ("a
// FIFO, " and `refusal`, or why it cannot be opened).
class HeldInput {
public:
    HeldInput(const std::string& path, const std::string& display, const std::string& refusal);
    ~HeldInput();
    HeldInput(const HeldInput&) = delete;
    HeldInput& operator=(const HeldInput&) = delete;
    const std::string& path() const { return path_; }
    int descriptor() const { return fd_; }

private:
    int fd_ = -1;
    std::string path_;
};

}  // namespace wpgtool

#endif
