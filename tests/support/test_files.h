// SPDX-License-Identifier: MIT
// Builds WPG files byte by byte for tests, in any framing the format allows.
#ifndef WPG_TEST_FILES_H
#define WPG_TEST_FILES_H

#include <array>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <vector>

namespace testfiles {

using Bytes = std::vector<uint8_t>;

enum class LengthForm { Short, Word, Long };

class WpgBuilder {
public:
    // The 16-byte file header: identifier, data offset 16, version 1.0.
    WpgBuilder();
    Bytes& bytes() { return bytes_; }
    const Bytes& bytes() const { return bytes_; }
    WpgBuilder& header(uint8_t majorVersion);
    // A record: type, length in the given form, data.
    WpgBuilder& record(uint8_t type, const Bytes& data, LengthForm form = LengthForm::Short);
    // A record whose length field says declaredLength whatever data follows.
    WpgBuilder& recordDeclaring(uint8_t type, uint32_t declaredLength, const Bytes& data,
                                LengthForm form = LengthForm::Short);
    WpgBuilder& start(uint16_t width, uint16_t height);
    // Colour map: entries of red, green, blue.
    WpgBuilder& colorMap(uint16_t firstIndex, const std::vector<std::array<uint8_t, 3>>& entries);
    // Bitmap record of type 1 (or 2 with bitmap2) with its header and codes.
    WpgBuilder& bitmap(uint16_t width, uint16_t height, uint16_t depth, const Bytes& codes,
                       uint16_t xRes = 300, uint16_t yRes = 300, bool bitmap2 = false,
                       LengthForm form = LengthForm::Long);
    WpgBuilder& end();
    WpgBuilder& raw(const Bytes& more);

private:
    Bytes bytes_;
};

Bytes le16(uint16_t value);
Bytes concat(std::initializer_list<Bytes> parts);
// Hex text like "04 01 02 03" to bytes.
Bytes hex(const std::string& text);
std::string toHex(const Bytes& bytes);

Bytes readFile(const std::string& path);
void writeFile(const std::string& path, const Bytes& bytes);

}  // namespace testfiles

#endif
