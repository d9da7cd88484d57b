// SPDX-License-Identifier: MIT
#include "drawing.h"

#include "text.h"

namespace wpgdraw {

void Drawing::leaveOut(const std::string& what) {
    for (LeftOut& entry : leftOut) {
        if (entry.what == what) {
            ++entry.count;
            return;
        }
    }
    leftOut.push_back({what, 1});
}

std::string recordAt(const std::string& recordName, uint64_t offset) {
    return "the " + recordName + " record at offset " + wpgtool::withThousands(offset);
}

}  // namespace wpgdraw
