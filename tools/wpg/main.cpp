// SPDX-License-Identifier: MIT
// wpg: information about WPG files, and conversion to and from PNG and PNM.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "batch.h"
#include "check_command.h"
#include "cli.h"
#include "console.h"
#include "cpu_budget.h"
#include "descriptor_budget.h"
#include "failure.h"
#include "info_command.h"
#include "input_kind.h"
#include "output_file.h"
#include "temp_registry.h"
#include "text.h"
#include "version.h"
#include "thumbnail_command.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

std::string stem(const std::string& path) {
    const size_t slash = path.rfind('/');
    std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    const size_t dot = name.rfind('.');
    if (dot != std::string::npos && dot > 0) name.erase(dot);
    return name;
}

std::optional<Format> formatFor(const std::string& path, const std::optional<Format>& given) {
    if (given) return given;
    return formatOfPath(path);
}

mode_t outputMode() {
    // umask can only be read by setting it; this runs before any thread starts.
    const mode_t mask = ::umask(0);
    ::umask(mask);
    return 0666 & ~mask;
}

ConvertOptions convertOptions(const CommandLine& line) {
    ConvertOptions options;
    options.indexing.depth = line.depth;
    options.indexing.dither = line.dither;
    options.limits.maxPixels = line.maxPixels;
    options.output.force = line.force;
    options.pngCompression = line.pngCompression;
    options.output.sync = line.sync;
    options.output.mode = outputMode();
    options.salvage = line.salvage;
    options.dpi = line.dpi;
    options.render = line.render;
    options.skipExisting = line.skipExisting;
    options.filesOnly = !line.outputDirectory.empty();
    options.frame = line.frame;
    return options;
}

// -j, by default one job for each CPU the process may use, within what the
// open-file limit allows.
unsigned jobsAtOnce(const CommandLine& line) {
    const unsigned wanted = line.jobs != 0 ? line.jobs : std::min(cpusThisProcessMayUse(), MaxJobs);
    return std::min(wanted, conversionsTheDescriptorsAllow());
}

bool stderrIsTerminal() { return ::isatty(STDERR_FILENO) != 0; }

void setVerbosity(Console& console, const CommandLine& line) {
    console.setVerbosity(line.verbosity == Verbosity::Quiet, line.verbosity == Verbosity::Verbose);
}

// What a command converts: the formats, the options and what is done with
// each file.
struct ConversionPlan {
    std::optional<Format> from;   // unset: told by each input
    std::optional<Format> to;     // unset: told by the output's name
    ConvertOptions options;
    Conversion conversion = convertFile;
    BatchWords words = ConversionWords;
};

ConversionPlan conversionPlan(const CommandLine& line) {
    return ConversionPlan{line.from, line.to, convertOptions(line)};
}

// A thumbnail is derived, and a thumbnail service makes the output file
// itself and reads it back through the descriptor it holds: an existing
// output is written into.
ConversionPlan thumbnailPlan(const CommandLine& line) {
    ConversionPlan plan{Format::Wpg, Format::Png, convertOptions(line)};
    plan.options.output.force = true;
    plan.options.output.inPlace = true;
    const uint32_t longest = line.thumbnailSize;
    plan.conversion = [longest](const Endpoint& in, const Endpoint& out, const ConvertOptions& options,
                                const NoteSink&) { makeThumbnail(in, out, longest, options); };
    plan.words = ThumbnailWords;
    return plan;
}

