// SPDX-License-Identifier: MIT
// The tool over an archive: what each file is, check, salvage, names that
// are not UTF-8, resumed batches, the command-line habits and thumbnails.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <nlohmann/json.hpp>

#include "failure.h"
#include "pnm_io.h"
#include "record_walk.h"
#include "test_files.h"
#include "text.h"
#include "thumbnail_command.h"
#include "wpg2_files.h"
#include "wpg_host.h"
#include "tool_support.h"

using testfiles::Bytes;
using testfiles::hex;
using testfiles::LengthForm;
using testfiles::WpgBuilder;
using tooltest::runTool;
using tooltest::ScratchDir;
using tooltest::ToolRun;

namespace {

// One packed row of a 4-pixel, 8-bit image: the code 04 announces four literal bytes, the indices
// 0, 1, 0, 1. The salvage tests look for those four values as the row that was kept.
const char* const Literal4 = "04 00 01 00 01";

// 69 bytes: header 0-15, start 16-23, colour map 24-35 (two entries from 30),
// bitmap 36-66 (length 37-41, header 42-51, three rows of five code bytes
// from 52), end 67-68.
Bytes soundFile() {
    // The cut lengths and reported offsets used throughout these tests are counted against this
    // layout, so a change of size, palette or length form here moves them all. The bitmap takes
    // the builder's default long length form, which is why five bytes (37-41) lie between its type
    // byte and its header.
    WpgBuilder builder;
    const Bytes row = hex(Literal4);
    builder.start(4, 3).colorMap(0, {{10, 20, 30}, {200, 100, 50}})
        .bitmap(4, 3, 8, testfiles::concat({row, row, row})).end();
    return builder.bytes();
}

// Works on its own copy, so one sound file can be cut many ways. The length has to be below the
// file's size: resize would otherwise pad the file with zeros instead of cutting it.
Bytes cut(Bytes bytes, size_t length) {
    bytes.resize(length);
    return bytes;
}

// The literal of row `damaged` (of 3, from 0) runs two bytes past its end.
Bytes overrunFile(size_t damaged = 1) {
    // The code 06 brings six literal bytes to a row that holds four. The other two rows stay
    // sound, so the fault has one known place. The parameter counts from 0 and the tool's messages
    // from 1: the default 1 is reported as "row 2 of 3".
    Bytes rows[3] = {hex(Literal4), hex(Literal4), hex(Literal4)};
    rows[damaged] = hex("06 01 01 01 01 01 01");
    WpgBuilder builder;
    builder.start(4, 3).colorMap(0, {{10, 20, 30}, {200, 100, 50}})
        .bitmap(4, 3, 8, testfiles::concat({rows[0], rows[1], rows[2]})).end();
    return builder.bytes();
}

Bytes drawingFile() {
    // Five records with the end record, the number check reports. Each 0x08 record starts with its
    // point count, 2, followed by two points of two words: 2 + 2 x 4 = 10 bytes. The end record is
    // the last two bytes, a type and a zero length, so dropping two bytes leaves a file that stops
    // cleanly between records.
    WpgBuilder builder;
    builder.start(100, 100).record(0x01, hex("01 02")).record(0x08, hex("02 00 00 00 00 00 10 00 10 00"))
        .record(0x08, hex("02 00 00 00 00 00 20 00 20 00")).end();
    return builder.bytes();
}

Bytes version2File() {
    // The eight bytes after the header are a version 1 start record, but under a version 2 header
    // they are framed as class, type, extension and length. That makes two empty records, 0F 06 01
    // 00 and 04 00 03 00, hence the "2 records, no end record" expected of this file.
    WpgBuilder builder;
    builder.header(2).raw(hex("0F 06 01 00 04 00 03 00"));
    return builder.bytes();
}

// Takes the rows of a load and drops them. The mutation test asks just whether the filter accepts
// a file, so decoding has to run but its pixels have no use.
class RowsIgnored : public wpgtool::IndexedRowSink {
public:
    void begin(const wpgtool::WpgImage&) override {}
    void packedRow(const uint8_t*, uint32_t) override {}
    void finish() override {}
};

// The PNG signature and the start of its IHDR chunk. At 16 bytes it is as long as a WPG file
// header, so a refusal has to come from the content and not from the length.
const Bytes PngSignature = hex("89 50 4E 47 0D 0A 1A 0A 00 00 00 0D 49 48 44 52");

}  // namespace

// Convert and info have to refuse a file in the same words: both on standard error after the file
// name, and info also in the "error" field of its JSON.
TEST(ToolRefusals, EachCommandSaysWhatTheFileIs) {
    struct Case {
        const char* name;
        Bytes bytes;
        const char* reason;
    };
    const Bytes sound = soundFile();
    // The cut lengths follow the layout of soundFile. 16 ends cleanly after the header, 17 leaves
    // a type without its length, 20 and 28 stop inside record data, 39 inside the long length
    // form, 47 inside the bitmap header. 52 has the whole bitmap header but no row, and 60 has row
    // 1 (52-56) and part of row 2 (57-61). In bigmap.wpg the map declares 4 bytes but counts 255
    // entries: from offset 30 they would need 765 bytes, up to 795, and the file ends at 46.
    const Case cases[] = {
        {"v2.wpg", version2File(), "a WPG version 2 file without a bitmap (2 records, no end record)"},
        {"png.wpg", PngSignature, "not a WPG file: a PNG image"},
        {"empty.wpg", {}, "not a WPG file: the file is empty"},
        {"c10.wpg", cut(sound, 10), "not a WPG file: 10 bytes, shorter than the 16-byte file header"},
        {"c16.wpg", cut(sound, 16), "a WPG version 1 file without a bitmap (0 vector records, no end record)"},
        {"c17.wpg", cut(sound, 17),
         "a WPG version 1 file that ends at offset 17, inside the length of the record at offset 16, before its bitmap"},
        {"c20.wpg", cut(sound, 20),
         "a WPG version 1 file that ends at offset 20, inside the start record at offset 16, before its bitmap"},
        {"c28.wpg", cut(sound, 28),
         "a WPG version 1 file that ends at offset 28, inside the colour map at offset 24, before its bitmap"},
        {"c33.wpg", cut(sound, 33),
         "a WPG version 1 file that ends at offset 33, inside the colour map at offset 24, before its bitmap"},
        {"c39.wpg", cut(sound, 39),
         "a WPG version 1 file that ends at offset 39, inside the length of the record at offset 36, before its bitmap"},
        {"c47.wpg", cut(sound, 47),
         "a WPG version 1 file that ends at offset 47, inside the header of the bitmap at offset 36"},
        {"bigmap.wpg", WpgBuilder().start(4, 3).recordDeclaring(0x0E, 4, hex("00 00 FF 00")).bitmap(4, 3, 8, {}).bytes(),
         "a WPG version 1 file that ends at offset 46, inside the colour map at offset 24, before its bitmap"},
        {"c52.wpg", cut(sound, 52), "truncated: the file ends before the first of 3 rows"},
        {"c60.wpg", cut(sound, 60), "truncated: the file ends after 1 of 3 rows (convert --salvage keeps the first row)"},
    };
    // Each case gets a directory of its own, so an out.png from one case could not influence the
    // next.
    for (const Case& c : cases) {
        ScratchDir dir;
        tooltest::writeBytes(dir.file(c.name), c.bytes);
        // The name is given relative to the directory the tool runs in, so the message can be
        // compared whole, without a temporary path in it.
        const std::string expected = std::string(c.name) + ": " + c.reason + "\n";
        const ToolRun convert = runTool(dir.path(), std::string("convert ") + c.name + " out.png");
        EXPECT_EQ(convert.status, 1) << c.name;
        EXPECT_EQ(convert.err, expected);
        if (std::string(c.reason).rfind("truncated", 0) == 0) continue;  // info reads no rows
        const ToolRun info = runTool(dir.path(), std::string("info --json ") + c.name);
        EXPECT_EQ(info.status, 1) << c.name;
        EXPECT_EQ(info.err, expected);
        // The JSON carries the same sentence without the line break, and is still a valid array
        // with one object when the command fails.
        EXPECT_EQ(nlohmann::json::parse(info.out).at(0).at("error"), std::string(c.name) + ": " + c.reason)
            << info.out;
    }
}

