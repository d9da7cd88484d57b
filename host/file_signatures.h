// SPDX-License-Identifier: MIT
// What a file is from its first bytes: the formats the tool reads, and those
// it is most often handed instead. One table serves the input detection of
// the tool and the reasons a file is refused.
#ifndef WPG_HOST_FILE_SIGNATURES_H
#define WPG_HOST_FILE_SIGNATURES_H

#include <cstddef>
#include <cstdint>
#include <string>

namespace wpgtool {

enum class ContentKind { Unknown, Empty, Wpg, Png, Pnm, Jpeg, Gif, Bmp, Tiff, Pdf, PostScript, Zip };

ContentKind contentKindOf(const uint8_t* bytes, size_t count);

// "a PNG image", "an empty file", ...; empty for Unknown.
std::string contentName(ContentKind kind);

// The kind of file that a name's extension ("jpg", any case) says, among the
// kinds the tool neither reads nor writes; Unknown for any other extension.
ContentKind foreignKindOfExtension(const std::string& extension);

}  // namespace wpgtool

#endif
