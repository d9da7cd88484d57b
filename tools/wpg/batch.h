// SPDX-License-Identifier: MIT
// Many conversions on several threads; one failure does not stop the rest.
#ifndef WPG_TOOL_BATCH_H
#define WPG_TOOL_BATCH_H

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "console.h"
#include "convert.h"

namespace wpgtool {

struct ConversionJob {
    std::string in;              // "-" for standard input
    std::optional<Format> from;  // unset: told by the input's name or first bytes
    Endpoint out;
};

struct BatchResult {
    size_t converted = 0;
    size_t failed = 0;
    size_t skipped = 0;      // outputs that existed, with skipExisting
};

// How a batch speaks of what it makes, in its lines and its summary.
struct BatchWords {
    const char* done;       // after a count other than one: "converted", "thumbnails made"
    const char* doneOne;    // after a count of one
    const char* notDone;    // of a job refused before it begins: "not converted"
};
constexpr BatchWords ConversionWords{"converted", "converted", "not converted"};
constexpr BatchWords ThumbnailWords{"thumbnails made", "thumbnail made", "no thumbnail made"};

// "2 converted, 1 skipped, 1 failed: see above".
std::string batchSummary(const BatchResult& result, const BatchWords& words);

// What is done with each job: convertFile, or another conversion that
// throws Failure naming the file at fault and leaves no partial output.
using Conversion =
    std::function<void(const Endpoint& in, const Endpoint& out, const ConvertOptions& options, const NoteSink& note)>;

// Every line about a job (its failure, its notes, its details) comes out in
// the order of the jobs, once its output is committed, whatever the order in
// which the threads finish them. Two jobs with one output fail the later one,
// naming both inputs. With `outputsWait`, finished outputs wait for their
// commit, any number of them, while the conversions go on (see CommitQueue);
// without, each conversion commits its own output before the next begins.
BatchResult runConversions(const std::vector<ConversionJob>& jobs, const ConvertOptions& options,
                           unsigned threads, bool outputsWait, Console& console,
                           const Conversion& conversion = convertFile, const BatchWords& words = ConversionWords);

}  // namespace wpgtool

#endif
