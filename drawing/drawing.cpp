// SPDX-License-Identifier: MIT
#include "drawing.h"

#include <cstring>

#include "text.h"

namespace wpgdraw {

void Drawing::leaveOut(const char* one, const char* many) {
    for (LeftOut& entry : leftOut) {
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

}  // namespace wpgdraw
