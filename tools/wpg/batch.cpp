// SPDX-License-Identifier: MIT
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <new>
#include <set>
#include <thread>

#include "failure.h"

namespace wpgtool {
namespace {

bool convertReporting(const ConversionJob& job, const ConvertOptions& options, const Conversion& conversion,
                      Console& console) {
    const std::string inDisplay = displayName(job.in, false);
    try {
        conversion(job.in, job.out, options, [&](const std::string& line) { console.note(line); });
        console.detail(inDisplay + " -> " + displayName(job.out, true));
        return true;
    } catch (const Failure& failure) {
        console.message(failure.what());
    } catch (const std::bad_alloc&) {
        console.message(inDisplay + ": out of memory");
    } catch (const std::exception& error) {
        console.message(inDisplay + ": " + error.what());
    }
    return false;
}

// Two inputs that would write one output: the later ones fail up front.
std::vector<bool> duplicateOutputs(const std::vector<ConversionJob>& jobs) {
    std::vector<bool> duplicate(jobs.size(), false);
    std::set<std::string> seen;
    for (size_t i = 0; i < jobs.size(); ++i) {
        if (jobs[i].out.path != "-" && !seen.insert(jobs[i].out.path).second) duplicate[i] = true;
    }
    return duplicate;
}

bool outputExists(const Endpoint& out) {
    struct stat st {};
    return out.path != "-" && ::lstat(out.path.c_str(), &st) == 0;
}

}  // namespace

BatchResult runConversions(const std::vector<ConversionJob>& jobs, const ConvertOptions& options,
                           unsigned threads, size_t waitingOutputs, Console& console,
                           const Conversion& conversion) {
    const std::vector<bool> duplicate = duplicateOutputs(jobs);
    std::atomic<size_t> next{0};
    std::atomic<size_t> converted{0};
    std::atomic<size_t> failed{0};
    std::atomic<size_t> skipped{0};
    // A conversion counted as converted whose output then fails to be put in place.
    std::atomic<size_t> uncommitted{0};
    // Outputs finished while others are synced share their syncs.
    CommitQueue commits(waitingOutputs, [&](const std::string& message) {
        ++uncommitted;
        console.message(message);
    });
    ConvertOptions shared = options;
    shared.output.queue = &commits;
    auto work = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            bool ok = false;
            if (options.skipExisting && outputExists(jobs[i].out)) {
                console.detail(displayName(jobs[i].out, true) + ": exists, skipped");
                ++skipped;
                console.step();
                continue;
            }
            if (duplicate[i]) {
                console.message(displayName(jobs[i].out, true) + ": written by an earlier input of this batch");
            } else {
                ok = convertReporting(jobs[i], shared, conversion, console);
            }
            ++(ok ? converted : failed);
            console.step();
        }
    };
    const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
    std::vector<std::thread> pool;
    for (unsigned t = 1; t < count; ++t) pool.emplace_back(work);
    work();
    for (std::thread& thread : pool) thread.join();
    commits.finish();
    console.done();
    return BatchResult{converted - uncommitted, failed + uncommitted, skipped.load()};
}

}  // namespace wpgtool