// The library call gives the reason without a file name in front. Its words for version 2 differ
// from the command's, and for a file that does not exist it falls back to the general "not a WPG
// version 1 file".
TEST(ToolRefusals, TheReasonIsTheCoreLibrarysToo) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("v2.wpg"), version2File());
    EXPECT_EQ(wpgtool::wpgRefusalReason(dir.file("v2.wpg")), "a WPG version 2 file: the filter reads version 1");
    EXPECT_EQ(wpgtool::wpgRefusalReason(dir.file("missing.wpg")), "not a WPG version 1 file");
}

TEST(ToolRecords, ListsEveryRecordInEachLengthForm) {
    ScratchDir dir;
    // The offsets follow from the sizes of the length forms: after the type byte a short length
    // takes 1 byte, a word length 3 and a long one 5. The three equal rectangles thus take 5, 7
    // and 9 bytes and start at 24, 29 and 36, which puts the colour map at 45. The bitmap at 57
    // takes 1 + 3 + 22 bytes, so the next record is at 83. The end record closes at 87 and the two
    // raw bytes make 89.
    WpgBuilder builder;
    builder.start(4, 1)
        .record(0x07, hex("01 02 03"), LengthForm::Short)
        .record(0x07, hex("01 02 03"), LengthForm::Word)
        .record(0x07, hex("01 02 03"), LengthForm::Long)
        .colorMap(0, {{0, 0, 0}, {255, 255, 255}})
        .bitmap(4, 1, 1, hex("01 50"), 300, 150, true, LengthForm::Word)
        .record(0x42, {})
        .end()
        .raw(hex("00 00"));
    tooltest::writeBytes(dir.file("a.wpg"), builder.bytes());
    const ToolRun run = runTool(dir.path(), "info --records a.wpg");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "a.wpg: WPG 1.0, 89 bytes\n"
              "  offset 16: 0x0F start, short length 6\n"
              "  offset 24: 0x07 rectangle, short length 3\n"
              "  offset 29: 0x07 rectangle, word length 3\n"
              "  offset 36: 0x07 rectangle, long length 3\n"
              "  offset 45: 0x0E colour map, short length 10: first 0, count 2\n"
              "  offset 57: 0x14 bitmap (type 2), word length 22: 4 x 1 pixels, 1 bit, 300 x 150 dpi\n"
              "  offset 83: 0x42 unknown, short length 0\n"
              "  offset 85: 0x10 end, short length 0\n"
              "  8 records, ending with the end record; 2 bytes after it\n");

    // A file cut inside a record stops the listing there, with exit status 1.
    tooltest::writeBytes(dir.file("cut.wpg"), cut(soundFile(), 28));
    // The map at 24 is still listed with its declared length, but without its first index and
    // count, as just two of its ten data bytes (26 and 27) are in the file. The count of 2
    // includes this unfinished record.
    const ToolRun stopped = runTool(dir.path(), "info --records cut.wpg");
    EXPECT_EQ(stopped.status, 1);
    EXPECT_NE(stopped.out.find("  offset 24: 0x0E colour map, short length 10\n"
                               "  stopped after 2 records: the file ends at offset 28, inside the colour map at offset 24\n"),
              std::string::npos) << stopped.out;

    // Read from standard input, the file is called "-" in the listing. The result is an array even
    // for one input, hence at(0).
    const ToolRun json = runTool(dir.path(), "info --records --json - <a.wpg");
    EXPECT_EQ(json.status, 0) << json.err;
    const nlohmann::json listing = nlohmann::json::parse(json.out).at(0);
    EXPECT_EQ(listing.at("file"), "-");
    EXPECT_EQ(listing.at("version"), "1.0");
    const nlohmann::json& records = listing.at("records");
    // The record is found by its offset rather than by its place in the list. The type is a plain
    // number in JSON: 20 is the 0x14 of the text listing.
    const auto bitmap = std::find_if(records.begin(), records.end(),
                                     [](const nlohmann::json& record) { return record.at("offset") == 57; });
    ASSERT_NE(bitmap, records.end()) << json.out;
    EXPECT_EQ(*bitmap, nlohmann::json::parse(R"j({"offset": 57, "type": 20,
        "name": "bitmap (type 2)", "lengthForm": "word", "length": 22, "width": 4, "height": 1, "depth": 1})j"))
        << json.out;
}

// The tool's walk and the filter's scan frame records alike: whenever the
// filter refuses to load a file the walk knows why, and it finds nothing
// wrong with a file the filter loads (damaged rows are the loader's to find).
// The walk over the bytes in memory (the WebAssembly build's) finds the same.
TEST(ToolRecords, TheWalkAndTheFilterAgreeOnMutatedFiles) {
    // The three built files are there in any case; corpus files join them when they exist. A
    // different set of seeds changes which file each random number picks, so a failing round
    // repeats only with the same corpus.
    std::vector<Bytes> seeds = {soundFile(), overrunFile(), drawingFile()};
    const std::string corpus = WPG_CORPUS_DIR;
    for (const char* name : {"gm_input1_8_1", "im7w_rose_16", "neg_exiftool_WPG_vector"}) {
        if (tooltest::exists(corpus + "/" + name + ".wpg")) seeds.push_back(testfiles::readFile(corpus + "/" + name + ".wpg"));
    }
    // The loads below run the filter inside this process and not in a spawned tool, so the module
    // is started here, once, before the first of them.
    wpgtool::startModule();
    ScratchDir dir;
    const std::string path = dir.file("m.wpg");
    // A fixed seed: the standard defines the output of mt19937, so each run makes the same
    // mutations. On a failure the bytes are printed in hex, enough to rebuild the file.
    std::mt19937 random(11);
    for (int i = 0; i < 600; ++i) {
        Bytes bytes = seeds[random() % seeds.size()];
        // Mutations land in the framing: the first 64 bytes hold the headers and lengths.
        for (int k = 1 + random() % 4; k > 0; --k) bytes[16 + random() % std::min<size_t>(bytes.size() - 16, 64)] = random();
        // About one file in four is also cut, to a length from 16 up to one byte less than it had.
        // Like the mutations, which start at offset 16, this leaves the file header whole, so each
        // disagreement concerns the records and not the recognition of the file.
        if (random() % 4 == 0) bytes.resize(16 + random() % (bytes.size() - 16));
        tooltest::writeBytes(path, bytes);
        const wpgtool::RecordWalk walk = wpgtool::walkRecordsOf(path, path);
        const std::string walked = wpgtool::refusalReason(walk);
        // The second walk sees the same bytes without a file behind them. The reason, both counts
        // and the whole colour table have to match, so the table has to agree also in entries that
        // the file does not set.
        const wpgtool::RecordWalk inMemory = wpgtool::walkRecords(bytes.data(), bytes.size());
        EXPECT_EQ(wpgtool::refusalReason(inMemory), walked) << testfiles::toHex(bytes);
        EXPECT_EQ(inMemory.recordCount, walk.recordCount) << testfiles::toHex(bytes);
        EXPECT_EQ(inMemory.bitmapCount, walk.bitmapCount) << testfiles::toHex(bytes);
        EXPECT_EQ(inMemory.colorCount, walk.colorCount) << testfiles::toHex(bytes);
        EXPECT_EQ(std::memcmp(inMemory.colorTable, walk.colorTable, sizeof walk.colorTable), 0);
        // Either branch checks the walk. A load that succeeds requires an empty reason from the
        // walk; a load that throws requires the same reason word for word.
        try {
            RowsIgnored sink;
            // Row faults are to be reported here and not thrown: the walk does not judge rows, so
            // a Failure about a damaged row would not equal its reason.
            wpgtool::RowDamage damage;
            wpgtool::loadWpg(path, path, sink, &damage);
            EXPECT_EQ(walked, "") << testfiles::toHex(bytes);
        } catch (const wpgtool::Failure& failure) {
            // The general sentence is what a missing file gets. For a file that is there, the
            // refusal has to name the actual fault.
            EXPECT_NE(failure.reason(), "not a WPG version 1 file") << testfiles::toHex(bytes);
            EXPECT_EQ(failure.reason(), walked);
        }
    }
}

