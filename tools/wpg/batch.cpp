// SPDX-License-Identifier: MIT
#include "batch.h"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <mutex>
#include <new>
#include <utility>

#include "failure.h"
#include "input_kind.h"
#include "text.h"
#include "worker_threads.h"

namespace wpgtool {
namespace {

// Runs many conversions on several threads and tells their lines as if they had run one after
// another. In runConversions each thread takes the next job index, converts, skips or refuses that
// job, and ends it with one outcome. Lines, outcomes and commit results go to OrderedReport, which
// matches a commit to its job by the ticket, the job's index. At the close the order matters:
// first the threads, then the commit queue, then the result.
enum class LineKind { Message, Note, Detail };
enum class Outcome { Converted, Failed, Skipped };

// The lines of a batch's jobs, told in the order of the jobs: a job's lines
// wait until it has ended, its outputs are committed and every job before it
// is told. The outcomes are counted as they are told.
class OrderedReport : public CommitListener {
public:
    OrderedReport(Console& console, size_t jobs) : console_(console), jobs_(jobs) {}

    // Only stores the line. It must come before its job is told, as a told job is not visited
    // again.
    void add(size_t job, LineKind kind, std::string line) {
        std::lock_guard<std::mutex> lock(mutex_);
        jobs_[job].lines.emplace_back(kind, std::move(line));
    }
    // Needed for every job, also a failed or skipped one: a job that never ends holds back the
    // lines of all later ones.
    void end(size_t job, Outcome outcome) {
        std::lock_guard<std::mutex> lock(mutex_);
        Job& state = jobs_[job];
        state.ended = true;
        // An output committed before its job ended may have failed already.
        if (!state.commitFailed) state.outcome = outcome;
        tellReady();
    }
    // Has to come before the job ends. Otherwise end() would find 0 of 0 outputs committed and
    // tell the job too early.
    void handed(size_t job) override {
        std::lock_guard<std::mutex> lock(mutex_);
        ++jobs_[job].handed;
    }
    // An empty `failure` means success. One failed output makes the whole job Failed, even if it
    // had ended as Converted.
    void committed(size_t job, const std::string& failure) override {
        std::lock_guard<std::mutex> lock(mutex_);
        Job& state = jobs_[job];
        ++state.committed;
        if (!failure.empty()) {
            state.lines.emplace_back(LineKind::Message, failure);
            state.outcome = Outcome::Failed;
            state.commitFailed = true;
        }
        tellReady();
    }
    // Takes no lock, so it is for the time after the threads and the commit queue are done.
    BatchResult result() const { return result_; }

private:
    struct Job {
        std::vector<std::pair<LineKind, std::string>> lines;
        bool ended = false;
        Outcome outcome = Outcome::Failed;
        size_t handed = 0;      // outputs handed to the commit queue
        size_t committed = 0;   // of those, committed or failed
        bool commitFailed = false;
    };

    // Call with mutex_ held. If jobs 1 and 2 are ready before job 0, nothing is told; once job 0
    // is ready, one call tells all three.
    void tellReady() {
        while (next_ < jobs_.size() && jobs_[next_].ended && jobs_[next_].committed == jobs_[next_].handed) {
            Job& job = jobs_[next_++];
            for (const auto& [kind, line] : job.lines) tell(kind, line);
            job.lines = {};
            // The nested conditional picks the counter itself, and ++ raises the one picked.
            ++(job.outcome == Outcome::Converted ? result_.converted
                                                 : job.outcome == Outcome::Skipped ? result_.skipped : result_.failed);
        }
    }
    void tell(LineKind kind, const std::string& line) {
        if (kind == LineKind::Message) console_.message(line);
        if (kind == LineKind::Note) console_.note(line);
        if (kind == LineKind::Detail) console_.detail(line);
    }

