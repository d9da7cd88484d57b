// SPDX-License-Identifier: MIT
#include "temp_registry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace wpgtool {
namespace {

// Enough for the most a run holds at once: 256 conversions (-j), each with a
// named temporary and a spooled input, and 64 outputs waiting for their
// commit.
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

static_assert(std::atomic<int>::is_always_lock_free);

[[noreturn]] void removeTemporariesAndEnd(int signalNumber) {
    for (Slot& slot : slots) {
        if (slot.state.load() == Held) ::unlink(slot.path);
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
            slots[i].state.store(Held);
            return i;
        }
    }
    return -1;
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