TEST(ToolRecords, AFileOfTwoBitmapsIsListedWholeAndConvertSaysSo) {
    ScratchDir dir;
    WpgBuilder builder;
    // The two bitmaps differ in width, 4 and 2, so the width of the PNG tells which one was
    // converted.
    builder.bitmap(4, 1, 1, hex("01 50")).bitmap(2, 1, 8, hex("02 01 01")).end();
    tooltest::writeBytes(dir.file("two.wpg"), builder.bytes());
    const ToolRun records = runTool(dir.path(), "info --records two.wpg");
    EXPECT_NE(records.out.find("  2 bitmaps; convert takes the first, --frame N bitmap N\n"), std::string::npos)
        << records.out;
    const ToolRun convert = runTool(dir.path(), "convert two.wpg two.png");
    // The note on standard error is no failure: the exit status stays 0, since the first bitmap
    // was converted.
    EXPECT_EQ(convert.status, 0) << convert.err;
    EXPECT_EQ(convert.err, "two.wpg: holds 2 bitmaps; only the first is converted (--frame N converts bitmap N, "
                           "--frame all each of them)\n");
    EXPECT_EQ(tooltest::readPngFile(dir.file("two.png")).width, 4u);
}

TEST(ToolCheck, FindsEveryDamagedFileAndPassesTheSoundOnes) {
    ScratchDir dir;
    ::mkdir(dir.file("archive").c_str(), 0777);
    ::mkdir(dir.file("archive/disk2").c_str(), 0777);
    tooltest::writeBytes(dir.file("archive/a.wpg"), soundFile());
    tooltest::writeBytes(dir.file("archive/b.WPG"), cut(soundFile(), 60));
    tooltest::writeBytes(dir.file("archive/disk2/c.wpg"), overrunFile());
    tooltest::writeBytes(dir.file("archive/disk2/d.wpg"), drawingFile());
    tooltest::writeBytes(dir.file("archive/disk2/e.wpg"), PngSignature);
    tooltest::writeBytes(dir.file("archive/notes.txt"), {'x'});

    // Six files are counted: five below archive and the one that is missing. The upper-case .WPG
    // is found, notes.txt is passed over without a word. The output keeps the order of the names
    // although three jobs share the work.
    const ToolRun run = runTool(dir.path(), "check -r -j 3 --no-progress archive missing.wpg");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "archive/a.wpg: ok, 4 x 3 pixels, 8 bits\n"
              "archive/b.WPG: truncated: the file ends after 1 of 3 rows (convert --salvage keeps the first row)\n"
              "archive/disk2/c.wpg: damaged: row 2 of 3 decodes to more bytes than a row holds "
              "(convert --salvage keeps the first row)\n"
              "archive/disk2/d.wpg: drawing, WPG 1, 5 records read whole\n"
              "archive/disk2/e.wpg: bad: not a WPG file: a PNG image\n"
              "missing.wpg: unreadable: cannot open: No such file or directory\n");
    EXPECT_EQ(run.err, "6 files checked: 1 ok, 1 truncated, 1 damaged, 1 drawing, 1 bad, 1 unreadable\n");

    // The JSON differs from the text output in three ways: the status of a damaged file is
    // "overrun", the reason leaves out the hint about --salvage, and the whole rows are given as a
    // number in rowsDecoded.
    const ToolRun json = runTool(dir.path(), "check --json archive/disk2/c.wpg - <archive/b.WPG");
    EXPECT_EQ(json.status, 1);
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"([
        {"file": "archive/disk2/c.wpg", "status": "overrun", "width": 4, "height": 3, "depth": 8,
         "rowsDecoded": 1, "reason": "damaged: row 2 of 3 decodes to more bytes than a row holds"},
        {"file": "-", "status": "truncated", "width": 4, "height": 3, "depth": 8, "rowsDecoded": 1,
         "reason": "truncated: the file ends after 1 of 3 rows"}])")) << json.out;

    // Sound files, drawings and files the filter does not read pass; -q says nothing then.
    const ToolRun quiet = runTool(dir.path(), "check -q archive/a.wpg archive/disk2/d.wpg");
    EXPECT_EQ(quiet.status, 0) << quiet.err;
    EXPECT_EQ(quiet.out + quiet.err, "");

    // A directory named without -r is said to need it, and counted apart from the files.
    const ToolRun folder = runTool(dir.path(), "check archive archive/a.wpg");
    // The directory alone makes the status 1, although the one file checked is sound. A script
    // that looks at the status thus learns that something was left out.
    EXPECT_EQ(folder.status, 1);
    EXPECT_EQ(folder.out, "archive/a.wpg: ok, 4 x 3 pixels, 8 bits\n");
    EXPECT_EQ(folder.err, "archive: a directory: not checked (use -r to check the .wpg files in it)\n"
                          "1 file checked: 1 ok; 1 directory not checked (use -r)\n");
    const ToolRun folderJson = runTool(dir.path(), "check --json archive");
    EXPECT_EQ(folderJson.status, 1);
    // The document stays valid and empty: the directory is no file, so it has no entry, and just
    // the status shows that nothing was checked.
    EXPECT_EQ(nlohmann::json::parse(folderJson.out), nlohmann::json::array());
}

