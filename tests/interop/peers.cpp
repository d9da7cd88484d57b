// SPDX-License-Identifier: MIT
#include "peers.h"

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>
#include <vector>

namespace interop {
namespace {

// Single quotes stop the shell from expanding anything inside them, but they cannot hold a single
// quote. Each one therefore closes the string, adds an escaped quote and opens the string again:
// it's becomes 'it'\''s'. Paths must pass through here before they join a command line.
std::string shellQuote(const std::string& text) {
    std::string out = "'";
    for (char c : text) {
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    return out + "'";
}

// The name missingPeer probes for and reports. decodeCommand spells its commands out itself, so a
// changed program name has to be changed there too.
std::string program(Peer peer) {
    switch (peer) {
        case Peer::ImageMagick: return "convert";
        case Peer::GraphicsMagick: return "gm";
        case Peer::Libwpg: return "wpg2svg";
    }
    return {};
}

std::string debianPackage(Peer peer) {
    switch (peer) {
        case Peer::ImageMagick: return "imagemagick";
        case Peer::GraphicsMagick: return "graphicsmagick";
        case Peer::Libwpg: return "libwpg-tools";
    }
    return {};
}

// A file that cannot be opened gives an empty string, so callers notice it through their own
// format checks.
std::string readText(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// Skips white space and '#' comments between header fields.
void skipSeparators(const std::string& data, size_t& pos) {
    while (pos < data.size()) {
        if (data[pos] == '#') {
            while (pos < data.size() && data[pos] != '\n') ++pos;
        } else if (std::isspace(static_cast<unsigned char>(data[pos]))) {
            ++pos;
        } else {
            break;
        }
    }
}

// False when no digit follows the separators. The bound on value ends the loop after at most seven
// significant digits, before a long number could overflow: 12345678 gives 1234567 and leaves pos
// on the 8.
bool readNumber(const std::string& data, size_t& pos, long& value) {
    skipSeparators(data, pos);
    size_t start = pos;
    value = 0;
    while (pos < data.size() && std::isdigit(static_cast<unsigned char>(data[pos])) &&
           value < 1000000) {
        value = value * 10 + (data[pos++] - '0');
    }
    return pos > start;
}

// Gathers six bits per character and emits a byte whenever eight are waiting; count is the number
// of bits not yet emitted. For "Qk0", Q and k give 12 bits, which emit 0x42 and leave 4; the 0
// makes that 10, which emit 0x4D and leave 2.
std::vector<uint8_t> base64Decode(const std::string& text, size_t begin, size_t end) {
    std::vector<uint8_t> out;
    uint32_t bits = 0;
    int count = 0;
    for (size_t i = begin; i < end; ++i) {
        const char c = text[i];
        int v;
        if (c >= 'A' && c <= 'Z') v = c - 'A';
        else if (c >= 'a' && c <= 'z') v = c - 'a' + 26;
        else if (c >= '0' && c <= '9') v = c - '0' + 52;
        else if (c == '+') v = 62;
        else if (c == '/') v = 63;
        else continue;  // padding and line breaks
        // Bits already emitted drift upwards and fall off the top of the unsigned value; the cast
        // to a byte below hides those still there.
        bits = bits << 6 | static_cast<uint32_t>(v);
        if ((count += 6) >= 8) {
            count -= 8;
            out.push_back(static_cast<uint8_t>(bits >> count));
        }
    }
    return out;
}

// The caller ensures that at + 3 is inside b. The top byte is widened to unsigned before its
// shift, as it would otherwise reach the sign bit of an int.
uint32_t le32(const std::vector<uint8_t>& b, size_t at) {
    return b[at] | b[at + 1] << 8 | b[at + 2] << 16 | static_cast<uint32_t>(b[at + 3]) << 24;
}

}  // namespace

const char* peerName(Peer peer) {
    switch (peer) {
        case Peer::ImageMagick: return "convert (ImageMagick)";
        case Peer::GraphicsMagick: return "gm convert (GraphicsMagick)";
        case Peer::Libwpg: return "wpg2svg (libwpg)";
    }
    return "?";
}

// Takes the first embedded BMP of the SVG. On failure it sets error and leaves image as it was.
bool readSvgBitmap(const std::string& path, RgbImage& image, std::string& error) {
    const std::string svg = readText(path);
    const std::string marker = "data:image/bmp;base64,";
    const size_t begin = svg.find(marker);
    // A missing marker hands npos on to end, so one check covers both that and a missing closing
    // quote.
    const size_t end = begin == std::string::npos ? begin : svg.find('"', begin);
    if (end == std::string::npos) {
        error = path + ": no embedded bitmap";
        return false;
    }
    const std::vector<uint8_t> bmp = base64Decode(svg, begin + marker.size(), end);
    // 54 bytes are the 14-byte file header and the 40-byte info header, so the fixed offsets read
    // below lie inside the data.
    if (bmp.size() < 54 || bmp[0] != 'B' || bmp[1] != 'M') {
        error = path + ": the embedded image is not a BMP";
        return false;
    }
    const uint32_t offset = le32(bmp, 10);
    const int32_t width = static_cast<int32_t>(le32(bmp, 18));
    const int32_t height = static_cast<int32_t>(le32(bmp, 22));
    const uint32_t bits = bmp[28] | bmp[29] << 8;
    if ((bits != 24 && bits != 32) || width <= 0 || height == 0) {
        error = path + ": embedded BMP of " + std::to_string(bits) + " bits is not read here";
        return false;
    }
    const int32_t rows = height < 0 ? -height : height;
    const size_t pixelBytes = bits / 8;
    // BMP rows are padded to a multiple of four bytes: 5 pixels of 24 bits take 15 bytes and are
    // stored in 16.
    const size_t stride = (static_cast<size_t>(width) * pixelBytes + 3) / 4 * 4;
    if (bmp.size() < offset + stride * static_cast<size_t>(rows)) {
        error = path + ": embedded BMP ends early";
        return false;
    }
    image.width = width;
    image.height = rows;
    image.rgb.clear();
    for (int32_t y = 0; y < rows; ++y) {
        const int32_t stored = height > 0 ? rows - 1 - y : y;  // positive heights are bottom-up
        const uint8_t* p = bmp.data() + offset + stride * static_cast<size_t>(stored);
        for (int32_t x = 0; x < width; ++x, p += pixelBytes) {
            // BMP stores blue, green, red; a 32-bit pixel's fourth byte is stepped over unread.
            image.rgb.insert(image.rgb.end(), {p[2], p[1], p[0]});
        }
    }
    return true;
}

// Empty when the program is found. The probe needs a shell, since command is a shell builtin.
std::string missingPeer(Peer peer) {
    const std::string probe = "command -v " + program(peer) + " >/dev/null 2>&1";
    if (std::system(probe.c_str()) == 0) return {};
    return "the peer reader '" + program(peer) + "' is not on the PATH: install the Debian package " +
           debianPackage(peer) + " (scripts/debian-packages.txt lists it)";
}

bool readPpm(const std::string& path, RgbImage& image, std::string& error) {
    const std::string data = readText(path);
    if (data.size() < 2 || data[0] != 'P' || data[1] != '6') {
        error = path + ": not a binary PPM";
        return false;
    }
    size_t pos = 2;
    long width, height, maxValue;
    // The fields are read in file order. Exactly one white-space byte may follow the maximum:
    // skipping separators there would swallow samples that happen to look like white space or '#'.
    if (!readNumber(data, pos, width) || !readNumber(data, pos, height) ||
        !readNumber(data, pos, maxValue) || pos >= data.size() ||
        !std::isspace(static_cast<unsigned char>(data[pos]))) {
        error = path + ": bad PPM header";
        return false;
    }
    ++pos;  // the single white-space byte before the samples
    if (maxValue != 255 && maxValue != 65535) {
        error = path + ": PPM maximum " + std::to_string(maxValue) + " is neither 255 nor 65535";
        return false;
    }
    const size_t sampleBytes = maxValue == 255 ? 1 : 2;
    const size_t samples = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    if (data.size() - pos < samples * sampleBytes) {
        error = path + ": PPM ends early";
        return false;
    }
    image.width = static_cast<int32_t>(width);
    image.height = static_cast<int32_t>(height);
    image.rgb.resize(samples);
    for (size_t i = 0; i < samples; ++i) {
        // Two-byte samples are big-endian, so the byte taken is the high one: 0xA8A8 becomes 0xA8.
        image.rgb[i] = static_cast<uint8_t>(data[pos + i * sampleBytes]);
    }
    return true;
}

namespace {

// The command line that has the peer write its decode of input to output.
std::string decodeCommand(Peer peer, const std::string& input, const std::string& output, int frame) {
    // wpg2svg writes to standard output, hence the redirection; frame plays no part for it.
    if (peer == Peer::Libwpg) return "wpg2svg " + shellQuote(input) + " >" + shellQuote(output);
    // [N]: image N of a file that holds several; -depth 8 keeps the samples
    // in bytes.
    return std::string(peer == Peer::ImageMagick ? "convert " : "gm convert ") +
           shellQuote(input + "[" + std::to_string(frame) + "]") + " -depth 8 " + shellQuote("ppm:" + output);
}

}  // namespace

// The counter gives each call its own file names, so one workDir can serve many decodes. The files
// stay there until the directory's owner removes them; the result does not depend on them after
// the return.
PeerDecode decodeWithPeer(Peer peer, const std::string& input, const std::string& workDir, int frame) {
    static int serial = 0;
    const std::string stem = workDir + "/peer" + std::to_string(++serial);
    const std::string output = stem + (peer == Peer::Libwpg ? ".svg" : ".ppm");
    const std::string errors = stem + ".err";
    // Standard input comes from /dev/null so that a peer cannot wait for input.
    const std::string line =
        decodeCommand(peer, input, output, frame) + " 2>" + shellQuote(errors) + " </dev/null";
    PeerDecode result;
    const int status = std::system(line.c_str());
    // Kept on success too, so a decode that is ok may still carry the peer's warnings.
    result.message = readText(errors);
    while (!result.message.empty() && result.message.back() == '\n') result.message.pop_back();
    if (status != 0) {
        if (result.message.empty()) result.message = "exit status " + std::to_string(status);
        return result;
    }
    std::string error;
    // A zero exit status is not enough: ok also needs output that can be read, so an SVG without a
    // bitmap counts as a failed decode.
    result.ok = peer == Peer::Libwpg ? readSvgBitmap(output, result.image, error)
                                     : readPpm(output, result.image, error);
    if (!result.ok) result.message = error;
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wpg-interop-XXXXXX").string();
    // mkdtemp overwrites the X's in place, so it needs a writable, null-terminated copy, from
    // which path_ then takes the final name.
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    // The error_code overload reports failure without throwing a filesystem error out of the
    // destructor; what cannot be removed stays behind.
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace interop
