// SPDX-License-Identifier: MIT
// A plugin of another build of the tool: it hands its entries to no build
// but its own, as every plugin does.
#include <string.h>

__attribute__((visibility("default"))) const void* wpg_plugin_entries(const char* build) {
    static const int entries = 0;
    return strcmp(build, "another build") == 0 ? &entries : NULL;
}
