// SPDX-License-Identifier: MIT
// `wpg thumbnail`: a small RGB PNG of a WPG bitmap, each of its pixels the
// average of the block of pixels it stands for.
#ifndef WPG_TOOL_THUMBNAIL_COMMAND_H
#define WPG_TOOL_THUMBNAIL_COMMAND_H

#include <cstdint>
#include <string>

#include "box_average.h"
#include "convert.h"

namespace wpgtool {

// The thumbnail of the WPG file `in` ("-": standard input) as the PNG `out`,
// written as options.output says; a batch's input (options.filesOnly) must
// be a file. A conversion for runConversions. Throws Failure naming the file
// at fault; leaves no partial output.
void makeThumbnail(const Endpoint& in, const Endpoint& out, uint32_t longest, const ConvertOptions& options);

}  // namespace wpgtool

#endif
