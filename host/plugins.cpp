// SPDX-License-Identifier: MIT
#include "plugins.h"

#include <dlfcn.h>

#include <stdexcept>
#include <string>

#include "filter_records.h"

namespace wpgtool {
namespace {

// The folder of the module's library, as the loader found it; empty when
// that is not known, since a folder relative to the current one is anyone's.
std::string moduleFolder() {
    Dl_info where{};
    if (::dladdr(reinterpret_cast<void*>(&fltInfo), &where) == 0 || where.dli_fname == nullptr) return "";
    const std::string path = where.dli_fname;
    return path.empty() || path[0] != '/' ? "" : path.substr(0, path.rfind('/'));
}

// What dlerror says, without the path it may begin with.
std::string loaderReason(const std::string& path) {
    const char* error = ::dlerror();
    std::string reason = error != nullptr ? error : "unknown error";
    const std::string prefix = path + ": ";
    if (reason.compare(0, prefix.size(), prefix) == 0) reason.erase(0, prefix.size());
    return reason;
}

using EntriesFunction = const void* (*)(const char* build);

}  // namespace

const void* loadPlugin(const char* name) {
    const std::string folder = moduleFolder();
    const std::string path = folder + "/" WPG_PLUGIN_FOLDER "/" + name + ".so";
    if (folder.empty()) throw std::runtime_error("cannot find the plugin " + std::string(name) + ": the module's folder is not known");
    // Never unloaded: what it made may outlive any one use.
    void* library = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (library == nullptr) throw std::runtime_error("cannot load " + path + ": " + loaderReason(path));
    const auto entries = reinterpret_cast<EntriesFunction>(::dlsym(library, "wpg_plugin_entries"));
    const void* found = entries != nullptr ? entries(WPG_PLUGIN_BUILD) : nullptr;
    if (found == nullptr) throw std::runtime_error("cannot load " + path + ": not a plugin of this build of wpg");
    return found;
}

}  // namespace wpgtool