// A folder the walk cannot read, or may list but not enter, fails its files
// as unreadable with the system's reason: they are neither passed over in
// silence (an exit status of 0 for files never checked) nor told to need -r.
// Root reads every folder, so root runs the check as nobody.
TEST(ToolCheck, AFolderTheWalkCannotReadFailsAsUnreadable) {
    ScratchDir dir;
    // The check may run under another user ID, which has to pass through this directory to reach
    // the tree.
    ASSERT_EQ(::chmod(dir.path().c_str(), 0755), 0);
    for (const char* folder : {"tree", "tree/closed", "tree/listed"}) ASSERT_EQ(::mkdir(dir.file(folder).c_str(), 0755), 0);
    tooltest::writeBytes(dir.file("tree/a.wpg"), soundFile());
    tooltest::writeBytes(dir.file("tree/closed/b.wpg"), soundFile());
    tooltest::writeBytes(dir.file("tree/listed/c.wpg"), soundFile());
    tooltest::writeBytes(dir.file("tree/listed/notes.txt"), {'x'});
    // Without any permission the folder cannot be listed, so it is reported itself and b.wpg is
    // not named.
    ASSERT_EQ(::chmod(dir.file("tree/closed").c_str(), 0), 0);
    // With read but no search permission the names can be listed but the files not opened. So
    // c.wpg is reported by name, while notes.txt is left out as in any other folder.
    ASSERT_EQ(::chmod(dir.file("tree/listed").c_str(), 0444), 0);
    // Status 77 marks that the other user cannot execute the tool. The check's own status is kept
    // in s because the chmod after it would replace it. That chmod is needed so that the folders
    // can be emptied again when the test ends.
    const ToolRun run = tooltest::runScriptIn(dir.path(),
        "as=; if [ \"$(id -u)\" = 0 ]; then as='setpriv --reuid=65534 --regid=65534 --clear-groups'; fi; "
        "$as test -x \"$WPG\" || exit 77; $as \"$WPG\" check -r --no-progress tree; s=$?; "
        "chmod 755 tree/closed tree/listed; exit $s");
    if (run.status == 77) GTEST_SKIP() << "the tool cannot be run as nobody from where it was built";
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out,
              "tree/a.wpg: ok, 4 x 3 pixels, 8 bits\n"
              "tree/closed: unreadable: cannot open the directory: Permission denied\n"
              "tree/listed/c.wpg: unreadable: cannot open: Permission denied\n");
    // The closed folder counts as one unreadable file: a.wpg, tree/closed and c.wpg make three.
    EXPECT_EQ(run.err, "3 files checked: 1 ok, 2 unreadable\n");
}

TEST(ToolCheck, ADrawingIsADrawingWhenItsRecordsReadWhole) {
    ScratchDir dir;
    wpgtest::Wpg2File version2(0);
    // Three records: start, the one drawing record and end. Check gives the version and the record
    // count of a drawing in place of a size in pixels.
    version2.start(0).record(0x15, hex("00 80 02 00 00 00 00 00 10 00 10 00")).end();
    tooltest::writeBytes(dir.file("two.wpg"), version2.bytes());
    tooltest::writeBytes(dir.file("one.wpg"), drawingFile());
    // A polygon of 9 points in a record of 2.
    WpgBuilder cut;
    // The record begins at 24, right after the 8-byte start record. Its count says 9 points, which
    // need 2 + 9 x 4 = 38 bytes, and it holds 6. The local name hides the function cut within this
    // test.
    cut.start(100, 100).record(0x08, hex("09 00 00 00 00 00")).end();
    tooltest::writeBytes(dir.file("cut.wpg"), cut.bytes());

    const ToolRun run = runTool(dir.path(), "check --no-progress one.wpg two.wpg cut.wpg");
    // An unsupported file does not fail the check: the status is 0 although cut.wpg is reported.
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out,
              "one.wpg: drawing, WPG 1, 5 records read whole\n"
              "two.wpg: drawing, WPG 2, 3 records read whole\n"
              "cut.wpg: unsupported: the polygon record at offset 24 holds 6 bytes, too few for its 9 points\n");
    EXPECT_EQ(run.err, "3 files checked: 1 unsupported, 2 drawing\n");
    const ToolRun json = runTool(dir.path(), "check --json two.wpg");
    EXPECT_EQ(nlohmann::json::parse(json.out), nlohmann::json::parse(R"([
        {"file": "two.wpg", "status": "drawing", "version": 2, "records": 3}])")) << json.out;
}

// A drawing that ends between two records, without its end record, reads
// whole: convert draws it, so check passes it as a drawing too.
TEST(ToolCheck, ADrawingWithoutItsEndRecordIsADrawing) {
    ScratchDir dir;
    Bytes one = drawingFile();
    // Takes off the end record, a type and a zero length. Four of the drawing's five records
    // remain, and the file stops exactly where another record could begin.
    one.resize(one.size() - 2);
    wpgtest::Wpg2File two(0);
    // The version 2 file gets the same ending by not calling end(), which leaves two records.
    two.start(0).record(0x15, hex("00 80 02 00 00 00 00 00 10 00 10 00"));
    tooltest::writeBytes(dir.file("one.wpg"), one);
    tooltest::writeBytes(dir.file("two.wpg"), two.bytes());

    const ToolRun check = runTool(dir.path(), "check --no-progress one.wpg two.wpg");
    EXPECT_EQ(check.status, 0) << check.out;
    EXPECT_EQ(check.out,
              "one.wpg: drawing, WPG 1, 4 records read whole\n"
              "two.wpg: drawing, WPG 2, 2 records read whole\n");
    for (const char* name : {"one", "two"}) {
        const ToolRun convert = runTool(dir.path(), std::string("convert ") + name + ".wpg " + name + ".png");
        EXPECT_EQ(convert.status, 0) << name << ": " << convert.err;
    }
}

