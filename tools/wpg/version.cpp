// SPDX-License-Identifier: MIT
#include "version.h"

#if !defined(_WIN32)
#include <dlfcn.h>
#endif

#include <climits>
#include <cstdlib>

#include "filter_records.h"

namespace wpgtool {
namespace {

// The module exports its four entries and nothing else, so its version is the
// one its file carries: libQmfwpgu.so.MAJOR.MINOR... once the links resolve.
std::string loadedModulePath() {
#if defined(_WIN32)
    return "";  // a DLL carries its version in its version resource, not its name
#else
    Dl_info where{};
    if (dladdr(reinterpret_cast<void*>(&fltInfo), &where) == 0 || where.dli_fname == nullptr) return "";
    char resolved[PATH_MAX];
    if (::realpath(where.dli_fname, resolved) == nullptr) return where.dli_fname;
    return resolved;
#endif
}

std::string versionInFileName(const std::string& path) {
    const std::string marker = ".so.";
    const size_t at = path.rfind(marker);
    if (at == std::string::npos || path.find('/', at) != std::string::npos) return "";
    return path.substr(at + marker.size());
}

}  // namespace

std::string versionText() {
    std::string text = std::string("wpg ") + WPG_VERSION + "\n";
    const std::string module = loadedModulePath();
    if (!module.empty()) {
        const std::string version = versionInFileName(module);
        text += "module Qmfwpgu " + (version.empty() ? std::string("(unversioned)") : version) + ": " + module + "\n";
    }
    return text;
}

}  // namespace wpgtool
