// SPDX-License-Identifier: MIT
// PNG files of 8-bit palette indices or RGB whose deflate stream stores the rows
// as they are: the bitmaps that a drawing's SVG embeds. The WebAssembly build
// has no zlib, and an embedded bitmap is made where no await can wait for the
// platform's CompressionStream.
#ifndef WPG_WEB_STORED_PNG_H
#define WPG_WEB_STORED_PNG_H

#include <cstdint>
#include <string>
#include <vector>

#include "image.h"

namespace wpgweb {

// `indices`: columns * rows, each below palette.size() (1 to 256 entries).
std::string storedPng(uint32_t columns, uint32_t rows, const std::vector<uint8_t>& indices,
                      const std::vector<wpgtool::Rgb>& palette);
// `rgb`: columns * rows * 3, red, green and blue bytes.
std::string storedRgbPng(uint32_t columns, uint32_t rows, const std::vector<uint8_t>& rgb);

}  // namespace wpgweb

#endif