TEST(ToolCheck, TheCorpusBitmapsPassAndTheFuzzedOnesAreFound) {
    const std::string corpus = WPG_CORPUS_DIR;
    if (!tooltest::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    ScratchDir dir;
    const ToolRun run = runTool(dir.path(), "check --json -r '" + corpus + "'");
    const nlohmann::json files = nlohmann::json::parse(run.out);
    for (const nlohmann::json& file : files) {
        const std::string name = file.at("file");
        // The kind of a file is read from its name. The sound patterns win over neg_, so a file
        // whose name matches both has to be "ok". Files that match neither are not held to any
        // status.
        const bool sound = name.find("/gm_") != std::string::npos || name.find("/im7w_") != std::string::npos ||
                           name.find("_wpg2.wpg") != std::string::npos;
        const bool negative = name.find("/neg_") != std::string::npos && !sound;
        if (sound) {
            EXPECT_EQ(file.at("status"), "ok") << file;
        }
        if (negative) {
            const bool drawing = name.find("_vector.wpg") != std::string::npos;
            EXPECT_EQ(file.at("status"), drawing ? "drawing" : "unsupported") << file;
        }
    }
    // Guards the loop above: with an empty or short listing its expectations would pass without
    // having looked at anything.
    EXPECT_GE(files.size(), 20u);
    EXPECT_EQ(run.status, 1) << "the fuzzed files hold overruns";
}

// Convert, check and salvage tell a fault in the same words; the message of
// a damaged file says how --salvage keeps its whole rows.
TEST(ToolSalvage, KeepsEveryDecodedRowAndFillsTheRestWithIndexZero) {
    struct Case {
        Bytes bytes;
        const char* reason;
    };
    const Case cases[] = {
        {cut(soundFile(), 60), "truncated: the file ends after 1 of 3 rows"},
        {overrunFile(), "damaged: row 2 of 3 decodes to more bytes than a row holds"},
    };
    // The same text is demanded of convert and check, so it is built once. A plain convert also
    // has to leave no out.png behind; the salvaged one written below is therefore known to be new.
    for (const Case& c : cases) {
        ScratchDir dir;
        tooltest::writeBytes(dir.file("in.wpg"), c.bytes);
        const std::string told = std::string("in.wpg: ") + c.reason + " (convert --salvage keeps the first row)\n";
        const ToolRun plain = runTool(dir.path(), "convert in.wpg out.png");
        EXPECT_EQ(plain.status, 1);
        EXPECT_EQ(plain.err, told);
        EXPECT_FALSE(tooltest::exists(dir.file("out.png")));
        EXPECT_EQ(runTool(dir.path(), "check in.wpg").out, told);
        // Salvage succeeds with status 0 and reports its losses on standard error, in the same way
        // for both output formats.
        for (const char* to : {"png", "wpg"}) {
            const ToolRun run = runTool(dir.path(), std::string("convert --salvage in.wpg out.") + to);
            EXPECT_EQ(run.status, 0) << run.err;
            EXPECT_EQ(run.err, std::string("in.wpg: salvaged 1 of 3 rows (") + c.reason +
                                   "); the rest are colour index 0\n");
        }
        const wpgtool::RasterImage png = tooltest::readPngFile(dir.file("out.png"));
        // Twelve indices, 4 x 3: the first row is the literal 0, 1, 0, 1 and the rest is zero. In
        // the overrun file the third row is sound, but it comes after the damaged one and is not
        // kept either.
        EXPECT_EQ(png.samples, (std::vector<uint8_t>{0, 1, 0, 1, 0, 0, 0, 0, 0, 0, 0, 0}));
        EXPECT_EQ(tooltest::loadWpgFile(dir.file("out.wpg")).indices, png.samples);
    }
}

// A file whose first row is already damaged has nothing to salvage: the
// conversion fails, in a batch too, and leaves no output.
TEST(ToolSalvage, NoRowToKeepFailsTheConversion) {
    ScratchDir dir;
    // At 52 bytes the bitmap header is complete and no row code follows. The second input has
    // whole data, but its very first row overruns. Both leave zero rows to keep.
    tooltest::writeBytes(dir.file("in.wpg"), cut(soundFile(), 52));
    tooltest::writeBytes(dir.file("first.wpg"), overrunFile(0));
    const ToolRun one = runTool(dir.path(), "convert --salvage in.wpg out.png");
    EXPECT_EQ(one.status, 1);
    EXPECT_EQ(one.err, "in.wpg: truncated: the file ends before the first of 3 rows; --salvage has no row to keep\n");
    // The hint about --salvage is missing here on purpose of the rule that it needs at least one
    // whole row: here salvage could keep nothing.
    EXPECT_EQ(runTool(dir.path(), "check in.wpg").out, "in.wpg: truncated: the file ends before the first of 3 rows\n");
    const ToolRun batch = runTool(dir.path(), "convert --salvage first.wpg -o out --to ppm");
    EXPECT_EQ(batch.status, 1);
    EXPECT_EQ(batch.err, "first.wpg: damaged: row 1 of 3 decodes to more bytes than a row holds; "
                         "--salvage has no row to keep\n0 converted, 1 failed: see above\n");
    EXPECT_FALSE(tooltest::exists(dir.file("out.png")));
    // The batch creates its output directory even if no file is converted into it.
    EXPECT_TRUE(tooltest::exists(dir.file("out")));
    EXPECT_FALSE(tooltest::exists(dir.file("out/first.ppm")));
}

namespace {

wpgtool::RasterImage readPnmFile(const std::string& path) {
    // Opened in binary mode, as the samples are raw bytes. A file that cannot be opened throws,
    // which Google Test reports as a failure of the running test.
    std::FILE* file = std::fopen(path.c_str(), "rb");
    if (file == nullptr) throw std::runtime_error("cannot open " + path);
    wpgtool::RasterImage image = wpgtool::readPnm(file, path);
    std::fclose(file);
    return image;
}

}  // namespace

// Files of another writer, cut short: the rows kept are the reference's rows.
TEST(ToolSalvage, TheRowsKeptAreThoseTheReferenceDecodeHas) {
    const std::string corpus = WPG_CORPUS_DIR;
    if (!tooltest::exists(corpus)) GTEST_SKIP() << "no corpus at " << corpus;
    for (const char* name : {"im7w_rose_256", "im7w_logo_16", "im7w_logo_mono", "gm_input1_4"}) {
        ScratchDir dir;
        const Bytes whole = testfiles::readFile(corpus + "/" + name + ".wpg");
        // At two thirds of its length the file still has its header and some rows but not all of
        // them, which the two expectations on the row count confirm.
        tooltest::writeBytes(dir.file("cut.wpg"), cut(whole, whole.size() * 2 / 3));
        const ToolRun run = runTool(dir.path(), "convert --salvage cut.wpg out.ppm");
        ASSERT_EQ(run.status, 0) << name << ": " << run.err;
        unsigned kept = 0, height = 0;
        // The number of rows kept is taken from the tool's own message, so the comparison below
        // also proves that the message tells the truth.
        ASSERT_EQ(std::sscanf(run.err.c_str(), "cut.wpg: salvaged %u of %u rows", &kept, &height), 2) << run.err;
        EXPECT_GT(kept, 0u) << name;
        EXPECT_LT(kept, height) << name;
        const wpgtool::RasterImage salvaged = readPnmFile(dir.file("out.ppm"));
        const wpgtool::RasterImage reference = readPnmFile(corpus + "/" + name + ".ppm");
        // The salvaged picture has the full size of the original, so its rows lie at the same
        // positions as in the reference.
        ASSERT_EQ(salvaged.samples.size(), reference.samples.size()) << name;
        // Three bytes for each pixel of the kept rows. Starting from size_t keeps the product from
        // being worked out in 32 bits. What follows these bytes is filler and is not compared.
        const size_t keptBytes = size_t{kept} * reference.width * 3;
        EXPECT_TRUE(std::equal(salvaged.samples.begin(), salvaged.samples.begin() + keptBytes,
                               reference.samples.begin())) << name;
    }
}

TEST(ToolNames, BytesThatAreNotUtf8CrossToTheKernelAndBack) {
    ScratchDir dir;
    // A lone E9 byte is not valid UTF-8, since it announces two more bytes. Such a name has to
    // reach the file system unchanged as input, as output, and as a name that a batch derives from
    // its input.
    tooltest::writeBytes(dir.file("caf\xE9.wpg"), soundFile());
    const ToolRun one = runTool(dir.path(), "convert 'caf\xE9.wpg' 'caf\xE9.png'");
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(tooltest::readPngFile(dir.file("caf\xE9.png")).width, 4u);
    const ToolRun back = runTool(dir.path(), "convert 'caf\xE9.png' 'na\xEFve.wpg'");
    EXPECT_EQ(back.status, 0) << back.err;
    EXPECT_TRUE(tooltest::exists(dir.file("na\xEFve.wpg")));
    const ToolRun batch = runTool(dir.path(), "convert 'caf\xE9.wpg' -o out --to ppm");
    EXPECT_EQ(batch.status, 0) << batch.err;
    EXPECT_TRUE(tooltest::exists(dir.file("out/caf\xE9.ppm")));

    // On disk the name has the raw bytes; in the message both the invalid byte and the control
    // character are shown as \x escapes, so that they cannot disturb a terminal.
    tooltest::writeBytes(dir.file("cut\xE9\x01.wpg"), cut(soundFile(), 60));
    const ToolRun shown = runTool(dir.path(), "convert 'cut\xE9\x01.wpg' x.png");
    EXPECT_EQ(shown.err,
              "cut\\xE9\\x01.wpg: truncated: the file ends after 1 of 3 rows (convert --salvage keeps the first row)\n");
    EXPECT_EQ(wpgtool::visiblePath("caf\xC3\xA9 \xF0\x9F\x98\x80"), "caf\xC3\xA9 \xF0\x9F\x98\x80") << "UTF-8 stays";
    // Each invalid byte becomes 0xDC00 plus its value: E9 gives DCE9 and C3 gives DCC3. A lone low
    // surrogate cannot come from valid UTF-8, so the way back to the byte is unambiguous.
    EXPECT_EQ(wpgtool::pathToUtf16("a\xE9\xC3"), (std::u16string{u'a', char16_t(0xDCE9), char16_t(0xDCC3)}));
}

// RFC 4648 base64, decoded here on its own so that the tool's encoder is
// checked against it.
std::string fromBase64(const std::string& text) {
    // A digit's position in this string is its six-bit value, so the order matters. The input may
    // hold no other characters than these and the padding.
    const std::string digits = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    std::string bytes;
    uint32_t bits = 0;
    int count = 0;
    // Six bits come in per character and a byte goes out once eight are there. For "Zg==", Z is 25
    // and g is 32: 25 x 64 + 32 = 1632 in 12 bits, and shifted right by the 4 left over that is
    // 102, the letter f. The leftover bits are dropped at the padding. Older bits running out of
    // the top of the word do no harm, as they were already written.
    for (const char c : text) {
        if (c == '=') break;
        bits = (bits << 6) | static_cast<uint32_t>(digits.find(c));
        count += 6;
        if (count >= 8) {
            count -= 8;
            bytes.push_back(static_cast<char>((bits >> count) & 0xFF));
        }
    }
    return bytes;
}

// Every JSON document names each file so that a program parsing it finds
// that file again: a UTF-8 name exactly, whatever it holds, and any other
// name by the bytes in "fileBase64", beside a "file" that shows it.
TEST(ToolNames, JsonNamesParseBackToTheFilesTheyCameFrom) {
    // Some names are pairs that a careless display would merge, such as a real tab and the text
    // \x09. C0 AF is an overlong form and ED A0 80 a surrogate, both invalid in UTF-8; EF BF BD is
    // the valid replacement character and needs no base64. The literals are split after \x07
    // because a hex escape would swallow a following e as another digit.
    const std::vector<std::string> names = {
        "plain.wpg", "t\tab.wpg", "t\\x09ab.wpg", "quote\"d.wpg", "back\\slash.wpg", "new\nline.wpg",
        "bell\x07" "esc\x1b" "del\x7f.wpg", "caf\xC3\xA9 \xF0\x9F\x98\x80.wpg", "caf\xE9.wpg", "cut\xC3.wpg",
        "over\xC0\xAF" "long.wpg", "surrogate\xED\xA0\x80.wpg", "\xFF\xFE.wpg", "\xEF\xBF\xBD.wpg"};
    ScratchDir dir;
    ::mkdir(dir.file("in").c_str(), 0777);
    for (const std::string& name : names) tooltest::writeBytes(dir.file("in/" + name), soundFile());
    const std::set<std::string> expected(names.begin(), names.end());
    for (const char* command : {"info --json in/*", "info --records --json in/*", "check --json -r in"}) {
        const ToolRun run = runTool(dir.path(), command);
        EXPECT_EQ(run.status, 0) << command << ": " << run.err;
        std::set<std::string> found;
        for (const nlohmann::json& object : nlohmann::json::parse(run.out)) {
            const std::string shown = object.at("file");
            // This is how a program should read the output: take fileBase64 when it is there,
            // otherwise file.
            const std::string name = object.contains("fileBase64") ? fromBase64(object.at("fileBase64")) : shown;
            // An assertion, since cutting off three characters below relies on the prefix being
            // there.
            ASSERT_EQ(name.rfind("in/", 0), 0u) << command << ": " << object;
            found.insert(name.substr(3));
            EXPECT_TRUE(tooltest::exists(dir.file(name))) << command << ": " << object;
            // The field has to appear for invalid names and has to be absent for valid ones.
            EXPECT_EQ(object.contains("fileBase64"), !wpgtool::isValidUtf8(name)) << command << ": " << object;
            EXPECT_EQ(shown, wpgtool::replacingInvalidUtf8(name)) << command;
        }
        // Compared as sets, so the order of the output is free, while a lost name or two names
        // shown alike would make the sets differ.
        EXPECT_EQ(found, expected) << command;
    }
    // Each invalid byte is replaced by one U+FFFD. The base64 lines below cover one, two and three
    // input bytes, which end in two, one and no padding characters.
    EXPECT_EQ(wpgtool::replacingInvalidUtf8("a\xE9" "b\xC3"), "a\xEF\xBF\xBD" "b\xEF\xBF\xBD");
    EXPECT_EQ(wpgtool::base64Of(""), "");
    EXPECT_EQ(wpgtool::base64Of("f"), "Zg==");
    EXPECT_EQ(wpgtool::base64Of("fo"), "Zm8=");
    EXPECT_EQ(wpgtool::base64Of("foo"), "Zm9v");
}

TEST(ToolHabits, AResumedBatchSkipsWhatItHasAndExitsWithZero) {
    ScratchDir dir;
    for (const char* name : {"a.wpg", "b.wpg", "c.wpg"}) tooltest::writeBytes(dir.file(name), soundFile());
    // Makes two of the three outputs, so the resumed run has both something to skip and something
    // to do. The two runs also write the options differently, --to=png against --to png and -o
    // against --output-dir=.
    const ToolRun first = runTool(dir.path(), "convert a.wpg b.wpg -o out --to=png");
    EXPECT_EQ(first.status, 0) << first.err;
    const ToolRun resumed = runTool(dir.path(), "convert --skip-existing -v a.wpg b.wpg c.wpg --output-dir=out --to png");
    EXPECT_EQ(resumed.status, 0) << resumed.err;
    EXPECT_NE(resumed.err.find("out/a.png: exists, skipped\n"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("c.wpg -> out/c.png\n"), std::string::npos) << resumed.err;
    EXPECT_NE(resumed.err.find("1 converted, 2 skipped\n"), std::string::npos) << resumed.err;

    // By now all three outputs exist, so without the option the same batch fails instead of
    // overwriting them.
    const ToolRun refused = runTool(dir.path(), "convert a.wpg b.wpg c.wpg -o out --to png");
    EXPECT_EQ(refused.status, 1) << "existing outputs fail without --skip-existing";
    const ToolRun quiet = runTool(dir.path(), "convert -q --skip-existing a.wpg b.wpg c.wpg -o out --to png");
    EXPECT_EQ(quiet.status, 0);
    EXPECT_EQ(quiet.err, "");
    // For a single file the skip is reported without -v, unlike a quiet batch, and still counts as
    // success.
    const ToolRun single = runTool(dir.path(), "convert --skip-existing a.wpg out/a.png");
    EXPECT_EQ(single.status, 0);
    EXPECT_EQ(single.err, "out/a.png: exists, skipped\n");
}

TEST(ToolHabits, StandardInputIsToldByItsFirstBytes) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("in.wpg"), soundFile());
    ASSERT_EQ(runTool(dir.path(), "convert in.wpg in.png").status, 0);
    ASSERT_EQ(runTool(dir.path(), "convert in.wpg in.pgm").status, 0);
    // Standard input has no name with an ending, so the format has to come from the content. The
    // last two inputs both write out.wpg, so the size checked after the loop is that of the PGM
    // conversion.
    for (const char* input : {"in.wpg", "in.png", "in.pgm"}) {
        const std::string to = std::string(input) == "in.wpg" ? "png" : "wpg";
        const ToolRun run = runTool(dir.path(), "convert - --to " + to + " - <" + input + " >out." + to);
        EXPECT_EQ(run.status, 0) << input << ": " << run.err;
    }
    EXPECT_EQ(tooltest::loadWpgFile(dir.file("out.wpg")).width, 4u);
    EXPECT_EQ(tooltest::readPngFile(dir.file("out.png")).height, 3u);

    // The opening bytes of a JPEG are enough, because the file is refused by its signature before
    // any decoding.
    tooltest::writeBytes(dir.file("photo.jpg"), hex("FF D8 FF E0 00 10 4A 46 49 46"));
    tooltest::writeBytes(dir.file("noext"), soundFile());
    ::mkdir(dir.file("folder").c_str(), 0777);
    const ToolRun jpeg = runTool(dir.path(), "convert - --to png x.png <photo.jpg");
    EXPECT_EQ(jpeg.status, 1);
    EXPECT_EQ(jpeg.err, "standard input: a JPEG image: wpg reads WPG, PNG and PNM images\n");
    // With named files the content decides as well: noext has no ending but is converted. The two
    // refused inputs do not stop the batch, they just make its status 1.
    const ToolRun named = runTool(dir.path(), "convert photo.jpg folder noext -o out --to png");
    EXPECT_EQ(named.status, 1);
    EXPECT_NE(named.err.find("photo.jpg: a JPEG image: wpg reads WPG, PNG and PNM images\n"), std::string::npos);
    EXPECT_NE(named.err.find("folder: a directory, not an image file\n"), std::string::npos);
    EXPECT_NE(named.err.find("1 converted, 2 failed: see above\n"), std::string::npos) << named.err;
    EXPECT_TRUE(tooltest::exists(dir.file("out/noext.png")));
}

