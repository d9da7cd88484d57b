// SPDX-License-Identifier: MIT
#include "file_signatures.h"

#include <algorithm>
#include <cctype>
#include <cstring>

#include "wpg_format.h"

namespace wpgtool {
namespace {

// The length is given and not measured, because the TIFF signatures hold zero bytes that would end
// a C string early. The untyped pointer takes both the identifier's array and string literals.
struct Signature {
    ContentKind kind;
    const void* magic;
    size_t length;
};

// No two signatures begin alike, so their order does not matter.
const Signature Signatures[] = {
    {ContentKind::Wpg, wpg::FileIdentifier, sizeof wpg::FileIdentifier},
    {ContentKind::Png, "\x89PNG\r\n\x1a\n", 8},
    {ContentKind::Pnm, "P1", 2},
    {ContentKind::Pnm, "P2", 2},
    {ContentKind::Pnm, "P3", 2},
    {ContentKind::Pnm, "P4", 2},
    {ContentKind::Pnm, "P5", 2},
    {ContentKind::Pnm, "P6", 2},
    {ContentKind::Jpeg, "\xFF\xD8\xFF", 3},
    {ContentKind::Gif, "GIF8", 4},
    {ContentKind::Bmp, "BM", 2},
    {ContentKind::Tiff, "II*\0", 4},
    {ContentKind::Tiff, "MM\0*", 4},
    {ContentKind::Pdf, "%PDF", 4},
    {ContentKind::PostScript, "%!PS", 4},
    {ContentKind::Zip, "PK\3\4", 4},
};

struct Extension {
    ContentKind kind;
    const char* name;
};

// Names are in lower case and without the dot, as the lookup compares them whole: "JPG" is found,
// ".jpg" is not.
const Extension ForeignExtensions[] = {
    {ContentKind::Jpeg, "jpg"}, {ContentKind::Jpeg, "jpeg"}, {ContentKind::Jpeg, "jpe"},
    {ContentKind::Gif, "gif"},  {ContentKind::Bmp, "bmp"},   {ContentKind::Tiff, "tif"},
    {ContentKind::Tiff, "tiff"}, {ContentKind::Pdf, "pdf"},  {ContentKind::PostScript, "ps"},
    {ContentKind::PostScript, "eps"}, {ContentKind::Zip, "zip"},
};

}  // namespace

ContentKind foreignKindOfExtension(const std::string& extension) {
    std::string lower = extension;
    // The parameter is an unsigned char because std::tolower is undefined for the negative values
    // a plain char may have.
    std::transform(lower.begin(), lower.end(), lower.begin(), [](unsigned char c) { return std::tolower(c); });
    for (const Extension& known : ForeignExtensions) {
        if (lower == known.name) return known.kind;
    }
    return ContentKind::Unknown;
}

// An empty file is told before `bytes` is touched, so the pointer does not matter when the count
// is 0.
ContentKind contentKindOf(const uint8_t* bytes, size_t count) {
    if (count == 0) return ContentKind::Empty;
    for (const Signature& signature : Signatures) {
        // The length test comes first and keeps memcmp inside the bytes given: a file of the one
        // byte "P" is Unknown, while "BM" alone is enough for a BMP.
        if (count >= signature.length && std::memcmp(bytes, signature.magic, signature.length) == 0) {
            return signature.kind;
        }
    }
    return ContentKind::Unknown;
}

// The names carry their article so that they can stand inside a sentence. A new kind needs a case
// here, or it falls to the empty name that Unknown has.
std::string contentName(ContentKind kind) {
    switch (kind) {
    case ContentKind::Unknown: return "";
    case ContentKind::Empty: return "an empty file";
    // Of a WordPerfect product: WPG of another version, a document, ...
    case ContentKind::Wpg: return "a WordPerfect file";
    case ContentKind::Png: return "a PNG image";
    case ContentKind::Pnm: return "a PNM image";
    case ContentKind::Jpeg: return "a JPEG image";
    case ContentKind::Gif: return "a GIF image";
    case ContentKind::Bmp: return "a BMP image";
    case ContentKind::Tiff: return "a TIFF image";
    case ContentKind::Pdf: return "a PDF document";
    case ContentKind::PostScript: return "a PostScript document";
    case ContentKind::Zip: return "a ZIP archive";
    }
    return "";
}

}  // namespace wpgtool
