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

std::string program(Peer peer) { return peer == Peer::ImageMagick ? "convert" : "gm"; }

std::string command(Peer peer) { return peer == Peer::ImageMagick ? "convert" : "gm convert"; }

std::string debianPackage(Peer peer) {
    return peer == Peer::ImageMagick ? "imagemagick" : "graphicsmagick";
}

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

}  // namespace

const char* peerName(Peer peer) {
    return peer == Peer::ImageMagick ? "convert (ImageMagick)" : "gm convert (GraphicsMagick)";
}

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
        image.rgb[i] = static_cast<uint8_t>(data[pos + i * sampleBytes]);
    }
    return true;
}

PeerDecode decodeWithPeer(Peer peer, const std::string& input, const std::string& workDir) {
    static int serial = 0;
    const std::string stem = workDir + "/peer" + std::to_string(++serial);
    const std::string output = stem + ".ppm";
    const std::string errors = stem + ".err";
    // [0]: the first image of a file that holds several; -depth 8 keeps the
    // samples in bytes.
    const std::string line = command(peer) + " " + shellQuote(input + "[0]") + " -depth 8 " +
                             shellQuote("ppm:" + output) + " 2>" + shellQuote(errors) +
                             " </dev/null";
    PeerDecode result;
    const int status = std::system(line.c_str());
    result.message = readText(errors);
    while (!result.message.empty() && result.message.back() == '\n') result.message.pop_back();
    if (status != 0) {
        if (result.message.empty()) result.message = "exit status " + std::to_string(status);
        return result;
    }
    std::string error;
    result.ok = readPpm(output, result.image, error);
    if (!result.ok) result.message = error;
    return result;
}

TempDir::TempDir() {
    std::string pattern = (std::filesystem::temp_directory_path() / "wpg-interop-XXXXXX").string();
    std::vector<char> buffer(pattern.begin(), pattern.end());
    buffer.push_back('\0');
    if (mkdtemp(buffer.data()) == nullptr) throw std::runtime_error("cannot create " + pattern);
    path_ = buffer.data();
}

TempDir::~TempDir() {
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
}

}  // namespace interop