TEST(ToolHabits, OneLargeFileShowsItsRowsWhenAsked) {
    ScratchDir dir;
    WpgBuilder builder;
    // 88 07 is a run of eight bytes of 07, one full row. Each 00 FF repeats the row above 255
    // times and 00 EA does so 234 times: 3 x 255 + 234 = 999, which with the first row makes
    // 1,000.
    builder.bitmap(8, 1000, 8, hex("88 07 00 FF 00 FF 00 FF 00 EA")).end();  // a row, repeated 999 times
    tooltest::writeBytes(dir.file("tall.wpg"), builder.bytes());
    // Progress has to be asked for here, since standard error is captured and not a terminal. The
    // count is written with a thousands separator.
    const ToolRun shown = runTool(dir.path(), "convert --progress tall.wpg a.png");
    EXPECT_EQ(shown.status, 0) << shown.err;
    EXPECT_NE(shown.err.find("1,000/1,000 rows"), std::string::npos) << shown.err;
    const ToolRun hidden = runTool(dir.path(), "convert --no-progress tall.wpg b.png");
    EXPECT_EQ(hidden.err, "");
}

TEST(ToolThumbnail, SizesKeepTheShapeAndNeverGrow) {
    struct Case {
        uint32_t width, height, longest, thumbWidth, thumbHeight;
    };
    // The longer side becomes the limit and the other follows, rounded: 5100 x 128 / 6600 = 98.9
    // gives 99, and 5100 x 256 / 6600 = 197.8 gives 198. A picture within the limit keeps its
    // size. A side that would round to nothing stays at 1, as for 1 x 1000 at 10.
    for (const Case& c : {Case{100, 50, 200, 100, 50}, Case{5100, 6600, 128, 99, 128}, Case{6600, 5100, 256, 256, 198},
                          Case{1, 1000, 10, 1, 10}, Case{1000, 1, 10, 10, 1}, Case{300, 300, 300, 300, 300}}) {
        const wpgtool::ThumbnailSize size = wpgtool::thumbnailSize(c.width, c.height, c.longest);
        EXPECT_EQ(size.width, c.thumbWidth) << c.width << "x" << c.height;
        EXPECT_EQ(size.height, c.thumbHeight) << c.width << "x" << c.height;
    }
}