    // Guards jobs_, next_ and result_, and keeps the lines of one job together on the console.
    std::mutex mutex_;
    Console& console_;
    std::vector<Job> jobs_;
    // The first job not yet told; all before it are told and counted.
    size_t next_ = 0;
    BatchResult result_;
};

// The earlier job that writes each job's output, for a job whose output an
// earlier one writes.
std::vector<std::optional<size_t>> earlierWriters(const std::vector<ConversionJob>& jobs) {
    std::vector<std::optional<size_t>> writer(jobs.size());
    std::map<std::string, size_t> first;
    for (size_t i = 0; i < jobs.size(); ++i) {
        // Standard output may be named by several jobs.
        if (jobs[i].out.path == "-") continue;
        // emplace keeps the first entry: if jobs 0, 1 and 2 write one path, both 1 and 2 get
        // writer 0.
        const auto [seen, added] = first.emplace(jobs[i].out.path, i);
        if (!added) writer[i] = seen->second;
    }
    return writer;
}

std::string inputDisplay(const std::string& path) { return displayName(Endpoint{path, Format::Wpg}, false); }

// Converts job `index`, its lines to `report`; true when converted.
bool convertReporting(const ConversionJob& job, size_t index, const ConvertOptions& options,
                      const Conversion& conversion, OrderedReport& report) {
    const std::string inDisplay = inputDisplay(job.in);
    try {
        const Endpoint in{job.in, inputFormat(job.in, job.from)};
        // A copy for this job, as the ticket differs from job to job while other threads read
        // `options`.
        ConvertOptions own = options;
        own.output.ticket = index;
        conversion(in, job.out, own, [&](const std::string& line) { report.add(index, LineKind::Note, line); });
        report.add(index, LineKind::Detail, inDisplay + " -> " + displayName(job.out, true));
        return true;
    } catch (const Failure& failure) {
        // No input name in front: a Failure names the file at fault itself.
        report.add(index, LineKind::Message, failure.what());
    } catch (const std::bad_alloc&) {
        // Caught ahead of std::exception, its base class, which would otherwise take it.
        report.add(index, LineKind::Message, inDisplay + ": out of memory");
    } catch (const std::exception& error) {
        report.add(index, LineKind::Message, inDisplay + ": " + error.what());
    }
    return false;
}

}  // namespace

// Only a count of exactly one takes doneOne, so zero reads "0 thumbnails made". Skipped and failed
// are left out at zero.
std::string batchSummary(const BatchResult& result, const BatchWords& words) {
    std::string summary = withThousands(result.converted) + " " + (result.converted == 1 ? words.doneOne : words.done);
    if (result.skipped > 0) summary += ", " + withThousands(result.skipped) + " skipped";
    if (result.failed > 0) summary += ", " + withThousands(result.failed) + " failed: see above";
    return summary;
}

BatchResult runConversions(const std::vector<ConversionJob>& jobs, const ConvertOptions& options,
                           unsigned threads, bool outputsWait, Console& console,
                           const Conversion& conversion, const BatchWords& words) {
    // Worked out before the threads start and only read by them, so it needs no lock.
    const std::vector<std::optional<size_t>> writer = earlierWriters(jobs);
    // Declared before the commit queue, which refers to it, and so destroyed after it.
    OrderedReport report(console, jobs.size());
    // Outputs finished while others are synced share their syncs.
    CommitQueue commits(outputsWait, report);
    ConvertOptions shared = options;
    shared.output.queue = &commits;
    // The atomic increment gives each index to one thread only; a thread stops when its index is
    // past the last job.
    std::atomic<size_t> next{0};
    auto work = [&] {
        for (size_t i = next++; i < jobs.size(); i = next++) {
            // Stays Failed for a refused job and for a conversion that reported an error.
            Outcome outcome = Outcome::Failed;
            // --frame all names each bitmap's output after this one, and
            // skips each on its own.
            if (options.skipExisting && !options.frame.all && outputExists(jobs[i].out.path)) {
                report.add(i, LineKind::Detail, displayName(jobs[i].out, true) + ": exists, skipped");
                outcome = Outcome::Skipped;
            } else if (writer[i]) {
                // Refused without waiting to see whether the earlier job succeeds.
                report.add(i, LineKind::Message,
                           inputDisplay(jobs[i].in) + ": " + words.notDone + ": " + displayName(jobs[i].out, true) +
                               " is already the output of " + inputDisplay(jobs[*writer[i]].in) + " in this batch");
            } else if (convertReporting(jobs[i], i, shared, conversion, report)) {
                outcome = Outcome::Converted;
            }
            report.end(i, outcome);
            console.step();
        }
    };
    // No more threads than jobs, but at least one: 8 threads for 3 jobs give 3, and no jobs give
    // one thread that finds nothing to do.
    const unsigned count = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(jobs.size())));
    runOnThreads(count, work);
    // The last commits may still release waiting lines and change outcomes, so this comes before
    // done() and result().
    commits.finish();
    console.done();
    return report.result();
}

}  // namespace wpgtool
