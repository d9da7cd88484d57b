// SPDX-License-Identifier: MIT
// The host of the filter module: information, loading and saving through
// the module's entries and the kernel, and what the file's own record walk
// adds to a description (the bitmaps, the colour map, why a file is refused).
#ifndef WPG_TOOL_WPG_HOST_H
#define WPG_TOOL_WPG_HOST_H

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "failure.h"
#include "image.h"
#include "record_walk.h"

namespace wpgtool {

class DescribedFile;

struct WpgFileInfo {
    int32_t width = 0;
    int32_t height = 0;
    int32_t depth = 0;
    uint64_t imageBytes = 0;
    std::string compression;
    int32_t xResolution = 0;
    int32_t yResolution = 0;
    bool loadable = false;           // a depth the filter decodes (1, 4, 8)
    int32_t colorCount = 0;          // entries of the colour map (queryWpg); 0: none
    std::vector<Rgb> colourMap;      // colorCount entries
    int32_t infoResult = 0;          // fltInfo's: ResultOk when the filter describes the file
    // Why the filter refuses the file, worked out once as it is examined,
    // from its record walk: when fltInfo refuses it, the reason
    // (wpgRefusalReason); when its bitmap cannot be decoded, the reason and
    // result a load fails with. A file the filter takes is walked only when
    // its records are asked for.
    std::string refusal;
    std::string loadRefusal;
    int32_t loadRefusalResult = 0;
    // The file described, held open while any copy of the description lives:
    // a load of the description reads this file, whatever the name stands
    // for by then.
    std::shared_ptr<const DescribedFile> file;

    // The described file's records, walked once, when first asked for, on
    // the file held open: its bitmaps, its colour map, and why the filter
    // refuses it.
    const RecordWalk& records() const;
};

// What was wrong with a bitmap's rows, for a caller that takes what they
// hold: the rows before the damage came in full, the others as index 0.
struct RowDamage {
    // Overrun: a row's codes decode to more bytes than it holds; BadCode: a
    // code the row cannot take, which `detail` names.
    enum class Kind { None, Truncated, Overrun, BadCode };
    Kind kind = Kind::None;
    uint32_t rowsDecoded = 0;        // delivered as decoded, from the top
    uint32_t height = 0;
    std::string detail;              // BadCode: "a row repeat inside the row"
};

// What is wrong with the rows, in the words every command uses: "truncated:
// the file ends after 22 of 48 rows", "damaged: row 23 of 48 decodes to more
// bytes than a row holds" (rows counted from 1, numbers as withThousands).
std::string damageReason(const RowDamage& damage);

// The failure of a load without salvage whose rows are damaged; `prefix`
// names the bitmap of a file of several ("bitmap 1 at offset 1,234: ").
class DamagedRows : public Failure {
public:
    DamagedRows(const std::string& display, const RowDamage& damage, int32_t result, const std::string& prefix = "")
        : Failure(display, prefix + damageReason(damage), result), damage_(damage) {}
    const RowDamage& damage() const { return damage_; }

private:
    RowDamage damage_;
};

// Fills the file's packed rows (the file's depth, top row first) as the save
// asks for them; throws to stop the save.
class PackedRowSource {
public:
    virtual ~PackedRowSource() = default;
    virtual void fill(uint8_t* packed, uint32_t rowIndex) = 0;
};

// Registers the module with the kernel; once, before any other call.
void startModule();

// Every function names the file by `display` in its failures (Failure).
//
// The file opened and fltInfo asked, whatever it finds (infoResult), and
// the file's records walked for the reasons when it refuses the file; throws
// only when the file cannot be opened.
WpgFileInfo examineWpg(const std::string& path, const std::string& display);
// Throws why the filter does not describe the examined file, if it does not.
void requireDescribed(const std::string& display, const WpgFileInfo& examined);
// A file the filter describes: what a load needs.
WpgFileInfo describeWpg(const std::string& path, const std::string& display);
// The same with the colour map, from the file's records; refused as a load
// would refuse it when its colour map is cut short: what `info` tells.
WpgFileInfo queryWpg(const std::string& path, const std::string& display);
// The same for a file examined by examineWpg already.
WpgFileInfo queryWpg(WpgFileInfo examined, const std::string& display);
// Throws why the filter cannot decode the described file's bitmap, if it
// cannot.
void requireLoadable(const std::string& display, const WpgFileInfo& described);
// With `damage`, a truncated file or one whose row codes overrun delivers
// every row (the undecoded ones as index 0) and says so in `damage`;
// without, it throws. The sink's image has the file's colour map. A file
// that changes while it is read fails with changedWhileRead's reason, and the
// sink never gets more rows than the description's height.
void loadWpg(const std::string& path, const std::string& display, IndexedRowSink& sink,
             RowDamage* damage = nullptr);
// The same for a file described by describeWpg (or queryWpg) already.
void loadWpg(const std::string& path, const std::string& display, const WpgFileInfo& described,
             IndexedRowSink& sink, RowDamage* damage = nullptr);
void saveWpg(const std::string& path, const std::string& display, const IndexedImage& image);
// `layout` gives the size, depth, palette and resolution; the rows stream
// from `rows`.
void saveWpg(const std::string& path, const std::string& display, const WpgImage& layout, PackedRowSource& rows);

// The failure of a file that was not the same from its description to the
// end of its load.
Failure changedWhileRead(const std::string& display);

}  // namespace wpgtool

#endif