// As a thumbnail service runs the entry: it makes the output file itself,
// runs the command with the tool's installed path, and reads the PNG back
// through the descriptor it holds.
TEST(ToolThumbnail, TheThumbnailerEntryMakesAGreyPictureOfAPage) {
    // A 5,100 x 6,600 page of one-pixel black and white checks.
    constexpr uint16_t Width = 5100, Height = 6600;
    // At one bit per pixel a row of 5,100 pixels takes 638 bytes, the last one half filled. The
    // codes give 5 x 127 + 3 = 638: FF is a run of 127 and 83 a run of 3. The pattern changes from
    // 55 to AA with each row, which makes the checks.
    Bytes codes;
    for (int y = 0; y < Height; ++y) {
        const uint8_t pattern = y % 2 ? 0xAA : 0x55;
        for (int run = 0; run < 5; ++run) codes.insert(codes.end(), {0xFF, pattern});  // 127 bytes each
        codes.insert(codes.end(), {0x83, pattern});                                    // 638 in all
    }
    WpgBuilder builder;
    builder.colorMap(0, {{0, 0, 0}, {255, 255, 255}}).bitmap(Width, Height, 1, codes).end();
    ScratchDir dir;
    tooltest::writeBytes(dir.file("page.wpg"), builder.bytes());

    std::ifstream entry(std::string(WPG_SOURCE_DIR) + "/tools/wpg/wpg.thumbnailer.in");
    std::string line, exec, mime;
    // Reads the entry from the source tree, so that the command line tested is the one the project
    // has in its template. Both values are taken without their key and equals sign.
    while (std::getline(entry, line)) {
        if (line.rfind("Exec=", 0) == 0) exec = line.substr(5);
        if (line.rfind("MimeType=", 0) == 0) mime = line.substr(9);
    }
    EXPECT_EQ(mime, "application/x-wpg;image/x-wordperfect-graphics;");
    // %s the size, %i the input, %o the output; the tool by its path.
    for (const auto& [field, value] :
         {std::pair<std::string, std::string>{"@WPG_THUMBNAILER_EXEC@", tooltest::toolPath()},
          {"%s", "128"}, {"%i", dir.file("page.wpg")}, {"%o", dir.file("thumb.png")}}) {
        // Each field has to occur in the command, and its first occurrence is replaced. An entry
        // that lost its size, input or output would fail here and not later with a puzzling
        // picture.
        const size_t at = exec.find(field);
        ASSERT_NE(at, std::string::npos) << field << " in " << exec;
        exec.replace(at, field.size(), value);
    }
    // O_EXCL makes sure the file is new. The descriptor stays open across the command, so that it
    // can show afterwards whether the tool wrote into this very file.
    const int held = ::open(dir.file("thumb.png").c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    ASSERT_GE(held, 0);
    // With a PATH that leads nowhere, the command has to work by the full path that was put into
    // it.
    ASSERT_EQ(std::system(("PATH=/nonexistent " + exec).c_str()), 0) << exec;

    struct stat byName {}, byDescriptor {};
    ASSERT_EQ(::stat(dir.file("thumb.png").c_str(), &byName), 0);
    ASSERT_EQ(::fstat(held, &byDescriptor), 0);
    // If the tool had renamed a new file into place, the name would lead to another inode and the
    // held descriptor would still see the empty one. The mode 0600 has to survive too.
    EXPECT_EQ(byName.st_ino, byDescriptor.st_ino) << "written into, not replaced";
    EXPECT_EQ(byName.st_mode & 07777, 0600u);
    Bytes readBack(static_cast<size_t>(byDescriptor.st_size));
    // pread gives the offset itself, so the result does not depend on where the descriptor stands.
    ASSERT_EQ(::pread(held, readBack.data(), readBack.size(), 0), static_cast<ssize_t>(readBack.size()));
    ::close(held);
    tooltest::writeBytes(dir.file("read-back.png"), readBack);
    const wpgtool::RasterImage thumb = tooltest::readPngFile(dir.file("read-back.png"));
    EXPECT_EQ(thumb.width, 99u);
    EXPECT_EQ(thumb.height, 128u);
    // The size is the one thumbnailSize gives for this page at 128. The samples are red, green and
    // blue for each pixel.
    ASSERT_EQ(thumb.samples.size(), size_t{99} * 128 * 3);
    // One pixel covers about 51 x 51 checks, half of them black and half white, so a true average
    // lies near 128. Picking single source pixels would give 0 or 255 instead.
    for (uint8_t sample : thumb.samples) ASSERT_NEAR(sample, 128, 6) << "each pixel averages its block";
}

// An existing output is written into only once its thumbnail is made: an
// input that fails leaves it as it was. A symbolic link is replaced, and
// what it points to is kept.
TEST(ToolThumbnail, AnExistingOutputIsTouchedOnlyByAFinishedThumbnail) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("sound.wpg"), soundFile());
    tooltest::writeBytes(dir.file("cut.wpg"), cut(soundFile(), 60));
    ASSERT_EQ(runTool(dir.path(), "thumbnail -s 2 sound.wpg fresh.png").status, 0);
    // The thumbnail made into a new file is the reference: every way of writing over an existing
    // output below has to end with the same bytes.
    const Bytes thumbnail = tooltest::readBytes(dir.file("fresh.png"));
    const Bytes old = {'o', 'l', 'd'};

    tooltest::writeBytes(dir.file("kept.png"), old);
    const ToolRun failed = runTool(dir.path(), "thumbnail -s 2 cut.wpg kept.png");
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err.rfind("cut.wpg: ", 0), 0u) << failed.err;
    // The failure comes while the rows are read, and by then the old output must not have been
    // opened for writing or cut to nothing.
    EXPECT_EQ(tooltest::readBytes(dir.file("kept.png")), old);

    struct stat before {}, after {};
    ASSERT_EQ(::stat(dir.file("kept.png").c_str(), &before), 0);
    EXPECT_EQ(runTool(dir.path(), "thumbnail -s 2 sound.wpg kept.png").status, 0);
    ASSERT_EQ(::stat(dir.file("kept.png").c_str(), &after), 0);
    // The same inode means that the old file was written into, so other links to it and its
    // permissions stay as they were.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(tooltest::readBytes(dir.file("kept.png")), thumbnail);

    tooltest::writeBytes(dir.file("target.txt"), old);
    ASSERT_EQ(::symlink("target.txt", dir.file("link.png").c_str()), 0);
    EXPECT_EQ(runTool(dir.path(), "thumbnail -s 2 sound.wpg link.png").status, 0);
    struct stat link {};
    // lstat looks at the name itself. stat would follow a link that was still there and report a
    // regular file either way.
    ASSERT_EQ(::lstat(dir.file("link.png").c_str(), &link), 0);
    EXPECT_TRUE(S_ISREG(link.st_mode));
    EXPECT_EQ(tooltest::readBytes(dir.file("link.png")), thumbnail);
    EXPECT_EQ(tooltest::readBytes(dir.file("target.txt")), old);

    // The input itself, by its name or another link, is never its output.
    ASSERT_EQ(::link(dir.file("sound.wpg").c_str(), dir.file("sound.png").c_str()), 0);
    // sound.png is now a second link to the WPG file. The commands reach it by the same name, by
    // the other name, and by the name a folder output derives from the input. Comparing names
    // would miss the second case.
    for (const char* command : {"thumbnail -s 2 sound.png sound.png", "thumbnail -s 2 sound.wpg sound.png",
                                "thumbnail -s 2 sound.png -o ."}) {
        const ToolRun refused = runTool(dir.path(), command);
        EXPECT_EQ(refused.status, 1) << command;
        EXPECT_NE(refused.err.find(": is the input itself: its thumbnail would overwrite it"), std::string::npos)
            << command << ": " << refused.err;
        EXPECT_EQ(tooltest::readBytes(dir.file("sound.wpg")), soundFile()) << command;
    }
}

