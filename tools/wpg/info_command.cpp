#include "info_command.h"

#include <cstdio>

#include "text.h"
#include "wpg_host.h"

namespace wpgtool {
namespace {

std::string coloursText(const WpgFileInfo& info) {
    if (!info.loadable) return "colours unknown";
    if (info.colorCount == 0) return "no colour map";
    return std::to_string(info.colorCount) + (info.colorCount == 1 ? " colour" : " colours");
}

std::string textLine(const std::string& file, const WpgFileInfo& info) {
    std::string line = file + ": " + std::to_string(info.width) + " x " + std::to_string(info.height) +
                       " pixels, " + std::to_string(info.depth) + (info.depth == 1 ? " bit" : " bits") + ", " +
                       coloursText(info) + ", " + std::to_string(info.xResolution) + " x " +
                       std::to_string(info.yResolution) + " dpi, " + withThousands(info.imageBytes) +
                       " image bytes, " + info.compression;
    if (!info.loadable) line += " (" + unsupportedDepthReason(info.depth) + ")";
    return line;
}

std::string jsonObject(const std::string& file, const WpgFileInfo& info) {
    std::string colours = info.loadable ? std::to_string(info.colorCount) : "null";
    return "{\"file\": " + jsonQuoted(file) + ", \"width\": " + std::to_string(info.width) +
           ", \"height\": " + std::to_string(info.height) + ", \"depth\": " + std::to_string(info.depth) +
           ", \"colours\": " + colours + ", \"xResolution\": " + std::to_string(info.xResolution) +
           ", \"yResolution\": " + std::to_string(info.yResolution) +
           ", \"imageBytes\": " + std::to_string(info.imageBytes) +
           ", \"compression\": " + jsonQuoted(info.compression) +
           ", \"loadable\": " + (info.loadable ? "true" : "false") + "}";
}

std::string jsonError(const std::string& file, const std::string& message) {
    return "{\"file\": " + jsonQuoted(file) + ", \"error\": " + jsonQuoted(message) + "}";
}

}  // namespace

int runInfo(const std::vector<std::string>& files, bool json) {
    int status = 0;
    if (json) std::fputs("[\n", stdout);
    for (size_t i = 0; i < files.size(); ++i) {
        const std::string& file = files[i];
        std::string entry;
        try {
            const WpgFileInfo info = queryWpg(file, file);
            entry = json ? jsonObject(file, info) : textLine(file, info);
        } catch (const std::exception& error) {
            status = 1;
            std::fprintf(stderr, "%s\n", error.what());
            if (!json) continue;
            entry = jsonError(file, error.what());
        }
        if (json) {
            std::fprintf(stdout, "  %s%s\n", entry.c_str(), i + 1 < files.size() ? "," : "");
        } else {
            std::fprintf(stdout, "%s\n", entry.c_str());
        }
    }
    if (json) std::fputs("]\n", stdout);
    return status;
}

}  // namespace wpgtool
