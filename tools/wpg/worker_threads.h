// SPDX-License-Identifier: MIT
// The threads of a batch or a check: each runs the same work, which takes
// its next file from a shared counter until none is left.
#ifndef WPG_TOOL_WORKER_THREADS_H
#define WPG_TOOL_WORKER_THREADS_H

#include <functional>

namespace wpgtool {

// Runs `work` on the calling thread and on up to `count - 1` more, and
// returns when every one of them has returned. Where the system gives fewer
// threads (a limit on processes, a container's), those it gave and the
// calling thread do all the work.
void runOnThreads(unsigned count, const std::function<void()>& work);

}  // namespace wpgtool

#endif
