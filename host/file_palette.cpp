// SPDX-License-Identifier: MIT
#include "file_palette.h"

#include <algorithm>
#include <stdexcept>
#include <string>
#include <utility>

#include "record_walk.h"
#include "text.h"
#include "wpg_format.h"
#include "wpg_records.h"

namespace wpgtool {
namespace {

// The weights add up to 1000, so the result is a whole number that serves only to order two
// colours: full green gives 149,685 and full red 76,245, so red is the darker.
uint32_t brightness(Rgb c) { return 299u * c.r + 587u * c.g + 114u * c.b; }
bool nearBlack(Rgb c) { return std::max({c.r, c.g, c.b}) <= 64; }
bool nearWhite(Rgb c) { return std::min({c.r, c.g, c.b}) >= 192; }

// Three colours already take 4 bits and 17 take 8. There is no upper check here, because
// requireWritable has refused more colours than a colour map holds.
int leastDepthFor(size_t colours) {
    if (colours <= 2) return 1;
    if (colours <= 16) return 4;
    return 8;
}

void requireWritable(size_t colours, int askedDepth) {
    if (colours == 0 || colours > wpg::ColorTableEntries) {
        throw std::invalid_argument("a palette holds 1 to " + withThousands(wpg::ColorTableEntries) + " colours, not " +
                                    withThousands(colours));
    }
    if (askedDepth == 0) return;
    // The depth is checked before it is used as a shift count below; at depth 4, 17 colours are
    // then refused because 17 > 16.
    if (!wpg::isFileDepth(askedDepth)) throw std::invalid_argument(unsupportedDepthReason(askedDepth));
    if (colours > size_t{1} << askedDepth) {
        throw std::invalid_argument("a palette of " + withThousands(colours) + " colours does not fit depth " +
                                    withThousands(askedDepth));
    }
}

// Puts the darker of two colours first; one colour gets the other of black
// and white beside it when it is near one of them.
void settleOneBit(FilePalette& file) {
    std::vector<Rgb>& colours = file.colours;
    if (colours.size() == 2 && brightness(colours[0]) > brightness(colours[1])) {
        std::swap(colours[0], colours[1]);
        file.flipped = true;
    } else if (colours.size() == 1 && nearWhite(colours[0])) {
        // The only colour moves from index 0 to index 1, so the image's indices have to be flipped
        // to follow it.
        colours.insert(colours.begin(), Rgb{0, 0, 0});
        file.flipped = true;
    } else if (colours.size() == 1 && nearBlack(colours[0])) {
        colours.push_back(Rgb{255, 255, 255});
    }
}

bool isBlackAndWhite(const std::vector<Rgb>& darkFirst) {
    return darkFirst.size() == 2 && nearBlack(darkFirst[0]) && nearWhite(darkFirst[1]);
}

}  // namespace

FilePalette filePalette(std::vector<Rgb> palette, int askedDepth, int leastDepth) {
    requireWritable(palette.size(), askedDepth);
    FilePalette file;
    file.depth = askedDepth != 0 ? askedDepth : std::max(leastDepth, leastDepthFor(palette.size()));
    file.colours = std::move(palette);
    if (file.depth != 1) return file;
    // Settled on a copy: red and blue with no depth asked for would be swapped to blue first, then
    // found not to be black and white, and `file` still has the order and the unset flip that 4
    // bits need.
    FilePalette oneBit = file;
    settleOneBit(oneBit);
    if (askedDepth == 1 || isBlackAndWhite(oneBit.colours)) return oneBit;
    file.depth = 4;
    return file;
}

}  // namespace wpgtool
