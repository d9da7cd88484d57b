// SPDX-License-Identifier: MIT
// What an input is when its name does not say: told from its first bytes.
#ifndef WPG_TOOL_INPUT_KIND_H
#define WPG_TOOL_INPUT_KIND_H

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "convert.h"

namespace wpgtool {

// WPG, PNG or PNM from their magic bytes; nothing for anything else.
std::optional<Format> formatOfContent(const uint8_t* bytes, size_t count);

// The format to read `path` as: `given`, else its extension, else its first
// bytes. For "-" the bytes of standard input, which stays readable from its
// start. Throws Failure saying what the input is when the tool cannot read it
// (a directory, a JPEG image, ...).
Format inputFormat(const std::string& path, const std::optional<Format>& given);

}  // namespace wpgtool

#endif
