// SPDX-License-Identifier: MIT
// A drawing's SVG as text, for the drawing tests.
#ifndef WPG_TESTS_DRAWING_SVG_H
#define WPG_TESTS_DRAWING_SVG_H

#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "drawing.h"
#include "svg_writer.h"

namespace wpgtest {

inline std::string svgOf(const wpgdraw::Drawing& drawing) {
    std::FILE* out = std::tmpfile();
    EXPECT_TRUE(wpgdraw::writeSvg(drawing, out, [](const wpgdraw::ImageShape&) { return std::string("PNG"); }));
    std::string text(static_cast<size_t>(std::ftell(out)), '\0');
    std::rewind(out);
    EXPECT_EQ(std::fread(text.data(), 1, text.size(), out), text.size());
    std::fclose(out);
    return text;
}

// The SVG elements of the drawing's shapes, one a line.
inline std::string shapesOf(const wpgdraw::Drawing& drawing) {
    const std::string svg = svgOf(drawing);
    const size_t first = svg.find('\n', svg.find("<svg ")) + 1;
    return svg.substr(first, svg.rfind("</svg>") - first);
}

}  // namespace wpgtest

#endif
