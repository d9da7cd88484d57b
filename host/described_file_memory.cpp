// SPDX-License-Identifier: MIT
// Described files and open failures where the kernel's files are in memory
// (memory_files.h): the WebAssembly build, which has no file system.
#include <algorithm>
#include <cerrno>
#include <utility>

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

    std::unique_ptr<wpg2::ByteSource> bytes() const override {
        return std::make_unique<wpg2::MemorySource>(bytes_->data(), bytes_->size());
    }

private:
    std::string name_;
    std::u16string kernelName_;
    std::shared_ptr<const memoryfiles::Bytes> bytes_;
    mutable bool walked_ = false;  // one thread: the build has no others
    mutable RecordWalk records_;
};

// A made file, in memory under a name of its own until it goes.
class MemoryMadeFile : public MadeFile {
public:
    explicit MemoryMadeFile(memoryfiles::Bytes bytes) {
        static unsigned serial = 0;  // one thread: the build has no others
        name_ = "/made/bitmap-" + std::to_string(++serial) + ".wpg";
        kernelName_ = pathToUtf16(name_);
        memoryfiles::put(kernelName_, std::move(bytes));
    }
    ~MemoryMadeFile() override { memoryfiles::take(kernelName_); }
    MemoryMadeFile(const MemoryMadeFile&) = delete;
    MemoryMadeFile& operator=(const MemoryMadeFile&) = delete;

    const std::string& name() const override { return name_; }

private:
    std::string name_;
    std::u16string kernelName_;
};

}  // namespace

std::unique_ptr<MadeFile> makeFile(const std::vector<uint8_t>& head, wpg2::ByteSource& source, uint64_t offset,
                                   uint64_t length, const std::vector<uint8_t>& tail, const std::string&) {
    memoryfiles::Bytes bytes(head);
    const uint64_t size = source.size();
    const uint64_t present = offset < size ? std::min(length, size - offset) : 0;
    bytes.resize(head.size() + static_cast<size_t>(present));
    source.readAt(offset, bytes.data() + head.size(), static_cast<size_t>(present));
    bytes.insert(bytes.end(), tail.begin(), tail.end());
    return std::make_unique<MemoryMadeFile>(std::move(bytes));
}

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

void emptyForSave(const std::string& path) {
    const std::u16string name = pathToUtf16(path);
    if (memoryfiles::find(name) != nullptr) memoryfiles::put(name, {});
}

// Memory has no device to fill: a write fails only when memory runs out.
int writeError(const std::string&, int savedErrno) { return savedErrno != 0 ? savedErrno : ENOMEM; }

}  // namespace wpgtool
