// SPDX-License-Identifier: MIT
#include "drawing.h"

#include <cstring>
#include <limits>

#include "text.h"

namespace wpgdraw {

// Tallies the records a drawing does not show, sets the limits for a drawing that must be whole,
// and settles what happens to a bitmap past the limit: one more in the tally, or an exception.
void Drawing::leaveOut(const char* one, const char* many) {
    for (LeftOut& entry : leftOut) {
        // The text is compared, not the pointer, since equal literals may have different
        // addresses.
        if (std::strcmp(entry.one, one) == 0) {
            ++entry.count;
            return;
        }
    }
    leftOut.push_back({one, many, 1});
}

std::string recordAt(const std::string& recordName, uint64_t offset) {
    return "the " + recordName + " record at offset " + wpgtool::withThousands(offset);
}

DrawingLimits limitsToDraw(uint64_t maxPixels) {
    DrawingLimits limits;
    // No limit becomes the largest 64-bit count, so 0 never reaches a reader as a limit of no
    // pixels.
    limits.maxImagePixels = maxPixels != 0 ? maxPixels : std::numeric_limits<uint64_t>::max();
    limits.overImageLimit = OverImageLimit::Refuse;
    return limits;
}

void bitmapOverLimit(Drawing& drawing, const DrawingLimits& limits, const std::string& where) {
    if (limits.overImageLimit == OverImageLimit::LeaveOut) {
        return drawing.leaveOut("bitmap over the pixel limit", "bitmaps over the pixel limit");
    }
    throw DrawingError(where + " takes the drawing's bitmaps past the limit of " +
                       wpgtool::withThousands(limits.maxImagePixels) + " pixels (--max-pixels)");
}

}  // namespace wpgdraw