TEST(ToolThumbnail, FromStandardInputAndManyIntoAFolder) {
    ScratchDir dir;
    tooltest::writeBytes(dir.file("sound.wpg"), soundFile());
    tooltest::writeBytes(dir.file("drawing.wpg"), drawingFile());
    ASSERT_EQ(::mkdir(dir.file("sub").c_str(), 0777), 0);
    tooltest::writeBytes(dir.file("sub/sound.wpg"), soundFile());
    ASSERT_EQ(runTool(dir.path(), "thumbnail -s 2 sound.wpg direct.png").status, 0);
    // Made from a named file into a named file; the piped, streamed and batch thumbnails below
    // have to equal it byte for byte.
    const Bytes thumbnail = tooltest::readBytes(dir.file("direct.png"));

    EXPECT_EQ(runTool(dir.path(), "thumbnail -s 2 - piped.png < sound.wpg").status, 0);
    EXPECT_EQ(tooltest::readBytes(dir.file("piped.png")), thumbnail);
    const ToolRun streamed = runTool(dir.path(), "thumbnail -s 2 - - < sound.wpg");
    EXPECT_EQ(streamed.status, 0) << streamed.err;
    // With "-" as output the PNG goes to standard output, so nothing else may be written there:
    // one extra line would break the comparison.
    EXPECT_EQ(Bytes(streamed.out.begin(), streamed.out.end()), thumbnail);
    // An empty input fails under the name "standard input", and no output file is left behind.
    const ToolRun text = runTool(dir.path(), "thumbnail -s 2 - text.png < /dev/null");
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(text.err.rfind("standard input: ", 0), 0u) << text.err;
    EXPECT_FALSE(tooltest::exists(dir.file("text.png")));

    // The drawing is rendered; sub/sound.wpg has the name of an earlier
    // input's thumbnail: it fails, and the rest are made.
    const ToolRun batch = runTool(dir.path(), "thumbnail -s 2 -j 2 sound.wpg drawing.wpg sub/sound.wpg -o thumbs");
    EXPECT_EQ(batch.status, 1);
    // Both sound.wpg files would become thumbs/sound.png. The one named first on the command line
    // gets the name, also with two jobs at work, and the message says which input holds it.
    EXPECT_EQ(batch.err, "sub/sound.wpg: no thumbnail made: thumbs/sound.png is already the output of sound.wpg "
                         "in this batch\n2 thumbnails made, 1 failed: see above\n");
    EXPECT_EQ(tooltest::readBytes(dir.file("thumbs/sound.png")), thumbnail);
    EXPECT_TRUE(tooltest::exists(dir.file("thumbs/drawing.png")));

    const ToolRun named = runTool(dir.path(), "thumbnail -s 2 sound.wpg thumb.jpg");
    // Status 2 stands for a command that is wrong as written, unlike the 1 of an input that fails.
    // The ending is refused before any file is created.
    EXPECT_EQ(named.status, 2);
    EXPECT_EQ(named.err, "wpg: thumbnail writes PNG: the output thumb.jpg does not end in .png\n");
    EXPECT_FALSE(tooltest::exists(dir.file("thumb.jpg")));
}
