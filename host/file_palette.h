// SPDX-License-Identifier: MIT
// The depth and colour map an image is written to a WPG file with: the one
// rule of every writer on the host's side (the tool's conversions and the
// Python package alike).
#ifndef WPG_HOST_FILE_PALETTE_H
#define WPG_HOST_FILE_PALETTE_H

#include <vector>

#include "image.h"

namespace wpgtool {

// Common readers ignore a 1-bit file's colour map and show index 0 black and
// index 1 white. So a 1-bit file holds its darker colour first, and colours
// that are not near black and white take 4 bits unless 1 bit is asked for.
struct FilePalette {
    int depth = 8;
    std::vector<Rgb> colours;  // the file's colour map, at most 2^depth entries
    bool flipped = false;      // 1 bit only: index i of the image is written as i ^ 1
};

// `palette`: the image's 1 to 256 colours, index i the colour of index i.
// `askedDepth` 1, 4 or 8 is kept; 0 picks the least depth that holds the
// palette, and no less than `leastDepth`. Throws std::invalid_argument, with
// a message for the user, for a palette or a depth that no file can hold.
FilePalette filePalette(std::vector<Rgb> palette, int askedDepth, int leastDepth = 1);

}  // namespace wpgtool

#endif