int convertOne(const CommandLine& line, ConversionPlan plan) {
    const std::string& in = line.files[0];
    const std::string& out = line.files[1];
    const std::optional<Format> to = formatFor(out, plan.to);
    if (!to) {
        // A directory's name tells no format because it is no file to write.
        try {
            refuseDirectory(out, visiblePath(out));
        } catch (const Failure& failure) {
            std::fprintf(stderr, "%s\n", failure.what());
            return ExitFailed;
        }
        throw UsageError(unwrittenFormatReason(out));
    }
    // One file: the bar counts its rows.
    Console console(line.progress.value_or(stderrIsTerminal()), 1);
    setVerbosity(console, line);
    if (!line.progress) console.setRowBarDelay(std::chrono::milliseconds(500));
    plan.options.rowProgress = [&console](uint32_t done, uint32_t total) { console.rows(done, total); };
    const BatchResult result =
        runConversions({ConversionJob{in, plan.from, Endpoint{out, *to}}}, plan.options, 1, false, console, plan.conversion,
                       plan.words);
    if (result.skipped > 0 && line.verbosity != Verbosity::Quiet && line.verbosity != Verbosity::Verbose) {
        std::fprintf(stderr, "%s: exists, skipped\n", visiblePath(out).c_str());
    }
    return result.failed == 0 ? ExitOk : ExitFailed;
}

int convertMany(const CommandLine& line, const ConversionPlan& plan) {
    try {
        createDirectories(line.outputDirectory, line.sync);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return ExitFailed;
    }
    std::vector<ConversionJob> jobs;
    for (const std::string& in : line.files) {
        const std::string out = line.outputDirectory + "/" + stem(in) + "." + extensionOf(*plan.to);
        jobs.push_back(ConversionJob{in, plan.from, Endpoint{out, *plan.to}});
    }
    const unsigned threads = jobsAtOnce(line);
    Console console(line.progress.value_or(stderrIsTerminal()) && jobs.size() > 1, jobs.size());
    setVerbosity(console, line);
    const BatchResult result =
        runConversions(jobs, plan.options, threads, outputsMayWait(threads), console, plan.conversion, plan.words);
    if (result.failed > 0 || line.verbosity != Verbosity::Quiet) {
        std::fprintf(stderr, "%s\n", batchSummary(result, plan.words).c_str());
    }
    return result.failed == 0 ? ExitOk : ExitFailed;
}

int check(const CommandLine& line, StandardOutput& out) {
    CheckOptions options;
    options.json = line.json;
    options.recursive = line.recursive;
    options.threads = jobsAtOnce(line);
    options.progress = line.progress.value_or(stderrIsTerminal());
    options.quiet = line.verbosity == Verbosity::Quiet;
    return runCheck(line.files, options, out);
}

int convert(const CommandLine& line, const ConversionPlan& plan) {
    return line.outputDirectory.empty() ? convertOne(line, plan) : convertMany(line, plan);
}

// A standard stream that was closed when we started gets a descriptor that
// every read and write fails with EBADF, so that no file we open takes its
// number and output meant for it is an error, not lost or misplaced.
void holdClosedStandardStreams() {
    for (int fd = STDIN_FILENO; fd <= STDERR_FILENO; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF) continue;
        const int held = ::open("/dev/null", O_PATH | O_CLOEXEC);
        if (held >= 0 && held != fd) {
            ::dup2(held, fd);
            ::close(held);
        }
    }
}

// Every command's text on standard output goes through `out`; a conversion
// to "-" writes the descriptor itself.
int run(const std::vector<std::string>& args, StandardOutput& out) {
    installTemporaryCleanup();
    const CommandLine line = parseCommandLine(args);
    if (line.command == Command::Help) {
        out.write(helpText());
        return ExitOk;
    }
    if (line.command == Command::Version) {
        out.write(versionText());
        return ExitOk;
    }
    startModule();
    if (line.command == Command::Info) return runInfo(line.files, line.json, line.records, out);
    if (line.command == Command::Check) return check(line, out);
    if (line.command == Command::Thumbnail) return convert(line, thumbnailPlan(line));
    return convert(line, conversionPlan(line));
}

}  // namespace
}  // namespace wpgtool

int main(int argc, char** argv) {
    wpgtool::holdClosedStandardStreams();
    try {
        wpgtool::StandardOutput out;
        const int status = wpgtool::run(std::vector<std::string>(argv + 1, argv + argc), out);
        if (!out.finish()) return wpgtool::ExitFailed;
        return status;
    } catch (const wpgtool::UsageError& error) {
        std::fprintf(stderr, "wpg: %s\n", error.what());
        return wpgtool::ExitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wpg: %s\n", error.what());
        return wpgtool::ExitFailed;
    }
}
