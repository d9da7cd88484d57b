// SPDX-License-Identifier: MIT
#include "temp_registry.h"

#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <cstring>

namespace wpgtool {
namespace {

constexpr int SlotCount = 512;
constexpr size_t PathCapacity = 4096;

enum SlotState : int { Free = 0, Filling = 1, Held = 2 };

// The one piece of process-wide state: a signal handler can reach nothing
// else. Fixed slots and lock-free atomics keep the handler async-signal-safe.
struct Slot {
    std::atomic<int> state{Free};
    char path[PathCapacity];
};
Slot slots[SlotCount];

static_assert(std::atomic<int>::is_always_lock_free);

void removeTemporaries(int signalNumber) {
    for (Slot& slot : slots) {
        if (slot.state.load() == Held) ::unlink(slot.path);
    }
    ::signal(signalNumber, SIG_DFL);
    ::raise(signalNumber);
}

}  // namespace

void installTemporaryCleanup() {
    struct sigaction action {};
    action.sa_handler = removeTemporaries;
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

}  // namespace wpgtool
