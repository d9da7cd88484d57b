// SPDX-License-Identifier: MIT
// Described files and open failures where the kernel's files are in memory
// (memory_files.h): the WebAssembly build, which has no file system.
#include <cerrno>

#include "described_file.h"
#include "filter_records.h"
#include "memory_files.h"
#include "text.h"

namespace wpgtool {
namespace {

class MemoryFile : public DescribedFile {
public:
    MemoryFile(const std::string& path, const std::string& display)
        : name_(path), kernelName_(pathToUtf16(path)), bytes_(memoryfiles::find(kernelName_)) {
        if (!bytes_) throw systemFailure(display, "cannot open", ENOENT, ResultOpenFailed);
    }

    const std::string& name() const override { return name_; }

    const RecordWalk& records() const override {
        if (!walked_) {
            records_ = walkRecords(bytes_->data(), bytes_->size());
            walked_ = true;
        }
        return records_;
    }

    // Put in again under its name since it was opened.
    bool changed() const override { return memoryfiles::find(kernelName_) != bytes_; }

private:
    std::string name_;
    std::u16string kernelName_;
    std::shared_ptr<const memoryfiles::Bytes> bytes_;
    mutable bool walked_ = false;  // one thread: the build has no others
    mutable RecordWalk records_;
};

}  // namespace

std::shared_ptr<const DescribedFile> openDescribedFile(const std::string& path, const std::string& display) {
    return std::make_shared<const MemoryFile>(path, display);
}

Failure openFailure(const std::string& path, const std::string& display, OpenPurpose purpose, int32_t result) {
    const std::string action = purpose == OpenPurpose::Create ? "cannot create" : "cannot open";
    if (purpose == OpenPurpose::Read && !memoryfiles::find(pathToUtf16(path))) {
        return systemFailure(display, action, ENOENT, result);
    }
    return Failure(display, action + ": the kernel could not open it", result);
}

// Memory has no device to fill: a write fails only when memory runs out.
int writeError(const std::string&, int savedErrno) { return savedErrno != 0 ? savedErrno : ENOMEM; }

}  // namespace wpgtool
