// wpg: information about WPG files, and conversion to and from PNG and PNM.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "batch.h"
#include "cli.h"
#include "console.h"
#include "info_command.h"
#include "output_file.h"
#include "temp_registry.h"
#include "text.h"
#include "version.h"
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
    options.output.force = line.force;
    options.output.mode = outputMode();
    return options;
}

int convertOne(const CommandLine& line) {
    const std::string& in = line.files[0];
    const std::string& out = line.files[1];
    const std::optional<Format> from = formatFor(in, line.from);
    const std::optional<Format> to = formatFor(out, line.to);
    if (!from) throw UsageError("cannot tell the format of " + in + " (use --from)");
    if (!to) throw UsageError("cannot tell the format of " + out + " (use --to)");
    Console console(false, 1);
    const BatchResult result =
        runConversions({ConversionJob{Endpoint{in, *from}, Endpoint{out, *to}}}, convertOptions(line), 1, console);
    return result.failed == 0 ? ExitOk : ExitFailed;
}

int convertMany(const CommandLine& line) {
    try {
        createDirectories(line.outputDirectory);
    } catch (const Failure& failure) {
        std::fprintf(stderr, "%s\n", failure.what());
        return ExitFailed;
    }
    std::vector<ConversionJob> jobs;
    size_t unknown = 0;
    for (const std::string& in : line.files) {
        const std::optional<Format> from = formatFor(in, line.from);
        if (!from) {
            std::fprintf(stderr, "%s: cannot tell its format (use --from)\n", in.c_str());
            ++unknown;
            continue;
        }
        const std::string out = line.outputDirectory + "/" + stem(in) + "." + extensionOf(*line.to);
        jobs.push_back(ConversionJob{Endpoint{in, *from}, Endpoint{out, *line.to}});
    }
    const unsigned threads = line.jobs != 0 ? line.jobs : std::max(1u, std::thread::hardware_concurrency());
    Console console(::isatty(STDERR_FILENO) != 0 && jobs.size() > 1, jobs.size());
    const BatchResult result = runConversions(jobs, convertOptions(line), threads, console);
    const size_t failed = result.failed + unknown;
    if (failed == 0) {
        std::fprintf(stderr, "%s converted\n", withThousands(result.converted).c_str());
    } else {
        std::fprintf(stderr, "%s converted, %s failed: see above\n", withThousands(result.converted).c_str(),
                     withThousands(failed).c_str());
    }
    return failed == 0 ? ExitOk : ExitFailed;
}

int run(const std::vector<std::string>& args) {
    const CommandLine line = parseCommandLine(args);
    if (line.command == Command::Help) {
        std::fputs(helpText(), stdout);
        return ExitOk;
    }
    if (line.command == Command::Version) {
        std::fputs(versionText().c_str(), stdout);
        return ExitOk;
    }
    installTemporaryCleanup();
    startModule();
    if (line.command == Command::Info) return runInfo(line.files, line.json);
    return line.outputDirectory.empty() ? convertOne(line) : convertMany(line);
}

}  // namespace
}  // namespace wpgtool

int main(int argc, char** argv) {
    try {
        return wpgtool::run(std::vector<std::string>(argv + 1, argv + argc));
    } catch (const wpgtool::UsageError& error) {
        std::fprintf(stderr, "wpg: %s\n", error.what());
        return wpgtool::ExitUsage;
    } catch (const std::exception& error) {
        std::fprintf(stderr, "wpg: %s\n", error.what());
        return wpgtool::ExitFailed;
    }
}
