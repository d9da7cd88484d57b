// SPDX-License-Identifier: MIT
// The kernel's files where there is no file system (the WebAssembly build):
// named byte buffers in memory. The host puts a file in before a request
// names it and takes out what a save wrote; the kernel opens, reads, seeks
// and writes them as the POSIX kernel does the system's files.
#ifndef WPG_MEMORY_FILES_H
#define WPG_MEMORY_FILES_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace memoryfiles {

using Bytes = std::vector<uint8_t>;

// Puts `bytes` in under `name`, in place of any file of that name. A file
// still open keeps the bytes it opened.
void put(const std::u16string& name, Bytes bytes);
// The file of that name, or nullptr.
std::shared_ptr<const Bytes> find(const std::u16string& name);
// Removes the file of that name and hands back its bytes (none when there
// was no such file).
Bytes take(const std::u16string& name);

}  // namespace memoryfiles

#endif
