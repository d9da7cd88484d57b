// The colours of a WPG bitmap that carries no colour map.
#ifndef WPG_TOOL_DEFAULT_PALETTES_H
#define WPG_TOOL_DEFAULT_PALETTES_H

#include <vector>

#include "image.h"

namespace wpgtool {

// Black and white for 1 bit; for 4 and 8 bits the 16- and 256-colour tables
// that the common WPG readers show, so that a converted file looks the same
// as it does there.
std::vector<Rgb> defaultPalette(int depth);

}  // namespace wpgtool

#endif
