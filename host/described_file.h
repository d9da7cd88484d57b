// SPDX-License-Identifier: MIT
// The part of the host library that depends on where files live: the file a
// description is made of, and why the kernel could not open or write one.
// described_file_posix.cpp opens the system's files; the WebAssembly build,
// which has no file system, has the kernel's files in memory
// (described_file_memory.cpp).
#ifndef WPG_HOST_DESCRIBED_FILE_H
#define WPG_HOST_DESCRIBED_FILE_H

#include <cstdint>
#include <memory>
#include <string>

#include <vector>

#include "byte_source.h"
#include "failure.h"
#include "record_walk.h"

namespace wpgtool {

// A file described, held open while any copy of its description lives: a
// load of the description reads this file, whatever the name stands for by
// then.
class DescribedFile {
public:
    virtual ~DescribedFile() = default;
    // The name the kernel opens the file by.
    virtual const std::string& name() const = 0;
    // The records of the file opened, walked once, when first asked for.
    virtual const RecordWalk& records() const = 0;
    // Whether the file is no longer as it was when it was opened.
    virtual bool changed() const = 0;
    // The bytes of the file opened, read by offset, for the readers that
    // read it themselves (version 2 files, the stretches of a made file).
    // Valid while this lives; reads through it are the source's own, so
    // that each thread may hold one.
    virtual std::unique_ptr<wpg2::ByteSource> bytes() const = 0;
};

// Throws Failure naming `display` when the file cannot be opened.
std::shared_ptr<const DescribedFile> openDescribedFile(const std::string& path, const std::string& display);

// A file made for the module out of parts, under a name the kernel opens;
// it is gone with the object.
class MadeFile {
public:
    virtual ~MadeFile() = default;
    virtual const std::string& name() const = 0;
};

// `head`, then `length` bytes of `source` from `offset` (fewer where the
// source ends first), then `tail`. Throws Failure naming `display` when the
// file cannot be made.
std::unique_ptr<MadeFile> makeFile(const std::vector<uint8_t>& head, wpg2::ByteSource& source, uint64_t offset,
                                   uint64_t length, const std::vector<uint8_t>& tail, const std::string& display);

enum class OpenPurpose { Read, Create };

// The failure of an open that the kernel refused ("cannot open: ...",
// "cannot create: ..."), with the system's reason where it gives one.
Failure openFailure(const std::string& path, const std::string& display, OpenPurpose purpose, int32_t result);

// Empties an existing regular file that a save is about to write: the
// module's open keeps the bytes past what it writes, so a file saved over a
// longer one would keep that file's tail after its end record. Devices and
// FIFOs are left alone; a file that cannot be emptied is left to the save's
// own open to refuse.
void emptyForSave(const std::string& path);

// The errno value of a failed write: the one the save kept, else what the
// place the file is written to says (ENOSPC on a full device), else 0.
int writeError(const std::string& path, int savedErrno);

}  // namespace wpgtool

#endif
