// SPDX-License-Identifier: MIT
// Every bitmap a WPG file holds, version 1 or 2, each described and loaded
// on its own. Bitmaps are counted from 0 in file order, as the peer readers
// count file.wpg[N]. The first bitmap of a version 1 file is the module's,
// as loadWpg loads it; a later one goes through the module too, on a file
// made of the colour map in force where it stands and its bitmap record; a
// version 2 bitmap through the version 2 reader (wpg2/).
#ifndef WPG_HOST_FRAMES_H
#define WPG_HOST_FRAMES_H

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bitmaps.h"
#include "image.h"
#include "wpg_host.h"

namespace wpgtool {

class MadeFile;

// One bitmap as `info` lists it.
struct FrameInfo {
    size_t index = 0;
    uint64_t offset = 0;         // of its record (a version 2 file's Bitmap_Data)
    uint32_t width = 0;
    uint32_t height = 0;
    int depth = 0;               // bits a pixel: 1, 2, 4, 8, or RgbDepth
    int32_t colours = 0;         // entries of the colour map in force; 0: none
    Resolution resolution;       // not known where the file gives none
    std::string compression;     // "Run Length" or "Uncompressed"
    uint64_t imageBytes = 0;     // in memory, rows of whole 32-bit units, as fltInfo counts them
    bool loadable = false;
    std::string problem;         // why it cannot be loaded, when it cannot
    bool unsupported = false;    // not loadable for being of a kind the host does not read
};

// What keeps a version 2 file from holding a bitmap.
enum class NoBitmap {
    None,         // it holds one
    Drawing,      // it is framed whole, with no bitmap
    Cut,          // it ends inside a record, before any bitmap
    Refused,      // a header the reader does not read (encrypted)
    BadFraming,   // a header or records that cannot be framed
};

// A file opened for its bitmaps, and what later steps ask of it, learnt as
// it is examined: its version, whether it is a drawing, and of a file the
// filter refuses or of version 2, how many bitmaps it holds and, when none,
// why. The records of a version 1 file the filter takes are walked only when
// its bitmaps are counted, so that a file refused on its first bitmap's
// description or size is not walked.
struct WpgBitmaps {
    std::string path;
    std::string display;
    WpgFileInfo examined;        // examineWpg's: the file held open
    int version = 0;             // 1 or 2; 0 for a file that is neither
    // A version 1 or 2 file whose records are whole and hold vector records
    // but no bitmap, which the filter does not describe.
    bool drawing = false;
    size_t version2Count = 0;
    // Why a version 2 file holds no bitmap (version2Reason) and what kind of
    // fault that is.
    std::string version2Reason;
    NoBitmap version2Fault = NoBitmap::None;

    // Bitmaps in the file.
    size_t count() const { return version == 1 ? examined.records().bitmapCount : version2Count; }
};

// Why the file holds no bitmap the host can list, in the words of the
// refusals ("not a WPG file", "a WPG version 1 drawing without a bitmap ...");
// empty when it holds one.
std::string noBitmapReason(const WpgBitmaps& file);

// The file opened, described and, as far as the description needs it,
// walked; throws only when it cannot be opened.
WpgBitmaps examineBitmaps(const std::string& path, const std::string& display);

// The colours a version 2 bitmap's rows index: the palette in force, as far
// as the depth reaches, or the greys the readers of version 2 show when the
// file has none before it; none at 24 bits. `bitmap.palette` must be set.
std::vector<Rgb> version2Palette(const wpg2::BitmapInfo& bitmap);

// Bitmap `index`, described and ready to load.
struct Frame {
    FrameInfo info;
    // Version 1: what the module describes and loads, of the file itself
    // (bitmap 0) or of the file made for the bitmap.
    WpgFileInfo module;
    std::shared_ptr<const MadeFile> made;
    // Version 2: the bitmap's record and rows, and the image the rows make
    // (its palette in force, or the default).
    wpg2::BitmapInfo bitmap;
    WpgImage image;
};

// Throws why bitmap `index` cannot be loaded: the file's own refusal (as
// describeWpg and requireLoadable give it for bitmap 0 of a version 1
// file), a number past the last bitmap, or what is wrong with the bitmap,
// named by framePrefix.
Frame describeFrame(const WpgBitmaps& file, size_t index);

// Every bitmap, in file order, as one walk meets it, with what describes it
// for loading (describeFrame's, without a walk of its own): call it during
// the visit, or not at all.
using FrameVisitor = std::function<void(const FrameInfo& info, const std::function<Frame()>& describe)>;
void forEachFrame(const WpgBitmaps& file, const FrameVisitor& visit);

// How a message names the bitmap in a file of several: "bitmap 1 at offset
// 1,234: "; nothing for the one bitmap of a file.
std::string framePrefix(const WpgBitmaps& file, const FrameInfo& frame);
std::string framePrefix(const WpgBitmaps& file, const Frame& frame);

// Every bitmap, in file order, walked `passes` times over (a conversion of
// each checks them all before it writes any); `pass` counts from 0. A file
// without a bitmap throws its refusal, as describeFrame words it, and is
// not walked.
using FramePassVisitor =
    std::function<void(int pass, const FrameInfo& info, const std::function<Frame()>& describe)>;
void forEachFrameInPasses(const WpgBitmaps& file, int passes, const FramePassVisitor& visit);

// What a load found past its rows, worded as the load learns it: the damage
// a salvage took the rows past, how messages name the bitmap (framePrefix),
// the damage's reason (damageReason) and the rows kept ("22 of 48"). The
// words are empty when the rows were whole.
struct FrameLoad {
    RowDamage damage;
    std::string bitmap;
    std::string reason;
    std::string rowsKept;
    bool damaged() const { return damage.kind != RowDamage::Kind::None; }
};

// loadWpg's contract for any bitmap: with `damage`, damaged rows are taken
// as far as they go and the rest given as index 0; without, they throw, and
// so does a file that changed while it was read. Failures are named by the
// frame's prefix.
FrameLoad loadFrame(const WpgBitmaps& file, const Frame& frame, IndexedRowSink& sink, RowDamage* damage = nullptr);

}  // namespace wpgtool

#endif
