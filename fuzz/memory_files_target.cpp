// SPDX-License-Identifier: MIT
// The kernel of the WebAssembly build, whose files are in memory
// (kernel/qmkrnu_memory.cpp under the read window), built here for the native
// fuzzers: arbitrary opens, reads, seeks, writes and closes, and files put in
// and taken out, beside a plain model of the same files (a buffer and a
// position each). Every result and every byte must be the model's. A file is
// open once at a time, as the host opens one for a request.
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "fuzz_input.h"
#include "kernel_services.h"
#include "memory_files.h"

namespace {

using Bytes = memoryfiles::Bytes;

// Few names, so that steps keep meeting on the same file: a put under an open one, an open after a
// take.
constexpr int Names = 3;
// What a seek gives when its target lies before the start.
constexpr uint32_t Failed = 0xFFFFFFFFu;

[[noreturn]] void fail(const char* what, long long got, long long expected) {
    std::fprintf(stderr, "memory kernel: %s gave %lld, the model %lld\n", what, got, expected);
    std::abort();
}

// Both sides widen to long long, so a count of -1 stays apart from the unsigned 0xFFFFFFFF.
void expectEqual(const char* what, long long got, long long expected) {
    if (got != expected) fail(what, got, expected);
}

// The buffer is shared with Model::named, so a write through the open file shows in what a later
// open or take finds. The open mode is not kept: reads and writes are expected to work whatever
// the mode.
struct ModelFile {
    std::shared_ptr<Bytes> bytes;
    uint64_t position = 0;
    bool appending = false;
    KernelFile handle = NoKernelFile;
};

struct Model {
    std::map<int, std::shared_ptr<Bytes>> named;
    std::map<int, ModelFile> open;  // by name: one open file a name
};

std::u16string nameOf(int name) { return u"/fuzz/file-" + std::u16string(1, static_cast<char16_t>(u'0' + name)); }

Bytes bytesFrom(FuzzInput& in, size_t count) {
    Bytes bytes;
    for (size_t i = 0; i < count; ++i) bytes.push_back(in.byte());
    return bytes;
}

// A put over an open file swaps the named buffer only; the open file goes on with the old bytes,
// and the kernel must do the same.
void putFile(FuzzInput& in, Model& model, int name) {
    Bytes bytes = bytesFrom(in, in.word() % 2048);
    model.named[name] = std::make_shared<Bytes>(bytes);
    memoryfiles::put(nameOf(name), std::move(bytes));
}

void openFile(FuzzInput& in, Model& model, int name) {
    if (model.open.count(name)) return;
    static const int32_t choices[] = {KernelOpenReadOnly,
                                      KernelOpenWriteOnly | KernelOpenCreate | KernelOpenTruncate,
                                      KernelOpenReadWrite | KernelOpenCreate,
                                      KernelOpenWriteOnly | KernelOpenCreate | KernelOpenExclusive,
                                      KernelOpenWriteOnly | KernelOpenAppend,
                                      KernelOpenReadWrite | KernelOpenTruncate};
    const int32_t flags = choices[in.byte() % (sizeof choices / sizeof choices[0])];
    const std::u16string kernelName = nameOf(name);
    const KernelFile handle = KernelOpenFile(kernelName.c_str(), flags, KernelPermissionRead | KernelPermissionWrite);
    auto found = model.named.find(name);
    const bool exists = found != model.named.end();
    // An existing file refuses only create with exclusive; a missing one opens only with create,
    // so read-write with truncate fails on it.
    const bool opens = exists ? !((flags & KernelOpenCreate) && (flags & KernelOpenExclusive))
                              : (flags & KernelOpenCreate) != 0;
    expectEqual("an open", handle != NoKernelFile, opens);
    if (!opens) return;
    if (!exists) found = model.named.emplace(name, std::make_shared<Bytes>()).first;
    // Cleared in place, since the named entry and the open file must go on sharing one buffer.
    if ((flags & (KernelOpenWriteOnly | KernelOpenReadWrite)) && (flags & KernelOpenTruncate)) found->second->clear();
    // An appending file starts at 0 too; only a write moves it to the end.
    model.open[name] = ModelFile{found->second, 0, (flags & KernelOpenAppend) != 0, handle};
}

void readFile(FuzzInput& in, ModelFile& file) {
    // One byte value in four asks for 20000 to 85535 bytes, the others for at most 599.
    const uint32_t count = in.byte() % 4 == 0 ? 20000 + in.word() : in.word() % 600;
    // The spare byte keeps got[expected] in bounds for a full read; the fill shows any byte stored
    // past the count returned.
    std::vector<uint8_t> got(count + 1, 0xA5);
    const int32_t n = KernelReadFile(file.handle, got.data(), count);
    const Bytes& bytes = *file.bytes;
    // After a seek past the end nothing is left; the plain subtraction would wrap.
    const uint64_t left = file.position >= bytes.size() ? 0 : bytes.size() - file.position;
    const uint32_t expected = static_cast<uint32_t>(std::min<uint64_t>(count, left));
    expectEqual("a read's count", n, expected);
    if (expected > 0 && std::memcmp(got.data(), bytes.data() + file.position, expected) != 0) {
        fail("a read's bytes", 0, 1);
    }
    expectEqual("the byte after a read", got[expected], 0xA5);
    file.position += expected;
}

void seekFile(FuzzInput& in, ModelFile& file) {
    const int32_t origin = in.byte() % 3;
    const int32_t offset = static_cast<int16_t>(in.word()) * (in.byte() % 8 == 0 ? 64 : 1);
    // The third argument carries the sign of the offset into its upper half.
    const uint32_t got = KernelSeekFile(file.handle, offset, offset < 0 ? -1 : 0, origin);
    const int64_t base = origin == KernelSeekFromCurrent ? static_cast<int64_t>(file.position)
                         : origin == KernelSeekFromEnd   ? static_cast<int64_t>(file.bytes->size())
                                                         : 0;
    const int64_t target = base + offset;
    // A refused seek leaves the position alone: at 10, -20 from the current position fails and the
    // next read still starts at 10.
    if (target < 0) {
        expectEqual("a seek before the start", got, Failed);
        return;
    }
    // Past the end is allowed and does not lengthen the file; a later write does.
    file.position = static_cast<uint64_t>(target);
    expectEqual("a seek", got, static_cast<uint32_t>(file.position));
}

void writeFile(FuzzInput& in, ModelFile& file) {
    const Bytes data = bytesFrom(in, in.word() % 1200);
    const int32_t n = KernelWriteFile(file.handle, data.data(), static_cast<uint32_t>(data.size()));
    expectEqual("a write's count", n, static_cast<long long>(data.size()));
    Bytes& bytes = *file.bytes;
    if (file.appending) file.position = bytes.size();
    // The gap fills with zeros: 5 bytes written at 100 into a file of 10 make 105, with 10 to 99
    // zero. An empty write there still lengthens the file to 100.
    if (file.position + data.size() > bytes.size()) bytes.resize(file.position + data.size());
    std::copy(data.begin(), data.end(), bytes.begin() + static_cast<long>(file.position));
    file.position += data.size();
}

// An open file is skipped; a missing name must give no bytes. Both sides forget the name.
void takeFile(Model& model, int name) {
    if (model.open.count(name)) return;
    const Bytes got = memoryfiles::take(nameOf(name));
    const auto found = model.named.find(name);
    const Bytes expected = found == model.named.end() ? Bytes{} : *found->second;
    expectEqual("a file's size", static_cast<long long>(got.size()), static_cast<long long>(expected.size()));
    if (got != expected) fail("a file's bytes", 0, 1);
    if (found != model.named.end()) model.named.erase(found);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    FuzzInput in(data, size);
    Model model;
    // Stops with the input, as the zeros read past its end would only repeat an empty put of file
    // 0.
    for (int step = 0; step < 200 && !in.exhausted(); ++step) {
        const uint8_t op = in.byte();
        // The high four bits pick the file, the whole byte modulo 7 the step: 0x25 reads file 2.
        const int name = (op >> 4) % Names;
        auto open = model.open.find(name);
        switch (op % 7) {
        case 0: putFile(in, model, name); break;
        case 1: openFile(in, model, name); break;
        case 2: if (open != model.open.end()) readFile(in, open->second); break;
        case 3: if (open != model.open.end()) seekFile(in, open->second); break;
        case 4: if (open != model.open.end()) writeFile(in, open->second); break;
        case 5:
            if (open != model.open.end()) {
                expectEqual("a close", KernelCloseFile(open->second.handle), 1);
                model.open.erase(open);
            }
            break;
        default: takeFile(model, name); break;
        }
    }
    // The kernel's files outlive this call, so all are closed, then taken out; the next input must
    // start with none, like its new model.
    for (auto& [name, file] : model.open) KernelCloseFile(file.handle);
    for (int name = 0; name < Names; ++name) memoryfiles::take(nameOf(name));
    return 0;
}
