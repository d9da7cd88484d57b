// SPDX-License-Identifier: MIT
// Every bitmap of a file through the host library (frames.h) against the peer
// readers' file.wpg[N]: the version 2 samples and the version 1 file of two
// bitmaps in the corpus, and version 2 files made here at every depth code,
// raw and run-length coded, of one to three bitmaps. Where the two peers
// disagree with each other the table below says why, and it must stay exact.
#include <gtest/gtest.h>

#include <filesystem>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "frames.h"
#include "interop_host.h"
#include "peers.h"
#include "test_files.h"
#include "text.h"
#include "wpg2_files.h"

namespace interop {
namespace {

const std::string CorpusDir = WPG_CORPUS_DIR;
const Peer Peers[] = {Peer::ImageMagick, Peer::GraphicsMagick};

// Our decode of bitmap `frame`, as RGB: indices through the palette (black
// past it), colours as they are.
class RgbSink : public wpgtool::IndexedRowSink {
public:
    void begin(const wpgtool::WpgImage& image) override {
        header_ = image;
        out.width = static_cast<int32_t>(image.width);
        out.height = static_cast<int32_t>(image.height);
        indices_.resize(image.width);
    }
    void packedRow(const uint8_t* packed, uint32_t) override {
        if (!wpgtool::isIndexedDepth(header_.depth)) {
            out.rgb.insert(out.rgb.end(), packed, packed + 3 * size_t{header_.width});
            return;
        }
        wpgtool::unpackRow(packed, header_.depth, header_.width, indices_.data());
        for (const uint8_t index : indices_) {
            const wpgtool::Rgb c = index < header_.palette.size() ? header_.palette[index] : wpgtool::Rgb{};
            out.rgb.insert(out.rgb.end(), {c.r, c.g, c.b});
        }
    }
    void finish() override {}
    RgbImage out;

private:
    wpgtool::WpgImage header_;
    std::vector<uint8_t> indices_;
};

RgbImage ourDecode(const std::string& path, size_t frame, size_t* count = nullptr) {
    const wpgtool::WpgBitmaps file = wpgtool::examineBitmaps(path, wpgtool::visiblePath(path));
    if (count != nullptr) *count = file.count();
    RgbSink sink;
    wpgtool::loadFrame(file, wpgtool::describeFrame(file, frame), sink);
    return sink.out;
}

std::string firstDifference(const RgbImage& expected, const RgbImage& actual) {
    std::ostringstream out;
    if (expected.width != actual.width || expected.height != actual.height) {
        out << "size " << actual.width << "x" << actual.height << ", expected " << expected.width << "x"
            << expected.height;
        return out.str();
    }
    for (int32_t y = 0; y < expected.height; ++y) {
        for (int32_t x = 0; x < expected.width; ++x) {
            if (expected.at(x, y) == actual.at(x, y)) continue;
            out << "pixel (" << x << "," << y << ") is " << hexRgb(actual.at(x, y)) << ", expected "
                << hexRgb(expected.at(x, y));
            return out.str();
        }
    }
    return "";
}

// Our decode of each bitmap of `path` against each peer's; the differences
// found, by peer and frame.
std::map<std::string, std::string> compareFrames(const std::string& path, const std::string& workDir) {
    std::map<std::string, std::string> found;
    size_t count = 0;
    ourDecode(path, 0, &count);
    for (size_t frame = 0; frame < count; ++frame) {
        const RgbImage ours = ourDecode(path, frame);
        for (Peer peer : Peers) {
            const PeerDecode theirs = decodeWithPeer(peer, path, workDir, static_cast<int>(frame));
            const std::string key = std::string(peerName(peer)) + " [" + std::to_string(frame) + "]";
            if (!theirs.ok) {
                found[key] = "the peer fails: " + theirs.message;
            } else if (const std::string difference = firstDifference(ours, theirs.image); !difference.empty()) {
                found[key] = difference;
            }
        }
    }
    return found;
}

TEST(BitmapsOfTheCorpus, EveryBitmapDecodesAsBothPeersDecodeIt) {
    if (!std::filesystem::is_directory(CorpusDir)) GTEST_SKIP() << "no corpus at " << CorpusDir;
    for (Peer peer : Peers) ASSERT_TRUE(missingPeer(peer).empty()) << missingPeer(peer);
    TempDir dir;
    const std::map<std::string, std::set<std::string>> known = {
        // The PEERS.md note: ImageMagick 6 fails on this file of several bitmaps.
        {"gm_input1_8_1.wpg", {"convert (ImageMagick) [0]", "convert (ImageMagick) [1]"}},
    };
    for (const char* name : {"neg_gm_input2_4_wpg2.wpg", "neg_gm_input2_8_wpg2.wpg",
                             "neg_imagemagick_PerlMagick_input_wpg2.wpg", "gm_input1_8_1.wpg"}) {
        SCOPED_TRACE(name);
        const std::map<std::string, std::string> found = compareFrames(CorpusDir + "/" + name, dir.path());
        std::set<std::string> keys;
        for (const auto& [key, difference] : found) keys.insert(key);
        const auto k = known.find(name);
        EXPECT_EQ(keys, k == known.end() ? std::set<std::string>{} : k->second)
            << (found.empty() ? "" : found.begin()->first + ": " + found.begin()->second);
    }
    RgbImage reference;
    std::string error;
    ASSERT_TRUE(readPpm(CorpusDir + "/gm_input1_8_1_f1.ppm", reference, error)) << error;
    EXPECT_EQ(firstDifference(reference, ourDecode(CorpusDir + "/gm_input1_8_1.wpg", 1)), "");
}

// --- version 2 files made here ---

struct MadeBitmap {
    uint16_t width, height;
    uint8_t depthCode;
    uint8_t compression;
    bool palette;     // a palette of its own before it; the first may have none
};

int bitsOf(uint8_t code) { return code == 1 ? 1 : code == 2 ? 2 : code == 3 ? 4 : code == 4 ? 8 : 24; }

// Rows of runs (of zeros, of ones, of one value), noise, and rows repeated.
testfiles::Bytes madeRows(const MadeBitmap& bitmap, std::mt19937& random) {
    const size_t rowBytes = (size_t{bitmap.width} * bitsOf(bitmap.depthCode) + 7) / 8;
    testfiles::Bytes rows;
    for (uint16_t y = 0; y < bitmap.height; ++y) {
        if (y > 0 && random() % 3 == 0) {
            rows.insert(rows.end(), rows.end() - static_cast<long>(rowBytes), rows.end());
            continue;
        }
        for (size_t x = 0; x < rowBytes;) {
            const size_t length = std::min<size_t>(rowBytes - x, 1 + random() % 200);
            const uint32_t kind = random() % 4;
            const auto value = static_cast<uint8_t>(kind == 0 ? 0 : kind == 1 ? 0xFF : random());
            for (size_t k = 0; k < length; ++k, ++x) rows.push_back(kind == 3 ? static_cast<uint8_t>(random()) : value);
        }
    }
    return rows;
}

testfiles::Bytes madeFile(const std::vector<MadeBitmap>& bitmaps, uint32_t seed) {
    std::mt19937 random(seed);
    wpgtest::Wpg2File file;
    file.start();
    for (const MadeBitmap& bitmap : bitmaps) {
        const int bits = bitsOf(bitmap.depthCode);
        if (bitmap.palette && bits != 24) {
            std::vector<wpgtest::Rgb8> colours(size_t{1} << bits);
            for (wpgtest::Rgb8& c : colours) c = {uint8_t(random()), uint8_t(random()), uint8_t(random())};
            file.palette(0, colours);
        }
        const testfiles::Bytes rows = madeRows(bitmap, random);
        const size_t rowBytes = (size_t{bitmap.width} * bits + 7) / 8;
        const uint32_t sampleBytes = bits == 24 ? 3 : 1;
        const testfiles::Bytes data =
            bitmap.compression == 0 ? rows : wpgtest::encodeRunLength(rows, rowBytes, sampleBytes);
        file.bitmap(75, 75).bitmapData(bitmap.width, bitmap.height, bitmap.depthCode, bitmap.compression, data);
    }
    file.end();
    return file.bytes();
}

// What Debian's ImageMagick 6 says of a file with a palette after its first
// bitmap (it fails on the corpus's gm_input1_8_1.wpg alike); GraphicsMagick
// reads them.
const char* const Im6FailsOnLaterPalettes = "memory allocation failed";

TEST(MadeVersion2Files, EveryDepthCodeRawAndCodedOfOneToThreeBitmapsDecodesAsThePeersAgree) {
    for (Peer peer : Peers) ASSERT_TRUE(missingPeer(peer).empty()) << missingPeer(peer);
    TempDir dir;
    const uint16_t widths[] = {1, 7, 33, 130};
    uint32_t seed = 1;
    size_t compared = 0;
    size_t im6Failures = 0;
    for (const uint8_t depthCode : {1, 2, 3, 4, 8}) {
        for (const uint8_t compression : {0, 1}) {
            for (size_t count = 1; count <= 3; ++count) {
                std::vector<MadeBitmap> bitmaps;
                for (size_t k = 0; k < count; ++k) {
                    const uint16_t width = widths[(seed + k) % 4];
                    const uint16_t height = static_cast<uint16_t>(1 + (seed * 7 + k * 5) % 23);
                    // The first bitmap of every other file has no palette: the peers' greys.
                    bitmaps.push_back({width, height, depthCode, compression, k > 0 || seed % 2 == 0});
                }
                const std::string path = dir.file("made" + std::to_string(seed) + ".wpg");
                testfiles::writeFile(path, madeFile(bitmaps, seed));
                SCOPED_TRACE("depth code " + std::to_string(depthCode) + ", compression " +
                             std::to_string(compression) + ", " + std::to_string(count) + " bitmaps: " + path);
                const std::map<std::string, std::string> found = compareFrames(path, dir.path());
                // ImageMagick 6 reads no file with a palette after its first bitmap.
                const bool paletteAfterABitmap = count > 1 && depthCode != 8;
                for (const auto& [key, difference] : found) {
                    const bool known = paletteAfterABitmap && key.rfind("convert", 0) == 0 &&
                                       difference.find(Im6FailsOnLaterPalettes) != std::string::npos;
                    if (known) {
                        ++im6Failures;
                    } else {
                        ADD_FAILURE() << key << ": " << difference;
                    }
                }
                compared += count;
                ++seed;
            }
        }
    }
    EXPECT_EQ(compared, 60u);
    EXPECT_EQ(im6Failures, 4u * 2u * (2u + 3u)) << "each frame of each indexed file of several bitmaps";
}

// The XOR code, where the two peers disagree: GraphicsMagick (and libwpg)
// XOR the rest of the row with the row above, ImageMagick complements every
// byte after it. The reading of the row above is ours.
TEST(MadeVersion2Files, TheXorCodeTakesTheRowAboveAsGraphicsMagickDoes) {
    for (Peer peer : Peers) ASSERT_TRUE(missingPeer(peer).empty()) << missingPeer(peer);
    TempDir dir;
    const std::string path = dir.file("xor.wpg");
    // 8 pixels of 1 bit, two rows: 0xF0, then 0x7E and 0xCC, XORed to 0x3C.
    testfiles::writeFile(path, wpgtest::Wpg2File()
                                   .palette(0, {{0, 0, 0}, {255, 255, 255}})
                                   .bitmapData(8, 2, 1, 1, {0x00, 0xF0, 0x7E, 0x00, 0xCC})
                                   .end()
                                   .bytes());
    const RgbImage ours = ourDecode(path, 0);
    const PeerDecode graphicsMagick = decodeWithPeer(Peer::GraphicsMagick, path, dir.path());
    const PeerDecode imageMagick = decodeWithPeer(Peer::ImageMagick, path, dir.path());
    ASSERT_TRUE(graphicsMagick.ok && imageMagick.ok) << graphicsMagick.message << imageMagick.message;
    EXPECT_EQ(firstDifference(ours, graphicsMagick.image), "");
    EXPECT_NE(firstDifference(ours, imageMagick.image), "") << "ImageMagick complements instead";
    EXPECT_EQ(ours.at(2, 1), (Rgb{255, 255, 255}));
    EXPECT_EQ(ours.at(0, 1), (Rgb{0, 0, 0}));
}

}  // namespace
}  // namespace interop
