// SPDX-License-Identifier: MIT
// Libraries of this project that a program loads only once it needs what they
// hold, so that a run that does not need them does not pay for loading them
// and the libraries they bring (libpng and zlib; libimagequant and its OpenMP
// runtime; cairo and fontconfig). Each is a plugin NAME.so in the folder
// "wpg" beside the filter module's library, which is where the build puts
// them and where they are installed, so that a build tree, an installed tree
// and a moved one each find their own. A plugin is built from the same
// sources as the program that loads it and only ever loaded by it: its
// entries take and throw that program's own types.
//
// A plugin exports one function,
//   extern "C" const void* wpg_plugin_entries(const char* build);
// which returns its entries when `build` is its own WPG_PLUGIN_BUILD (as
// cmake/plugins.cmake defines it for both), else nullptr.
#ifndef WPG_HOST_PLUGINS_H
#define WPG_HOST_PLUGINS_H

namespace wpgtool {

// The entries of plugin `name`; throws std::runtime_error, naming the
// plugin's file and why, when it cannot be loaded (the failure of whichever
// file needed it: "cannot load .../wpg/png.so: Too many open files").
const void* loadPlugin(const char* name);

// The entries of plugin `name` as the struct `Entries` they are, loaded on
// first use.
template <typename Entries>
const Entries& pluginEntries(const char* name) {
    static const Entries& entries = *static_cast<const Entries*>(loadPlugin(name));
    return entries;
}

}  // namespace wpgtool

#endif
