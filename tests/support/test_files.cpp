// SPDX-License-Identifier: MIT
#include "test_files.h"

#include <cstdio>
#include <fstream>
#include <iterator>
#include <sstream>
#include <stdexcept>

namespace testfiles {

// Assembles WPG files in memory, and reads and writes whole files for the tests. The WpgBuilder
// methods append to one byte vector and return the builder, so calls chain in file order; header
// is the exception, as it replaces all the bytes. The record helpers pass through recordDeclaring,
// which writes the type, the length in the chosen form and then the data. Numbers go low byte
// first.
Bytes le16(uint16_t value) { return {uint8_t(value), uint8_t(value >> 8)}; }

Bytes concat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const Bytes& part : parts) out.insert(out.end(), part.begin(), part.end());
    return out;
}

// Splits on white space. A token that does not start as a hex number makes std::stoul throw, and a
// value above FF keeps only its low byte.
Bytes hex(const std::string& text) {
    Bytes out;
    std::istringstream in(text);
    std::string token;
    while (in >> token) out.push_back(static_cast<uint8_t>(std::stoul(token, nullptr, 16)));
    return out;
}

std::string toHex(const Bytes& bytes) {
    std::string out;
    // Room for a space, two digits and the terminating zero.
    char piece[4];
    for (size_t i = 0; i < bytes.size(); ++i) {
        std::snprintf(piece, sizeof piece, i ? " %02X" : "%02X", bytes[i]);
        out += piece;
    }
    return out;
}

WpgBuilder::WpgBuilder() { header(1); }

// Drops whatever was added before, so it has to come ahead of the records.
WpgBuilder& WpgBuilder::header(uint8_t majorVersion) {
    bytes_ = {0xFF, 0x57, 0x50, 0x43, 0x10, 0, 0, 0, 1, 0x16, majorVersion, 0, 0, 0, 0, 0};
    return *this;
}

WpgBuilder& WpgBuilder::recordDeclaring(uint8_t type, uint32_t length, const Bytes& data,
                                        LengthForm form) {
    bytes_.push_back(type);
    switch (form) {
        case LengthForm::Short:
            // 0xFF in this place marks the two longer forms, so 0xFE is the largest short length.
            if (length > 0xFE) throw std::invalid_argument("short length");
            bytes_.push_back(uint8_t(length));
            break;
        case LengthForm::Word:
            // The top bit of the word marks the long form, which leaves 15 bits for the length.
            if (length > 0x7FFF) throw std::invalid_argument("word length");
            bytes_.push_back(0xFF);
            raw(le16(uint16_t(length)));
            break;
        case LengthForm::Long:
            bytes_.push_back(0xFF);
            // The high half comes first, with the marking bit set, though each half is
            // little-endian: length 0x12345 becomes FF 01 80 45 23.
            raw(le16(uint16_t(0x8000 | (length >> 16))));
            raw(le16(uint16_t(length)));
            break;
    }
    return raw(data);
}

WpgBuilder& WpgBuilder::record(uint8_t type, const Bytes& data, LengthForm form) {
    return recordDeclaring(type, uint32_t(data.size()), data, form);
}

WpgBuilder& WpgBuilder::start(uint16_t width, uint16_t height) {
    return record(0x0F, concat({{1, 0}, le16(width), le16(height)}));
}

WpgBuilder& WpgBuilder::colorMap(uint16_t firstIndex,
                                 const std::vector<std::array<uint8_t, 3>>& entries) {
    Bytes data = concat({le16(firstIndex), le16(uint16_t(entries.size()))});
    for (const auto& e : entries) data.insert(data.end(), e.begin(), e.end());
    // The data takes 4 + 3 bytes per entry, so 83 entries (253 bytes) still fit the short form and
    // 84 (256 bytes) need the word form.
    return record(0x0E, data, data.size() > 0xFE ? LengthForm::Word : LengthForm::Short);
}

WpgBuilder& WpgBuilder::bitmap(uint16_t width, uint16_t height, uint16_t depth, const Bytes& codes,
                               uint16_t xRes, uint16_t yRes, bool bitmap2, LengthForm form) {
    Bytes data;
    if (bitmap2) data.assign(10, 0);
    data = concat({data, le16(width), le16(height), le16(depth), le16(xRes), le16(yRes), codes});
    // Only the short form gives way to a longer one; a word length that is too large still throws
    // in recordDeclaring.
    if (form == LengthForm::Short && data.size() > 0xFE) form = LengthForm::Long;
    return record(bitmap2 ? 0x14 : 0x0B, data, form);
}

WpgBuilder& WpgBuilder::end() { return record(0x10, {}); }

WpgBuilder& WpgBuilder::raw(const Bytes& more) {
    bytes_.insert(bytes_.end(), more.begin(), more.end());
    return *this;
}

Bytes readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path);
    return Bytes(std::istreambuf_iterator<char>(in), {});
}

void writeFile(const std::string& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary);
    out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
    if (!out) throw std::runtime_error("cannot write " + path);
}

}  // namespace testfiles
