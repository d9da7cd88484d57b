// SPDX-License-Identifier: MIT
#include "temp_registry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <cstring>

namespace wpgtool {
namespace {

// Enough for the most a run holds at once: 256 conversions (-j), each with a
// named temporary and a spooled input, and the names of the outputs waiting
// for their commit, one slot for those of each folder.
constexpr int SlotCount = 1024;
constexpr size_t PathCapacity = 4096;

enum SlotState : int { Free = 0, Filling = 1, Held = 2 };

// The one piece of process-wide state: a signal handler can reach nothing
// else. Fixed slots and lock-free atomics keep the handler async-signal-safe.
// The slots are constant-initialised: they lie in zeroed memory that is
// touched only as slots are used, instead of being built, page by page, as
// the process starts.
struct Slot {
    std::atomic<int> state{Free};
    std::atomic<uint32_t> numbered{0};   // PATH-0 to PATH-(numbered - 1) too
    char path[PathCapacity]{};
};
Slot slots[SlotCount];
// Default-initialises a Slot where only a constant initialisation compiles.
constexpr bool constantInitialised() {
    Slot slot;
    static_cast<void>(slot);
    return true;
}
static_assert(constantInitialised(), "the slots would be built at start-up");
// Naming steps under way, and the first cleanup signal that came (0: none).
// Both are sequentially consistent: a step that begins reads the signal after
// counting itself, the handler counts the steps after noting the signal, so
// that at least one of them sees the other.
std::atomic<int> namingSteps{0};
std::atomic<int> endingSignal{0};

static_assert(std::atomic<int>::is_always_lock_free && std::atomic<uint32_t>::is_always_lock_free);

// Writes `value` in decimal at `out`, with a terminating zero.
void writeDecimal(char* out, uint32_t value) {
    char digits[10];
    int count = 0;
    do {
        digits[count++] = static_cast<char>('0' + value % 10);
        value /= 10;
    } while (value != 0);
    while (count > 0) *out++ = digits[--count];
    *out = '\0';
}

// Those of the names PATH-0, PATH-1, ... of a slot that still exist.
void removeNumberedNames(const Slot& slot) {
    const uint32_t count = slot.numbered.load();
    if (count == 0) return;
    char path[PathCapacity + 12];
    size_t length = 0;
    while (slot.path[length] != '\0') ++length;
    std::memcpy(path, slot.path, length);
    path[length] = '-';
    for (uint32_t i = 0; i < count; ++i) {
        writeDecimal(path + length + 1, i);
        ::unlink(path);
    }
}

[[noreturn]] void removeTemporariesAndEnd(int signalNumber) {
    for (Slot& slot : slots) {
        if (slot.state.load() != Held) continue;
        removeNumberedNames(slot);
        ::unlink(slot.path);
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
    // Blocked where raise was called (inside the handler): it is delivered
    // once the handler returns, which it never does here.
    sigset_t unblocked;
    sigemptyset(&unblocked);
    sigaddset(&unblocked, signalNumber);
    ::sigprocmask(SIG_UNBLOCK, &unblocked, nullptr);
    for (;;) ::pause();
}

void onCleanupSignal(int signalNumber) {
    int none = 0;
    endingSignal.compare_exchange_strong(none, signalNumber);
    // A naming step under way ends the process when it is done.
    if (namingSteps.load() == 0) removeTemporariesAndEnd(endingSignal.load());
}

void endNamingStep() {
    if (namingSteps.fetch_sub(1) == 1 && endingSignal.load() != 0) removeTemporariesAndEnd(endingSignal.load());
}

}  // namespace

void installTemporaryCleanup() {
    struct sigaction action {};
    action.sa_handler = onCleanupSignal;
    sigemptyset(&action.sa_mask);
    for (int signalNumber : {SIGINT, SIGTERM, SIGHUP}) {
        struct sigaction inherited {};
        // A signal ignored by whoever started us (nohup, a background job)
        // stays ignored.
        if (::sigaction(signalNumber, nullptr, &inherited) == 0 && inherited.sa_handler == SIG_IGN) continue;
        ::sigaction(signalNumber, &action, nullptr);
    }
    // A closed pipe and a file size limit become write errors of the output
    // concerned, not the end of the process.
    ::signal(SIGPIPE, SIG_IGN);
    ::signal(SIGXFSZ, SIG_IGN);
}

int rememberTemporary(const std::string& path) {
    if (path.size() >= PathCapacity) return -1;
    for (int i = 0; i < SlotCount; ++i) {
        int expected = Free;
        if (slots[i].state.compare_exchange_strong(expected, Filling)) {
            std::memcpy(slots[i].path, path.c_str(), path.size() + 1);
            slots[i].numbered.store(0);
            slots[i].state.store(Held);
            return i;
        }
    }
    return -1;
}

bool rememberNumberedNames(int slot, uint32_t count) {
    if (slot < 0 || slot >= SlotCount) return false;
    slots[slot].numbered.store(count);
    return true;
}

void forgetTemporary(int slot) {
    if (slot >= 0 && slot < SlotCount) slots[slot].state.store(Free);
}

TemporaryNaming::TemporaryNaming() {
    namingSteps.fetch_add(1);
    if (endingSignal.load() == 0) return;
    // The process is ending: whoever ends it removes what is registered, and
    // nothing more is named.
    endNamingStep();
    for (;;) ::pause();
}

TemporaryNaming::~TemporaryNaming() { endNamingStep(); }

}  // namespace wpgtool
