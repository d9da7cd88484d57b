// SPDX-License-Identifier: MIT
// Our kernel layer's files in memory, for a build with no file system (the
// WebAssembly build). A KernelFile indexes the table of open files. Reads and
// seeks go through the read window (read_window.cpp) as on POSIX; memory,
// palettes and statuses are in qmkrnu_common.cpp.
#include <algorithm>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <map>

#include "kernel_services.h"
#include "memory_files.h"
#include "qmkrnu_platform.h"
#include "read_window.h"

namespace {

struct OpenFile {
    std::shared_ptr<memoryfiles::Bytes> bytes;  // none: a free slot
    uint64_t position = 0;
    bool appending = false;
};

// The kernel's own state, as a system's file table is: the files by name and
// the files open.
struct FileTable {
    std::map<std::u16string, std::shared_ptr<memoryfiles::Bytes>> named;
    std::vector<OpenFile> open;
};

FileTable& table() {
    static FileTable files;
    return files;
}

OpenFile* openFile(int fd) {
    std::vector<OpenFile>& open = table().open;
    if (fd < 0 || static_cast<size_t>(fd) >= open.size() || !open[static_cast<size_t>(fd)].bytes) return nullptr;
    return &open[static_cast<size_t>(fd)];
}

int addOpenFile(std::shared_ptr<memoryfiles::Bytes> bytes, bool appending) {
    std::vector<OpenFile>& open = table().open;
    const auto free = std::find_if(open.begin(), open.end(), [](const OpenFile& f) { return !f.bytes; });
    const OpenFile file{std::move(bytes), 0, appending};
    if (free != open.end()) {
        *free = file;
        return static_cast<int>(free - open.begin());
    }
    open.push_back(file);
    return static_cast<int>(open.size() - 1);
}

}  // namespace

namespace memoryfiles {

void put(const std::u16string& name, Bytes bytes) {
    table().named[name] = std::make_shared<Bytes>(std::move(bytes));
}

std::shared_ptr<const Bytes> find(const std::u16string& name) {
    const auto found = table().named.find(name);
    return found == table().named.end() ? nullptr : found->second;
}

Bytes take(const std::u16string& name) {
    const auto found = table().named.find(name);
    if (found == table().named.end()) return {};
    Bytes bytes = *found->second;
    table().named.erase(found);
    return bytes;
}

}  // namespace memoryfiles

// The only image loaded is the one this code is part of.
bool isInLoadedModule(const void* address) { return address != nullptr; }

int64_t readDescriptor(int fd, void* buffer, size_t count) {
    OpenFile* file = openFile(fd);
    if (file == nullptr) return -1;
    const uint64_t size = file->bytes->size();
    const size_t n = file->position >= size ? 0 : static_cast<size_t>(std::min<uint64_t>(count, size - file->position));
    if (n > 0) std::memcpy(buffer, file->bytes->data() + file->position, n);
    file->position += n;
    return static_cast<int64_t>(n);
}

int64_t seekDescriptor(int fd, int64_t offset, int whence) {
    OpenFile* file = openFile(fd);
    if (file == nullptr) return -1;
    const int64_t base = whence == SEEK_CUR   ? static_cast<int64_t>(file->position)
                         : whence == SEEK_END ? static_cast<int64_t>(file->bytes->size())
                                              : 0;
    int64_t target = 0;
    // Before the start, or past what an offset holds: refused as lseek refuses it.
    if (__builtin_add_overflow(base, offset, &target) || target < 0) return -1;
    file->position = static_cast<uint64_t>(target);
    return static_cast<int64_t>(file->position);
}

extern "C" {

KernelFile KernelOpenFile(const char16_t* path, int32_t flags, int32_t /*permission*/) {
    if (path == nullptr || *path == 0) return NoKernelFile;
    const std::u16string name(path);
    auto& named = table().named;
    auto found = named.find(name);
    if (found != named.end() && (flags & KernelOpenCreate) && (flags & KernelOpenExclusive)) return NoKernelFile;
    if (found == named.end()) {
        if ((flags & KernelOpenCreate) == 0) return NoKernelFile;
        found = named.emplace(name, std::make_shared<memoryfiles::Bytes>()).first;
    }
    const bool writes = (flags & (KernelOpenWriteOnly | KernelOpenReadWrite)) != 0;
    if (writes && (flags & KernelOpenTruncate)) found->second->clear();
    const int fd = addOpenFile(found->second, (flags & KernelOpenAppend) != 0);
    attachWindow(fd);
    return static_cast<KernelFile>(fd);
}

int32_t KernelCloseFile(KernelFile file) {
    OpenFile* open = openFile(file);
    if (open == nullptr) return 0;
    detachWindow(file);
    *open = OpenFile{};
    return 1;
}

// Bytes written, -1 on error; a file grows as the writes reach past its end.
int32_t KernelWriteFile(KernelFile file, const void* buffer, uint32_t count) {
    OpenFile* open = openFile(file);
    if (open == nullptr || !leaveWindowForWrite(file)) return -1;
    memoryfiles::Bytes& bytes = *open->bytes;
    const size_t wanted = count > INT32_MAX ? INT32_MAX : count;
    if (open->appending) open->position = bytes.size();
    const uint64_t end = open->position + wanted;
    try {
        if (end > bytes.size()) bytes.resize(static_cast<size_t>(end));
    } catch (const std::exception&) {
        return -1;  // out of memory, as a full device would be
    }
    if (wanted > 0) std::memcpy(bytes.data() + open->position, buffer, wanted);
    open->position = end;
    return static_cast<int32_t>(wanted);
}

}  // extern "C"
