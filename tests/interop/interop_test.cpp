// SPDX-License-Identifier: MIT
// Files the module writes, read by the peer readers; files others wrote, read
// by the module; and the two sides compared on the shared corpus. Where a
// peer and the module disagree for a known reason, the tables below say so,
// and each table must stay exact: an entry that stops applying fails too.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "filter_records.h"
#include "interop_host.h"
#include "peers.h"
#include "test_files.h"

namespace interop {
namespace {

const std::string CorpusDir = WPG_CORPUS_DIR;
// The peers compared on every file; libwpg only reads back what we write,
// since its default palettes are its own.
const Peer AllPeers[] = {Peer::ImageMagick, Peer::GraphicsMagick};
const Peer WriterPeers[] = {Peer::ImageMagick, Peer::GraphicsMagick, Peer::Libwpg};

void requirePeer(Peer peer) {
    const std::string missing = missingPeer(peer);
    ASSERT_TRUE(missing.empty()) << missing;
}

// Empty when the images are equal, else where they first differ.
std::string firstDifference(const RgbImage& expected, const RgbImage& actual) {
    std::ostringstream out;
    if (expected.width != actual.width || expected.height != actual.height) {
        out << "size " << actual.width << "x" << actual.height << ", expected " << expected.width
            << "x" << expected.height;
        return out.str();
    }
    size_t differing = 0;
    for (int32_t y = 0; y < expected.height; ++y) {
        for (int32_t x = 0; x < expected.width; ++x) {
            if (expected.at(x, y) == actual.at(x, y)) continue;
            if (differing++ == 0) {
                out << "pixel (" << x << "," << y << ") is " << hexRgb(actual.at(x, y))
                    << ", expected " << hexRgb(expected.at(x, y));
            }
        }
    }
    if (differing > 1) out << "; " << differing << " pixels differ";
    return out.str();
}

const Rgb Black{0, 0, 0};
const Rgb White{255, 255, 255};

// How the peers paint a 1-bit file. GraphicsMagick ignores the colour map and
// shows index 0 black, index 1 white; ImageMagick 6 takes the map, and
// without one paints index 1 in the wrong colour below.
const Rgb Im6OneBitWithoutMap{0x00, 0xA8, 0x00};
const char* const Im6OneBitBug =
    "Debian's ImageMagick 6 paints index 1 of a 1-bit file without a colour map as 00A800 "
    "(entry 1 of its 16-colour default) instead of white";

bool peerTakesOneBitColourMap(Peer peer) { return peer == Peer::ImageMagick; }

// What a peer should show for a file that our loader decoded.
RgbImage asPeerShows(Peer peer, const LoadResult& decoded) {
    if (decoded.image.depth != 1) return toRgb(decoded.image);
    if (peerTakesOneBitColourMap(peer) && decoded.fileColorCount > 0) return toRgb(decoded.image);
    IndexedImage shown = decoded.image;
    shown.palette = {Black, peer == Peer::ImageMagick ? Im6OneBitWithoutMap : White};
    return toRgb(shown);
}

// --- (a) files the module writes ---

enum class Colours { BlackFirst, WhiteFirst, Random };

struct WriterCase {
    int32_t depth;
    Colours colours;
    int32_t colourCount;  // for Random below 8 bits
    int32_t width;
    int32_t height;
    int32_t repeatPercent;  // chance that a row repeats the one before
};

std::string describe(const WriterCase& c) {
    std::ostringstream out;
    out << c.depth << "-bit "
        << (c.colours == Colours::BlackFirst   ? "black-first"
            : c.colours == Colours::WhiteFirst ? "white-first"
                                               : std::to_string(c.colourCount) + "-colour")
        << " " << c.width << "x" << c.height << " repeats " << c.repeatPercent << "%";
    return out.str();
}

std::vector<WriterCase> writerCases() {
    struct Size {
        int32_t width, height, repeatPercent;
    };
    // Odd widths leave padding in the last byte; tall repeating images need
    // more than one repeat code; wide ones runs longer than a code holds.
    const Size sizes[] = {{1, 1, 0},    {9, 5, 20},    {33, 20, 30},  {69, 45, 10},
                          {640, 8, 25}, {1001, 3, 0},  {5, 600, 100}, {3, 300, 95}};
    std::vector<WriterCase> cases;
    for (const Size& s : sizes) {
        cases.push_back({1, Colours::BlackFirst, 2, s.width, s.height, s.repeatPercent});
        cases.push_back({1, Colours::WhiteFirst, 2, s.width, s.height, s.repeatPercent});
        cases.push_back({4, Colours::Random, 16, s.width, s.height, s.repeatPercent});
        cases.push_back({8, Colours::Random, 256, s.width, s.height, s.repeatPercent});
    }
    cases.push_back({4, Colours::Random, 5, 17, 9, 30});
    cases.push_back({8, Colours::Random, 256, 300, 40, 100});
    return cases;
}

std::vector<Rgb> paletteFor(const WriterCase& c, std::mt19937& random) {
    if (c.colours == Colours::BlackFirst) return {Black, White};
    if (c.colours == Colours::WhiteFirst) return {White, Black};
    std::vector<Rgb> palette;
    for (int32_t i = 0; i < c.colourCount; ++i) {
        palette.push_back({static_cast<uint8_t>(random()), static_cast<uint8_t>(random()),
                           static_cast<uint8_t>(random())});
    }
    return palette;
}

// Rows of literal stretches, runs of one index and runs of the highest index
// (whose packed bytes are all ones), some rows repeating the one before.
IndexedImage makeImage(const WriterCase& c, uint32_t seed) {
    std::mt19937 random(seed);
    IndexedImage image;
    image.depth = c.depth;
    image.width = c.width;
    image.height = c.height;
    image.palette = paletteFor(c, random);
    image.xResolution = static_cast<uint16_t>(72 + random() % 600);
    image.yResolution = static_cast<uint16_t>(72 + random() % 600);
    const int32_t colours = static_cast<int32_t>(image.palette.size());
    image.pixels.resize(static_cast<size_t>(c.width) * static_cast<size_t>(c.height));
    for (int32_t y = 0; y < c.height; ++y) {
        uint8_t* row = image.pixels.data() + static_cast<size_t>(y) * static_cast<size_t>(c.width);
        if (y > 0 && static_cast<int32_t>(random() % 100) < c.repeatPercent) {
            std::copy(row - c.width, row, row);
            continue;
        }
        for (int32_t x = 0; x < c.width;) {
            const int32_t length = std::min<int32_t>(c.width - x, 1 + random() % 400);
            const uint32_t kind = random() % 3;
            const uint8_t runIndex = static_cast<uint8_t>(kind == 1 ? random() % colours : colours - 1);
            for (int32_t k = 0; k < length; ++k, ++x) {
                row[x] = kind == 0 ? static_cast<uint8_t>(random() % colours) : runIndex;
            }
        }
    }
    // Every 1-bit image shows white somewhere, so that a peer's wrong white shows.
    if (c.depth == 1) image.pixels[0] = c.colours == Colours::WhiteFirst ? 0 : 1;
    return image;
}

// Written files for which wpg2svg exits with success but draws no image: the
// 4- and 8-bit images of one row repeated 599 times. Tried by hand, libwpg
// also drops a 5x200 4-bit bitmap of one row and one repeat code, and draws
// it once the rows are coded in full; the 1-bit image of the same size is drawn.
const char* const LibwpgDrawsNothingReason =
    "libwpg 0.3 draws nothing for some 4- and 8-bit bitmaps whose repeat codes stand for "
    "most of their rows; GraphicsMagick and ImageMagick read them as written";
const std::set<std::string> LibwpgDrawsNothing = {
    "4-bit 16-colour 5x600 repeats 100%",
    "8-bit 256-colour 5x600 repeats 100%",
};

// GraphicsMagick and libwpg ignore a 1-bit file's colour map, ImageMagick 6
// takes it:
// both show the image that went in only because the writer stores a
// white-first image complemented, with its map swapped to match.
TEST(WrittenFiles, DecodeByThePeersToThePixelsThatWentIn) {
    for (Peer peer : WriterPeers) ASSERT_NO_FATAL_FAILURE(requirePeer(peer));
    TempDir dir;
    std::set<std::string> libwpgDrewNothing;
    uint32_t seed = 1;
    for (const WriterCase& c : writerCases()) {
        SCOPED_TRACE(describe(c));
        const IndexedImage image = makeImage(c, seed++);
        const std::string path = dir.file("written" + std::to_string(seed) + ".wpg");
        ASSERT_EQ(saveWpg(path, image), ResultOk);

        // Our own reading of it, indices and colours alike.
        const LoadResult back = loadWpg(path);
        ASSERT_EQ(back.status, ResultOk);
        EXPECT_EQ(back.image.pixels == image.pixels, c.colours != Colours::WhiteFirst)
            << "white-first 1-bit images are stored complemented, all others as they are";
        EXPECT_EQ(firstDifference(toRgb(image), toRgb(back.image)), "");
        EXPECT_EQ(back.image.xResolution, image.xResolution);
        EXPECT_EQ(back.image.yResolution, image.yResolution);

        for (Peer peer : WriterPeers) {
            SCOPED_TRACE(peerName(peer));
            const PeerDecode decoded = decodeWithPeer(peer, path, dir.path());
            if (peer == Peer::Libwpg && !decoded.ok) {
                libwpgDrewNothing.insert(describe(c));
                continue;
            }
            ASSERT_TRUE(decoded.ok) << decoded.message;
            EXPECT_EQ(firstDifference(toRgb(image), decoded.image), "");
        }
    }
    EXPECT_EQ(libwpgDrewNothing, LibwpgDrawsNothing) << LibwpgDrawsNothingReason;
}

// --- (b) the corpus files that carry a bitmap, against their reference decodes ---

// A reference decode is the .ppm of the same name, or of the first frame.
std::string referenceFor(const std::filesystem::path& wpg) {
    for (const char* suffix : {".ppm", "_f0.ppm"}) {
        std::filesystem::path ppm = wpg.parent_path() / (wpg.stem().string() + suffix);
        if (std::filesystem::exists(ppm)) return ppm.string();
    }
    return {};
}

std::vector<std::filesystem::path> corpusFiles(const std::vector<std::string>& prefixes) {
    std::vector<std::filesystem::path> files;
    for (const auto& entry : std::filesystem::directory_iterator(CorpusDir)) {
        const std::string name = entry.path().filename().string();
        if (entry.path().extension() != ".wpg") continue;
        for (const std::string& prefix : prefixes) {
            if (name.rfind(prefix, 0) == 0) files.push_back(entry.path());
        }
    }
    std::sort(files.begin(), files.end());
    return files;
}

struct KnownDifference {
    const char* file;
    const char* reason;
};

// Where our decode of a bitmap file differs from its reference decode.
// None so far: every one decodes to its reference.
const std::vector<KnownDifference> ReferenceDifferences = {};

TEST(CorpusBitmaps, DecodeLikeTheirReferences) {
    if (!std::filesystem::is_directory(CorpusDir)) GTEST_SKIP() << "no corpus at " << CorpusDir;
    const auto files = corpusFiles({"gm_", "im7w_"});
    ASSERT_GE(files.size(), 13u) << "the corpus in " << CorpusDir << " is missing files";
    std::map<std::string, std::string> differing;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        SCOPED_TRACE(name);
        const std::string reference = referenceFor(file);
        ASSERT_FALSE(reference.empty()) << "no reference decode beside it";
        RgbImage expected;
        std::string error;
        ASSERT_TRUE(readPpm(reference, expected, error)) << error;
        const LoadResult ours = loadWpg(file.string());
        const std::string difference =
            ours.status != ResultOk ? "our load returned " + std::to_string(ours.status)
                                    : firstDifference(expected, toRgb(ours.image));
        if (!difference.empty()) differing[name] = difference;
    }
    std::map<std::string, std::string> known;
    for (const KnownDifference& k : ReferenceDifferences) known[k.file] = k.reason;
    for (const auto& [name, difference] : differing) {
        EXPECT_TRUE(known.count(name)) << name << ": " << difference;
    }
    for (const auto& [name, reason] : known) {
        EXPECT_TRUE(differing.count(name)) << name << " now matches its reference; drop \"" << reason
                                           << "\"";
    }
}


// --- (c) the whole corpus through the module and through each peer ---

enum class Disagreement { None, OnlyWeRead, OnlyThePeerReads, PixelsDiffer };

const char* describe(Disagreement d) {
    switch (d) {
        case Disagreement::None: return "agree";
        case Disagreement::OnlyWeRead: return "only we read it";
        case Disagreement::OnlyThePeerReads: return "only the peer reads it";
        case Disagreement::PixelsDiffer: return "pixels differ";
    }
    return "?";
}

struct PeerDifference {
    Peer peer;
    const char* file;
    Disagreement disagreement;
    const char* reason;
};

const char* const VersionTwo =
    "a WPG version 2 file: the peers read it, the filter reads version 1 only";

const std::vector<PeerDifference> CorpusPeerDifferences = {
    {Peer::ImageMagick, "gm_input1_8_1.wpg", Disagreement::OnlyWeRead,
     "ImageMagick 6 fails on this file of several bitmaps with \"memory allocation failed\"; "
     "the others read it as we do"},
    {Peer::ImageMagick, "fuzz_fgm_id_000560.wpg", Disagreement::OnlyWeRead,
     "ImageMagick 6 fails (\"improper image header\") on the PostScript record (0x11) before "
     "the bitmap, and reads the file once that record is cut out; we skip it like any record "
     "before the first bitmap"},
    {Peer::GraphicsMagick, "fuzz_fgm_id_000560.wpg", Disagreement::OnlyWeRead,
     "the header's encryption word is 0x3030: GraphicsMagick refuses the file as encrypted, "
     "our format rules do not read that word"},
    {Peer::ImageMagick, "fuzz_fgm_id_001479.wpg", Disagreement::OnlyThePeerReads,
     "literals run past the end of row 0: our format rules refuse that in any row but the "
     "last (ResultRowOverrun); ImageMagick 6 carries the surplus on and shows 395x358 pixels"},
    {Peer::ImageMagick, "neg_exiftool_WPG_vector.wpg", Disagreement::OnlyThePeerReads,
     "vector drawing only: ImageMagick 6 renders it, the filter reads bitmaps only"},
    {Peer::ImageMagick, "neg_gm_input2_4_wpg2.wpg", Disagreement::OnlyThePeerReads, VersionTwo},
    {Peer::GraphicsMagick, "neg_gm_input2_4_wpg2.wpg", Disagreement::OnlyThePeerReads, VersionTwo},
    {Peer::ImageMagick, "neg_gm_input2_8_wpg2.wpg", Disagreement::OnlyThePeerReads, VersionTwo},
    {Peer::GraphicsMagick, "neg_gm_input2_8_wpg2.wpg", Disagreement::OnlyThePeerReads, VersionTwo},
    {Peer::ImageMagick, "neg_imagemagick_PerlMagick_input_wpg2.wpg",
     Disagreement::OnlyThePeerReads, VersionTwo},
    {Peer::GraphicsMagick, "neg_imagemagick_PerlMagick_input_wpg2.wpg",
     Disagreement::OnlyThePeerReads, VersionTwo},
};

TEST(Corpus, ModuleAndPeersAgreeOrDifferForAKnownReason) {
    if (!std::filesystem::is_directory(CorpusDir)) GTEST_SKIP() << "no corpus at " << CorpusDir;
    for (Peer peer : AllPeers) ASSERT_NO_FATAL_FAILURE(requirePeer(peer));
    const auto files = corpusFiles({""});
    ASSERT_GE(files.size(), 23u) << "the corpus in " << CorpusDir << " is missing files";
    TempDir dir;
    std::map<std::pair<Peer, std::string>, std::pair<Disagreement, std::string>> found;
    int im6OneBitBugSeen = 0;
    for (const auto& file : files) {
        const std::string name = file.filename().string();
        const LoadResult ours = loadWpg(file.string());
        for (Peer peer : AllPeers) {
            const PeerDecode theirs = decodeWithPeer(peer, file.string(), dir.path());
            const bool weRead = ours.status == ResultOk;
            std::string detail = theirs.message;
            Disagreement d = Disagreement::None;
            if (weRead && !theirs.ok) {
                d = Disagreement::OnlyWeRead;
            } else if (!weRead && theirs.ok) {
                d = Disagreement::OnlyThePeerReads;
                detail = "our load returned " + std::to_string(ours.status);
            } else if (weRead) {
                detail = firstDifference(asPeerShows(peer, ours), theirs.image);
                if (peer == Peer::ImageMagick && ours.image.depth == 1 &&
                    ours.fileColorCount == 0 && detail.empty()) {
                    ++im6OneBitBugSeen;
                }
                if (!detail.empty()) d = Disagreement::PixelsDiffer;
            }
            if (d != Disagreement::None) found[{peer, name}] = {d, detail};
        }
    }
    std::map<std::pair<Peer, std::string>, const PeerDifference*> known;
    for (const PeerDifference& k : CorpusPeerDifferences) known[{k.peer, k.file}] = &k;
    for (const auto& [key, what] : found) {
        auto k = known.find(key);
        EXPECT_TRUE(k != known.end() && k->second->disagreement == what.first)
            << key.second << ", " << peerName(key.first) << ": " << describe(what.first) << " ("
            << what.second << ")";
    }
    for (const auto& [key, k] : known) {
        EXPECT_TRUE(found.count(key)) << key.second << ", " << peerName(key.first)
                                      << ": now agrees; drop \"" << k->reason << "\"";
    }
    EXPECT_GT(im6OneBitBugSeen, 0) << "no 1-bit file showed the known bug: " << Im6OneBitBug;
}

// --- (d) files without a colour map ---

// A file of one row holding every index once, and no colour map.
testfiles::Bytes everyIndexWithoutColourMap(int32_t depth) {
    const int32_t colours = 1 << depth;
    testfiles::Bytes row;
    for (int32_t i = 0; i < colours; i += 8 / depth) {
        row.push_back(depth == 8 ? static_cast<uint8_t>(i) : static_cast<uint8_t>(i << 4 | (i + 1)));
    }
    testfiles::Bytes codes;
    for (size_t at = 0; at < row.size(); at += 127) {
        const size_t n = std::min<size_t>(127, row.size() - at);
        codes.push_back(static_cast<uint8_t>(n));
        codes.insert(codes.end(), row.begin() + static_cast<long>(at),
                     row.begin() + static_cast<long>(at + n));
    }
    testfiles::WpgBuilder file;
    const uint16_t width = static_cast<uint16_t>(colours);
    file.start(width, 1).bitmap(width, 1, static_cast<uint16_t>(depth), codes, 75, 75).end();
    return file.bytes();
}

TEST(FilesWithoutColourMap, ShowTheDefaultPaletteThePeersShow) {
    for (Peer peer : AllPeers) ASSERT_NO_FATAL_FAILURE(requirePeer(peer));
    TempDir dir;
    for (int32_t depth : {4, 8}) {
        SCOPED_TRACE(std::to_string(depth) + "-bit");
        const std::string path = dir.file("nomap" + std::to_string(depth) + ".wpg");
        testfiles::writeFile(path, everyIndexWithoutColourMap(depth));
        const LoadResult ours = loadWpg(path);
        ASSERT_EQ(ours.status, ResultOk);
        ASSERT_EQ(ours.fileColorCount, 0);
        const RgbImage expected = toRgb(ours.image);
        for (Peer peer : AllPeers) {
            SCOPED_TRACE(peerName(peer));
            const PeerDecode decoded = decodeWithPeer(peer, path, dir.path());
            ASSERT_TRUE(decoded.ok) << decoded.message;
            ASSERT_EQ(decoded.image.width, expected.width);
            ASSERT_EQ(decoded.image.height, 1);
            std::vector<std::string> found;
            for (int32_t i = 0; i < expected.width; ++i) {
                if (decoded.image.at(i, 0) != expected.at(i, 0)) {
                    found.push_back(std::to_string(i) + " " + hexRgb(decoded.image.at(i, 0)) +
                                    " (ours " + hexRgb(expected.at(i, 0)) + ")");
                }
            }
            EXPECT_EQ(found, std::vector<std::string>{});
        }
    }
}

}  // namespace
}  // namespace interop
