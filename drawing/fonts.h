// SPDX-License-Identifier: MIT
// The faces a drawing's fonts are shown in: the file's own name first, then
// the common faces of its generic family, then the generic family itself.
#ifndef WPG_DRAWING_FONTS_H
#define WPG_DRAWING_FONTS_H

#include <string>

#include "drawing.h"

namespace wpgdraw {

// "serif", "sans-serif", "monospace": the CSS and fontconfig names.
const char* genericFamilyName(FontFamily family);

// The families to try in order, as a CSS font-family list ("Times, 'Times
// New Roman', 'Liberation Serif', serif").
std::string fontFamilyList(const TextShape& text);

}  // namespace wpgdraw

#endif
