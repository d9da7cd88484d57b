// SPDX-License-Identifier: MIT
#include "fonts.h"

namespace wpgdraw {
namespace {

// Faces found on most systems for each generic family, metric-compatible
// ones first.
const char* commonFaces(FontFamily family) {
    switch (family) {
    case FontFamily::Serif: return "'Times New Roman', 'Liberation Serif'";
    case FontFamily::Monospace: return "'Courier New', 'Liberation Mono'";
    case FontFamily::Sans: break;
    }
    return "Arial, 'Liberation Sans'";
}

// A name as a CSS string, or nothing when it holds what a string cannot.
std::string quoted(const std::string& name) {
    for (char c : name) {
        if (c == '\'' || c == '\\' || static_cast<unsigned char>(c) < 0x20) return "";
    }
    return "'" + name + "', ";
}

}  // namespace

const char* genericFamilyName(FontFamily family) {
    switch (family) {
    case FontFamily::Serif: return "serif";
    case FontFamily::Monospace: return "monospace";
    case FontFamily::Sans: break;
    }
    return "sans-serif";
}

std::string fontFamilyList(const TextShape& text) {
    std::string list = text.fontName.empty() ? "" : quoted(text.fontName);
    return list + commonFaces(text.family) + ", " + genericFamilyName(text.family);
}

}  // namespace wpgdraw
