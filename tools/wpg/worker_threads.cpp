// SPDX-License-Identifier: MIT
#include "worker_threads.h"

#include <system_error>
#include <thread>
#include <vector>

namespace wpgtool {
namespace {

// Joins every thread started, however the scope is left: a thread still
// joinable when destroyed would end the process.
class JoinedThreads {
public:
    explicit JoinedThreads(unsigned most) { threads_.reserve(most); }
    ~JoinedThreads() {
        for (std::thread& thread : threads_) thread.join();
    }
    // False when the system gives no more threads.
    bool start(const std::function<void()>& work) {
        try {
            threads_.emplace_back(work);
            return true;
        } catch (const std::system_error&) {
            return false;
        }
    }

private:
    std::vector<std::thread> threads_;
};

}  // namespace

void runOnThreads(unsigned count, const std::function<void()>& work) {
    JoinedThreads pool(count);
    for (unsigned t = 1; t < count && pool.start(work); ++t) {
    }
    work();
}

}  // namespace wpgtool
