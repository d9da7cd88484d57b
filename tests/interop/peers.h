// SPDX-License-Identifier: MIT
// The peer readers, run as programs on files, and their binary PPM output.
#ifndef WPG_INTEROP_PEERS_H
#define WPG_INTEROP_PEERS_H

#include <string>

#include "interop_host.h"

namespace interop {

enum class Peer { ImageMagick, GraphicsMagick, Libwpg };

const char* peerName(Peer peer);

// Empty when the peer's program is on the PATH, else a message saying what to
// install.
std::string missingPeer(Peer peer);

struct PeerDecode {
    bool ok = false;
    std::string message;  // the peer's error output, or why its output was unreadable
    RgbImage image;
};

// The peer's decode of image `frame` (the first: 0) in input, read back from
// what it writes into workDir: binary PPM, or for libwpg an SVG whose first
// image is an embedded BMP (libwpg gives the first image only).
PeerDecode decodeWithPeer(Peer peer, const std::string& input, const std::string& workDir, int frame = 0);

// A binary PPM (P6) with a maximum of 255 or 65,535; 16-bit samples keep
// their high byte.
bool readPpm(const std::string& path, RgbImage& image, std::string& error);

// The first embedded BMP of an SVG (32 or 24 bits, either row order).
bool readSvgBitmap(const std::string& path, RgbImage& image, std::string& error);

// A temporary directory that is removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string file(const std::string& name) const { return path_ + "/" + name; }

private:
    std::string path_;
};

}  // namespace interop

#endif
